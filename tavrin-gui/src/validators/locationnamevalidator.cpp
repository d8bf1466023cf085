#include "locationnamevalidator.h"

#include <QRegularExpression>

LocationNameValidator::LocationNameValidator(QObject* parent)
    : Validator(parent)
{
}

void LocationNameValidator::fixup(QString& input) const
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    input.replace(blanks, QString(QChar(0x00A0)));
}

QValidator::State LocationNameValidator::validate(QString& input, int& pos) const
{
    if (input.isEmpty())
        return requiredRule();
    if (input.size() > maxLength) {
        emitRejected(tr("Location name may not be longer than %1 characters").arg(maxLength));
        return Intermediate;
    }
    if (input.front().isSpace()) {
        emitRejected(tr("Location name may not start with whitespace"));
        return Invalid;
    }

    // Trailing blanks behind the cursor are dropped; those the user is still typing
    // in front of it stay (and are reported below).
    int runStart = input.size();
    while (runStart > 0 && input.at(runStart - 1).isSpace())
        --runStart;
    const int cut = qMax(runStart, qMin(pos, input.size()));
    input.truncate(cut);
    pos = qMin(pos, input.size());

    if (input.back().isSpace()) {
        emitRejected(tr("Location name may not end with whitespace"));
        return Intermediate;
    }

    // Compare normalised forms: a name differing only in its blanks is the same name.
    QString normalised = input;
    fixup(normalised);
    QString original = mOriginalName;
    fixup(original);
    if (normalised != original) {
        for (QString name : mNames) {
            fixup(name);
            if (name == normalised) {
                emitRejected(tr("Another Location is using this name"));
                return Intermediate;
            }
        }
    }

    // The cursor keeps its place among the words: what was before it, normalised.
    // (At the end of the text this is the shift by the change in length.)
    QString before = input.left(pos);
    fixup(before);
    pos = before.size();
    input = normalised;
    emitAccepted();
    return Acceptable;
}
