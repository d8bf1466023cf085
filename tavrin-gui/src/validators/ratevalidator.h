#pragma once

#include "validator.h"

// Send rates and bandwidth limits ("50 M", "800 kbps", "auto").
class RateValidator final : public Validator
{
    Q_OBJECT

public:
    explicit RateValidator(QObject* parent = nullptr);
    State validate(QString& input, int& pos) const override;
};
