/*
 * Leaves the parsing of a rate to validateSendRate and adds the reports to its verdict.
 */
#include "ratevalidator.h"

#include "sendrate.h"

RateValidator::RateValidator(QObject* parent)
    : Validator(parent)
{
}

QValidator::State RateValidator::validate(QString& input, int&) const
{
    switch (zv::tavrin::validateSendRate(input)) {
    case Acceptable:
        emitAccepted();
        return Acceptable;
    // Unfinished text returns without a report of either kind.
    case Intermediate:
        return Intermediate;
    case Invalid:
        break;
    }
    emitRejected(tr("Auto, or a rate in bit/s followed by B, K, M (default), or G."));
    return Invalid;
}
