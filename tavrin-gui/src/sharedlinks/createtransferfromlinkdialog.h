#pragma once

#include "privatestring.h"

#include <QDialog>
#include <QString>
#include <QUrl>

class QLabel;
class QPushButton;
class QToolButton;
class ValidatedLineEditWidget;

// What the download-from-link dialog hands back: result 1 when accepted, 0 when
// rejected (then the other fields are empty). The passphrase is held only in its
// protected form; it is empty when none was typed.
struct TransferFromLinkResult
{
    int result = 0;
    QUrl link;
    QString targetDir;
    PrivateString passphrase;
};

// The "Download Shared Files" dialog: asks for a shared link, its passphrase and the
// local folder for the link's files. It offers a link found on the clipboard, keeps the
// folder between runs ("links/downloadPath") and can run the connection test on the
// link before it is accepted. It starts nothing itself.
class CreateTransferFromLinkDialog final : public QDialog
{
    Q_OBJECT

public:
    // Asks for a link (typed, pasted or taken from the clipboard).
    static TransferFromLinkResult run(QWidget* parent);
    // A download URL from outside (command line, file-open event) is shown read-only;
    // any other URL runs `run`.
    static TransferFromLinkResult runWithLink(const QUrl& link, QWidget* parent);

    // The parent must not be null.
    explicit CreateTransferFromLinkDialog(QWidget* parent);
    ~CreateTransferFromLinkDialog() override;

    // A "tavrin" download URL with a valid token, parsed tolerantly.
    static bool isDownloadLink(const QString& text);

    ValidatedLineEditWidget* linkField() const { return mLinkEdit; }
    ValidatedLineEditWidget* passphraseField() const { return mPassphraseEdit; }
    ValidatedLineEditWidget* targetDirField() const { return mTargetDirEdit; }
    QToolButton* pasteButton() const { return mPasteButton; }
    QToolButton* browseButton() const { return mBrowseButton; }
    QLabel* testLinkLabel() const { return mTestLink; }
    QPushButton* okButton() const { return mOk; }

public slots:
    void accept() override;
    void onPaste();
    void onClipboardChanged();
    void onBrowse();
    void onTestLink();

private:
    TransferFromLinkResult execLoop();
    void runLinkTest();
    QWidget* buildForm();
    QWidget* buildButtons();
    void setLink(const QString& text);
    static QString clipboardLink();
    bool checkPastable(const QString& text);

    bool mTestRequested = false;
    QUrl mLink;
    QString mTargetDir;
    PrivateString mPassphrase;

    ValidatedLineEditWidget* mLinkEdit = nullptr;
    ValidatedLineEditWidget* mPassphraseEdit = nullptr;
    ValidatedLineEditWidget* mTargetDirEdit = nullptr;
    QToolButton* mPasteButton = nullptr;
    QToolButton* mBrowseButton = nullptr;
    QLabel* mTestLink = nullptr;
    QPushButton* mOk = nullptr;
};
