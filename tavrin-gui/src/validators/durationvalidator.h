#pragma once

#include "validator.h"

#include <cstdint>

// True for a number with an optional fraction, optional blanks and an optional unit
// letter m, h, d or w (any case), as typed for a link's expiry; outer blanks are
// ignored.
bool isValidDuration(const QString& text);

// The seconds a duration text stands for (no unit: days), truncated toward zero;
// 0 for a text that is not a duration. Saturates instead of overflowing.
int64_t durationToSeconds(const QString& text);

// Link expiry durations ("7d", "12 h", "1.5"). Empty text means "does not expire";
// a duration must come to at least one second and fit a link's 32-bit time limit,
// so that no typo silently makes a link that never expires.
class DurationValidator final : public Validator
{
    Q_OBJECT

public:
    static constexpr int64_t kMaximumSeconds = UINT32_MAX;

    explicit DurationValidator(QObject* parent = nullptr);
    State validate(QString& input, int& pos) const override;
};
