#pragma once

#include "validator.h"

// Host names and similar: at most 253 characters, no leading or trailing blanks.
class NameValidator final : public Validator
{
    Q_OBJECT

public:
    explicit NameValidator(QObject* parent = nullptr);
    State validate(QString& input, int& pos) const override;

    static constexpr int maxLength = 253;
};
