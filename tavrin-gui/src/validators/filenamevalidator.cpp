/*
 * Checks a single file or folder name as it is typed, and reduces longer text, such as a path, to
 * such a name. validate edits the text in place and stops at the first line break or refused
 * character, while fixup builds a new text and drops what it cannot keep.
 */
#include "filenamevalidator.h"

namespace {

bool isLineBreak(QChar c)
{
    return c == QLatin1Char('\n') || c == QLatin1Char('\r');
}

bool isSlash(QChar c)
{
    return c == QLatin1Char('/') || c == QLatin1Char('\\');
}

bool isDotName(const QString& text)
{
    return text == QLatin1String(".") || text == QLatin1String("..");
}

} // namespace

FileNameValidator::FileNameValidator(QObject* parent)
    : Validator(parent)
{
}

QValidator::State FileNameValidator::validate(QString& input, int& pos) const
{
    if (input.isEmpty())
        return Intermediate;
    // Intermediate rather than Invalid, since a longer name may start with a dot.
    if (isDotName(input)) {
        emitRejected(tr("Invalid name"));
        return Intermediate;
    }
    for (int i = 0; i < input.size(); ++i) {
        const QChar c = input.at(i);
        if (isLineBreak(c)) {
            // What follows the break is cut off unchecked: "a\nb/c" becomes "a".
            input.truncate(i);
            pos = qMin(pos, input.size());
            return Acceptable;
        }
        if (isSlash(c)) {
            emitRejected(tr("Invalid character"));
            return Invalid;
        }
        if (c == QLatin1Char('*') || c == QLatin1Char('"')) {
            // One character replaces one, so the cursor position stays right.
            input[i] = QLatin1Char('_');
        } else if (!c.isPrint()) {
            emitRejected(tr("Invalid character"));
            return Invalid;
        }
    }
    return Acceptable;
}

void FileNameValidator::fixup(QString& input) const
{
    // Only the part after the last slash of either kind is kept; without a slash, -1 + 1 = 0 keeps
    // the whole text.
    int lastSlash = -1;
    for (int i = 0; i < input.size(); ++i) {
        if (isSlash(input.at(i)))
            lastSlash = i;
    }
    const QString name = input.mid(lastSlash + 1);
    QString out;
    if (!isDotName(name)) {
        bool inRun = false;
        for (const QChar c : name) {
            if (isLineBreak(c))
                break;
            if (c == QLatin1Char('*') || c == QLatin1Char('"') || isSlash(c)) {
                // A run of replaced characters gives a single underscore, unlike in validate:
                // "dir/a**b" becomes "a_b".
                if (!inRun)
                    out += QLatin1Char('_');
                inRun = true;
                continue;
            }
            inRun = false;
            if (c.isPrint())
                out += c;
        }
    }
    input = out;
}
