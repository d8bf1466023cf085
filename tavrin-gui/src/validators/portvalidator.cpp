/*
 * Accepts digits only, converts them and compares the number with the configured range.
 */
#include "portvalidator.h"

#include <QRegularExpression>

PortValidator::PortValidator(QObject* parent)
    : Validator(parent)
{
}

QValidator::State PortValidator::validate(QString& input, int&) const
{
    if (input.isEmpty())
        return requiredRule();
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    // Keeps signs and letters away from the number conversion.
    if (!digits.match(input).hasMatch()) {
        emitRejected(tr("Use only digits '0'-'9'"));
        return Invalid;
    }
    // Too many digits for any number count as above the range.
    bool ok = false;
    const qulonglong value = input.toULongLong(&ok);
    const bool tooLarge = !ok || value > 65535;
    // Comes before the range check, where the default minimum of 1 would refuse zero.
    if (!tooLarge && value == 0 && mAllowZero) {
        emitAccepted();
        return Acceptable;
    }
    const QString range = tr("Port must be within the range %1-65535 (inclusive) %2")
                              .arg(mMinimumPort)
                              .arg(mAllowZero ? tr("or zero") : QString());
    // More digits can still raise a low number: with a minimum of 1024, "80" may become "8080".
    // qMax keeps a negative minimum from turning into a huge unsigned one.
    if (!tooLarge && value < static_cast<qulonglong>(qMax(0, mMinimumPort))) {
        emitRejected(range);
        return Intermediate;
    }
    // Further digits cannot bring the number back into range, so this is Invalid.
    if (tooLarge) {
        emitRejected(range);
        return Invalid;
    }
    emitAccepted();
    return Acceptable;
}
