/*
 * Gives the derived field validators their shared signalling and their answer to empty input; the
 * empty fixup() leaves the text as typed.
 */
#include "validator.h"

Validator::Validator(QObject* parent)
    : QValidator(parent)
{
}

Validator::~Validator() = default;

void Validator::fixup(QString&) const
{
}

void Validator::emitAccepted() const
{
    // Signals are non-const members, hence the cast.
    emit const_cast<Validator*>(this)->accepted();
}

void Validator::emitRejected(const QString& reason) const
{
    emit const_cast<Validator*>(this)->rejected(reason);
}

QValidator::State Validator::requiredRule() const
{
    if (!mRequiredMessage.isEmpty())
        emitRejected(mRequiredMessage);
    else
        emitAccepted();
    return Acceptable;
}
