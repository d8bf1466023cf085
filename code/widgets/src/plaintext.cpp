#include "plaintext.h"

#include <QString>

namespace zv {

QString plainToolTip(const QString& text)
{
    if (text.isEmpty())
        return text;
    // The paragraph makes the tool tip rich text whatever the text holds, so the
    // escaped characters are shown as the characters they stand for; its white space
    // (line breaks included) is the text's own.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">%1</p>").arg(text.toHtmlEscaped());
}

} // namespace zv
