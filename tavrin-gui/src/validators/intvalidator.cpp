/*
 * Wraps a QIntValidator and adds the reports to its verdicts.
 */
#include "intvalidator.h"

IntValidator::IntValidator(int bottom, int top, QObject* parent)
    : Validator(parent)
    , mValidator(bottom, top)
{
}

QValidator::State IntValidator::validate(QString& input, int& pos) const
{
    // Handled before the inner validator, which would call empty text Intermediate.
    if (input.isEmpty()) {
        emitAccepted();
        return Acceptable;
    }
    switch (mValidator.validate(input, pos)) {
    // Refused input returns without a message; only an unfinished or out-of-range number names the
    // limits.
    case Invalid:
        return Invalid;
    case Intermediate:
        emitRejected(tr("The value must be between %1 and %2").arg(mValidator.bottom()).arg(mValidator.top()));
        return Intermediate;
    case Acceptable:
        break;
    }
    emitAccepted();
    return Acceptable;
}
