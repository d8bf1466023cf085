#pragma once

#include "validator.h"

// True for a number with an optional fraction, optional blanks and an optional unit
// letter m, h, d or w (any case), as typed for a link's expiry.
bool isValidDuration(const QString& text);

// Link expiry durations ("7d", "12 h", "1.5").
class DurationValidator final : public Validator
{
    Q_OBJECT

public:
    explicit DurationValidator(QObject* parent = nullptr);
    State validate(QString& input, int& pos) const override;
};
