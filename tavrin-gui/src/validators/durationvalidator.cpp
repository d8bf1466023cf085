#include "durationvalidator.h"

#include <QRegularExpression>

bool isValidDuration(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^([0-9]+\\.?[0-9]*)\\s*([mhdw]?)$"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern.match(text.trimmed()).hasMatch();
}

DurationValidator::DurationValidator(QObject* parent)
    : Validator(parent)
{
}

QValidator::State DurationValidator::validate(QString& input, int&) const
{
    if (input.isEmpty() || isValidDuration(input)) {
        emitAccepted();
        return Acceptable;
    }
    emitRejected(tr("Enter a number followed by m (minutes), h (hours), d (days), or w (weeks)."));
    return Intermediate;
}
