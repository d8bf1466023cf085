/*
 * Checks the length first and then the blanks at both ends; the first rule broken decides the
 * message.
 */
#include "namevalidator.h"

NameValidator::NameValidator(QObject* parent)
    : Validator(parent)
{
}

QValidator::State NameValidator::validate(QString& input, int&) const
{
    if (input.isEmpty())
        return requiredRule();
    if (input.size() > maxLength) {
        emitRejected(tr("Name may not be longer than %1 characters").arg(maxLength));
        return Intermediate;
    }
    // Typing on at the end cannot cure a leading blank, whereas a trailing one may just precede
    // the next word.
    if (input.front().isSpace()) {
        emitRejected(tr("Name may not begin with whitespace"));
        return Invalid;
    }
    if (input.back().isSpace()) {
        emitRejected(tr("Name may not end with whitespace"));
        return Intermediate;
    }
    emitAccepted();
    return Acceptable;
}
