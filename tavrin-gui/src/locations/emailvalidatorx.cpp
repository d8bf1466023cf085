/*
 * Normalizes the text in place, then grades it: a full-pattern match is Acceptable, a partial one
 * Intermediate, anything else Invalid.
 */
#include "emailvalidatorx.h"

#include "validators/emailvalidator.h"

EmailValidatorX::EmailValidatorX(QObject* parent)
    : QValidator(parent)
    , mFullPattern(emailFullPattern, Qt::CaseSensitive)
    , mPartialPattern(emailPartialPattern, Qt::CaseSensitive)
{
}

EmailValidatorX::~EmailValidatorX() = default;

void EmailValidatorX::fixup(QString& text) const
{
    text = text.trimmed().toLower();
}

QValidator::State EmailValidatorX::validate(QString& text, int& position) const
{
    fixup(text);
    // Trimming can leave the cursor past the end: " ab" with position 3 becomes "ab" with position
    // 2.
    position = qMin(position, text.size());
    if (mFullPattern.exactMatch(text)) {
        emit accepted(true);
        return Acceptable;
    }
    emit accepted(false);
    return mPartialPattern.exactMatch(text) ? Intermediate : Invalid;
}
