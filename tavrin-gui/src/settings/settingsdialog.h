#pragma once

#include "core/localserversettings.h"
#include "core/mailsettings.h"
#include "core/settingsevents.h"
#include "core/settingshelpers.h"
#include "core/statusmessage.h"

#include <QDialog>

#include <memory>

class QSettings;
class ScrollablePropertyWidget;

// The application's own settings: font size, drops, analytics, the notification
// e-mail and its SMTP server, the Local server's options and the troubleshooting
// switches; also where settings are imported and exported. Edits stay in the dialog
// until Save; Save tells which saved changes need a restart. Shown only through run().
class SettingsDialog final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SettingsDialog)

public:
    // The section scrolled into view when the dialog is first shown.
    enum Section : int {
        NoSection = 0,
        ApplicationSection = 1,
        EmailServerSection = 2,
        LocalServerSection = 3,
        NotificationEmailSection = 4,
        TroubleshootingSection = 5,
    };

    // `parent` is required.
    SettingsDialog(QWidget* parent, int section);
    ~SettingsDialog() override;

    // Runs the dialog modally over `parent`, exporting between runs when the user asks
    // for it, then shows the restart notice when Save needs one. Returns the result of
    // the last run. The caller darkens the main window.
    static int run(QWidget* parent, int section);

public slots:
    // Fills the dialog from the groups the source has ("theme", "server", "mail",
    // "user"); the others keep what they show. Also answers settings imports.
    void load(const QSettings& settings);
    // Writes the edited values, saved or not. Also answers settings exports.
    void save(QSettings& settings, SettingsWriteMode mode);
    // Asks for an INI file and imports it into the dialog (and the locations).
    void importSettings();
    // Asks for a folder and writes "tavrin-settings.ini" there.
    void exportSettings();

    // The two flows once the file or folder is known.
    void importFrom(const QString& file);
    void exportTo(const QString& folder, SettingsWriteMode mode);

signals:
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Form;

    void setUpFields();
    void connectFields();
    void onAccepted();
    void updateCredentials();
    void updateTestButton();
    // Sends the test mail with the values shown, behind a notice that offers Cancel.
    void sendTestMail();
    void updateSuggestedPort();
    QStringList restartChanges() const;
    void showRestartNotice();
    // Why an export failed, with %1 for the file.
    static QString exportErrorText(IniFileWrite outcome);

    std::unique_ptr<Form> mUi;
    ScrollablePropertyWidget* mFrame = nullptr;
    int mSection = NoSection;
    MailSettings mMailSettings;
    LocalServerSettings mServerSettings;
    int mFontSize = 0;
    LocalServerSettings mOriginalServerSettings;
    int mOriginalFontSize = 0;
    bool mLoading = false;
    bool mExportRequested = false;
    bool mRestartNeeded = false;
};

// "theme/fontSize": 0 Small, 1 Medium, 2 Large; absent or out of range: 0.
int readFontSize(const QSettings& settings);
