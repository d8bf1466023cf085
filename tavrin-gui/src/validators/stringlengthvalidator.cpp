/*
 * Measures text against an exclusive length limit and signals the outcome, leaving empty text to
 * the base class.
 */
#include "stringlengthvalidator.h"

StringLengthValidator::StringLengthValidator(int maxLength, QObject* parent)
    : Validator(parent)
    , mMaxLength(maxLength)
{
}

QValidator::State StringLengthValidator::validate(QString& input, int&) const
{
    if (input.isEmpty())
        return requiredRule();
    // With a limit of 5, four characters pass and five give Intermediate, which still lets the
    // user edit.
    if (input.size() >= mMaxLength) {
        emitRejected(tr("The value must consist of fewer than %1 characters.").arg(mMaxLength));
        return Intermediate;
    }
    emitAccepted();
    return Acceptable;
}
