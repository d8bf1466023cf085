/*
 * Normalises the address in place, then matches it as a whole: the full pattern decides
 * acceptance, the partial one whether typing may go on.
 */
#include "emailvalidator.h"

const QString emailFullPattern = QStringLiteral("[a-z0-9._%+-]+@[a-z0-9.-]+\\.[a-z]{2,}");
const QString emailPartialPattern = QStringLiteral("[a-z0-9._%+-]*@?[a-z0-9.-]*\\.?[a-z]*");

EmailValidator::EmailValidator(QObject* parent)
    : Validator(parent)
    , mFullPattern(emailFullPattern, Qt::CaseSensitive)
    , mPartialPattern(emailPartialPattern, Qt::CaseSensitive)
{
}

void EmailValidator::fixup(QString& input) const
{
    input = input.trimmed().toLower();
}

QValidator::State EmailValidator::validate(QString& input, int& pos) const
{
    // Lower-casing comes first because the patterns list only a-z and are case-sensitive. Trimming
    // can shorten the text, hence the clamped cursor.
    fixup(input);
    pos = qMin(pos, input.size());
    if (input.isEmpty())
        return requiredRule();
    if (mFullPattern.exactMatch(input)) {
        emitAccepted();
        return Acceptable;
    }
    // "a@b" passes here as unfinished; "a@@b" does not.
    if (!mPartialPattern.exactMatch(input))
        return Invalid;
    emitRejected(tr("Email must be in the form <local-part>@<domain>"));
    return Intermediate;
}
