/*
 * Keeps the source HTML beside the rendered document, so that a copy carries that source and not
 * the markup Qt would generate from the document.
 */
#include "downloadlinktemplate.h"

#include <QMimeData>

DownloadLinkTemplate::DownloadLinkTemplate(QWidget* parent)
    : QTextBrowser(parent)
{
}

void DownloadLinkTemplate::setMessageHtml(const QString& html)
{
    mHtml = html;
    setHtml(html);
}

QMimeData* DownloadLinkTemplate::createMimeDataFromSelection() const
{
    return messageMimeData();
}

QMimeData* DownloadLinkTemplate::messageMimeData() const
{
    auto* data = new QMimeData;
    data->setHtml(mHtml);
    data->setText(toPlainText());
    return data;
}
