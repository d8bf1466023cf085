#pragma once

#include "core/statusmessage.h"

#include <QDialog>
#include <QString>

#include <cstdint>

class DownloadLinkTemplate;
class QToolButton;

// The share message of a new download link, ready to pass on: the link, where to get
// the app, and the link's description, size, file count, expiry and whether a
// passphrase is needed. Its button copies the message to the clipboard, as HTML and
// as plain text, as often as wanted.
class DownloadLinkDialog final : public QDialog
{
    Q_OBJECT

public:
    // `expiryTime` in microseconds since the epoch, 0 for none. The parent must not be
    // null.
    DownloadLinkDialog(QWidget* parent, const QString& link, const QString& description, uint64_t fileCount,
                       uint64_t totalSize, uint64_t expiryTime, bool passphraseSet);
    ~DownloadLinkDialog() override;

    // The message as HTML. The description and the link are the user's and the
    // server's text: they are escaped, never taken as markup.
    static QString messageHtml(const QString& link, const QString& description, uint64_t fileCount, uint64_t totalSize,
                               uint64_t expiryTime, bool passphraseSet);

    QString link() const { return mLink; }
    DownloadLinkTemplate* message() const { return mMessage; }
    QToolButton* copyButton() const { return mCopyButton; }

public slots:
    void copyMessage();

signals:
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);

private:
    QWidget* buildForm();
    // Sizes the message view to show the link on one line and the whole message.
    void fitMessage();

    const QString mLink;
    DownloadLinkTemplate* mMessage = nullptr;
    QToolButton* mCopyButton = nullptr;
};
