#include "statusmessage.h"

StatusMessage::StatusMessage(const QString& text)
    : mText(text.simplified())
{
}

StatusMessage::StatusMessage(const QString& text, const QString& linkText, const QString& linkUrl)
    : linkText(linkText)
    , linkUrl(linkUrl)
    , showLink(true)
    , mText(text.simplified())
{
}

QString StatusMessage::linkAnchor() const
{
    if (!showLink)
        return QString();
    // A link names a transfer or server by the id a server gave it.
    return QStringLiteral("<a href=\"%2\">%1</a>").arg(linkText.toHtmlEscaped(), linkUrl.toHtmlEscaped());
}
