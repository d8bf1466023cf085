#pragma once

#include "api.h"
#include "core/logincredentials.h"

#include <QDialog>
#include <QString>

#include <cstdint>
#include <string>

class QPushButton;
class ValidatedLineEditWidget;

// What createDownloadLink did; the caller reports the status text at the matching
// level (message, warning, error).
enum DownloadLinkResult : int { LinkCreated = 0, LinkCancelled = 1, LinkFailed = 2 };

// The whole making of a download link for items on a server: asks for the link's
// options, creates the manifest and the token on the server while a notice with Cancel
// is shown, and shows the share message. `fileMappings` maps each item's path on the
// server to its path inside the link. Returns a DownloadLinkResult and sets
// `statusText` ("Download link created: <link>" on success). GUI thread; returns when
// the user has closed the share message or the flow has ended otherwise.
int createDownloadLink(const zv::tavrin::FileMappings& fileMappings, const std::string& address, uint16_t port,
                       const LoginCredentials& login, QString& statusText);

// The options of a new download link: description, expiry, download limit and
// passphrase. OK waits while the expiry or the download limit is not acceptable, so
// that a typo never makes an unlimited or never-expiring link; empty fields mean
// "none". The expiry and the limit of an accepted dialog are offered again by the next
// one in the same program run.
class CreateDownloadLinkDialog final : public QDialog
{
    Q_OBJECT

public:
    // The parent must not be null.
    explicit CreateDownloadLinkDialog(QWidget* parent);
    ~CreateDownloadLinkDialog() override;

    QString description() const;
    QString passphrase() const;
    QString expiryLimitText() const;
    QString downloadLimitText() const;

    // The seconds of the expiry (0: does not expire) and the download limit (0:
    // unlimited); meaningful when the dialog was accepted.
    uint32_t timeLimitSeconds() const;
    uint32_t downloadLimit() const;

    ValidatedLineEditWidget* descriptionField() const { return mDescription; }
    ValidatedLineEditWidget* expiryField() const { return mExpiry; }
    ValidatedLineEditWidget* downloadLimitField() const { return mDownloadLimit; }
    ValidatedLineEditWidget* passphraseField() const { return mPassphrase; }
    QPushButton* okButton() const { return mOk; }

    // The expiry and download-limit texts of the last accepted dialog ("2w" and ""
    // at program start).
    static QString rememberedExpiry();
    static QString rememberedDownloadLimit();

private:
    QWidget* buildForm();
    ValidatedLineEditWidget* addField(QWidget* section, const QString& name, const QString& label,
                                      const QString& placeholder, int toolTipId);
    void updateOkButton();
    void remember();

    ValidatedLineEditWidget* mDescription = nullptr;
    ValidatedLineEditWidget* mExpiry = nullptr;
    ValidatedLineEditWidget* mDownloadLimit = nullptr;
    ValidatedLineEditWidget* mPassphrase = nullptr;
    QPushButton* mOk = nullptr;
};
