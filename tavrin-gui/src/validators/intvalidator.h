#pragma once

#include "validator.h"

#include <QIntValidator>

// Whole numbers between a bottom and a top.
class IntValidator final : public Validator
{
    Q_OBJECT

public:
    IntValidator(int bottom, int top, QObject* parent = nullptr);
    State validate(QString& input, int& pos) const override;

private:
    QIntValidator mValidator;
};
