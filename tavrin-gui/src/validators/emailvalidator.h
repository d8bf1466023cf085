#pragma once

#include "validator.h"

#include <QRegExp>

// A complete address (local-part@domain.tld) and one still being typed (the empty
// text included); both are matched against the whole, lower-case text.
extern const QString emailFullPattern;
extern const QString emailPartialPattern;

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
