#pragma once

#include <QTextBrowser>

// The view of a link's share message. Copying hands over the whole message, as the
// HTML it was made from and as its plain-text rendering, whatever is selected.
class DownloadLinkTemplate final : public QTextBrowser
{
    Q_OBJECT

public:
    explicit DownloadLinkTemplate(QWidget* parent = nullptr);

    // Shows the message and keeps its HTML for copying.
    void setMessageHtml(const QString& html);
    QString messageHtml() const { return mHtml; }
    // The whole message for the clipboard (the caller owns it).
    QMimeData* messageMimeData() const;

protected:
    QMimeData* createMimeDataFromSelection() const override;

private:
    QString mHtml;
};
