#include "statusmessage.h"

#include "servertext.h"

namespace {

// Cut before it is simplified, so that a text of megabytes is not copied whole first.
QString reportText(const QString& text)
{
    return boundedText(text, StatusMessage::kMaxTextLength).simplified();
}

} // namespace

StatusMessage::StatusMessage(const QString& text)
    : mText(reportText(text))
{
}

StatusMessage::StatusMessage(const QString& text, const QString& linkText, const QString& linkUrl)
    : linkText(linkText)
    , linkUrl(linkUrl)
    , showLink(true)
    , mText(reportText(text))
{
}

QString StatusMessage::linkAnchor() const
{
    if (!showLink)
        return QString();
    // A link names a transfer or server by the id a server gave it.
    return QStringLiteral("<a href=\"%2\">%1</a>").arg(linkText.toHtmlEscaped(), linkUrl.toHtmlEscaped());
}
