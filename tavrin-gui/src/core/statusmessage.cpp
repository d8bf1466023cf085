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
    return QStringLiteral("<a href=\"%2\">%1</a>").arg(linkText, linkUrl);
}
