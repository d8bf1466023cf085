#pragma once

#include "validator.h"

// Texts that must stay below a length limit (a link description, for example).
class StringLengthValidator final : public Validator
{
    Q_OBJECT

public:
    explicit StringLengthValidator(int maxLength, QObject* parent = nullptr);
    State validate(QString& input, int& pos) const override;

    int mMaxLength;
};
