#pragma once

#include "validator.h"

#include <QRegExp>

// E-mail addresses of the form local-part@domain.tld, kept trimmed and lower-case.
class EmailValidator final : public Validator
{
    Q_OBJECT

public:
    explicit EmailValidator(QObject* parent = nullptr);
    State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;

    QRegExp mFullPattern;
    QRegExp mPartialPattern;
};
