// The settings dialog over a main window: its fields and their rules, Save and the
// restart notice, Reset, the export and import flows with their files, and the Local
// server starting with what was saved.

#include "apisecuritycontext.h"
#include "api/localserver.h"
#include "app/startup.h"
#include "core/mailsettings.h"
#include "core/metatypes.h"
#include "core/settingsevents.h"
#include "core/statusrelay.h"
#include "core/transferstartswitches.h"
#include "kit/decoratedlineedit.h"
#include "kit/exportsettingsdialog.h"
#include "kit/messagedialog.h"
#include "kit/privatelineedit.h"
#include "kit/validatedlineeditwidget.h"
#include "modalscript.h"
#include "platform.h"
#include "settings/settingsdialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QRandomGenerator>
#include <QResource>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUdpSocket>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <memory>

namespace {

// Looks for the validated wrapper first and hands out the line edit inside it, then falls back to
// a plain QLineEdit of that name. An unknown name gives null, which the callers here dereference
// unchecked, so a renamed field crashes the test instead of failing a comparison.
QLineEdit* field(QWidget* dialog, const char* name)
{
    if (auto* validated = dialog->findChild<ValidatedLineEditWidget*>(QLatin1String(name)))
        return validated->lineEdit();
    return dialog->findChild<QLineEdit*>(QLatin1String(name));
}

// Types the text as a user would and leaves the field, which ends the editing of
// acceptable text. (Return would also press the dialog's default button.)
void type(QWidget* dialog, const char* name, const QString& text)
{
    // The old text goes first, because keyClicks adds to what is there. The new text arrives as
    // key events, so the field's validator can refuse single characters: typing "x" into the port
    // field leaves it empty.
    QLineEdit* edit = field(dialog, name);
    edit->selectAll();
    edit->del();
    QTest::keyClicks(edit, text);
    if (edit->hasAcceptableInput())
        emit edit->editingFinished();
}

QCheckBox* box(QWidget* dialog, const char* name)
{
    return dialog->findChild<QCheckBox*>(QLatin1String(name));
}

QComboBox* combo(QWidget* dialog, const char* name)
{
    return dialog->findChild<QComboBox*>(QLatin1String(name));
}

// Works for the settings dialog and the export dialog alike, since both name their button box
// "buttons". A standard button that the box does not have comes back as null.
QPushButton* button(QWidget* dialog, QDialogButtonBox::StandardButton which)
{
    return dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttons"))->button(which);
}

// Emits the label's own signal instead of aiming the mouse at the link text, so it works on a
// dialog that was never shown and does not depend on fonts or layout.
void clickLink(QWidget* dialog, const char* label, const char* href)
{
    emit dialog->findChild<QLabel*>(QLatin1String(label))->linkActivated(QLatin1String(href));
}

QToolButton* testButton(QWidget* dialog)
{
    return dialog->findChild<QToolButton*>(QStringLiteral("testEmailButton"));
}

// Every setting of the dialog, as its fields show it.
QStringList shownValues(QWidget* d)
{
    // Each entry is "name=value", so two states of the dialog compare as whole lists and a single
    // setting can be looked up with contains(). The four transfer switches, such as disableReads,
    // are left out because they never reach the store.
    QStringList values;
    // The two-argument arg() fills both places in one pass, so a "%1" typed into a field would
    // stay as it is. The chained calls further down insert only numbers after the name.
    for (const char* name : {"userEmail", "userReplyTo", "mailServerName", "mailServerPort", "receivePort",
                             "mailCredentialsUser"})
        values << QStringLiteral("%1=%2").arg(QLatin1String(name), field(d, name)->text());
    for (const char* name : {"fontSize", "mailConnectionType", "mailAuthenticationMethod", "natTraversalType"})
        values << QStringLiteral("%1=%2").arg(QLatin1String(name)).arg(combo(d, name)->currentIndex());
    for (const char* name : {"enableTelemetry", "saveServerLogs", "tracePackets"})
        values << QStringLiteral("%1=%2").arg(QLatin1String(name)).arg(box(d, name)->isChecked());
    values << QStringLiteral("password=%1")
                  .arg(QString::fromStdString(PrivateString::toStdString(
                      d->findChild<PrivateLineEdit*>(QStringLiteral("mailCredentialsPassword"))->value())));
    return values;
}

// Changes every setting the dialog stores to a value unlike the defaults.
void changeEverySetting(QWidget* d)
{
    combo(d, "fontSize")->setCurrentIndex(2);
    box(d, "enableTelemetry")->setChecked(true);
    type(d, "userEmail", QStringLiteral("Sender@Example.ORG"));
    type(d, "userReplyTo", QStringLiteral("replies@example.org"));
    type(d, "mailServerName", QStringLiteral("smtp.example.org"));
    // The connection type has to come before the port. Changing it puts the suggested port into
    // the field, 587 for index 1, and would overwrite the 2525 typed next if the two steps were
    // swapped.
    combo(d, "mailConnectionType")->setCurrentIndex(1);
    type(d, "mailServerPort", QStringLiteral("2525"));
    // Choosing a method first follows the form: the group with the user and the password stays
    // hidden until one is chosen.
    combo(d, "mailAuthenticationMethod")->setCurrentIndex(1);
    type(d, "mailCredentialsUser", QStringLiteral("mailer"));
    auto* password = d->findChild<PrivateLineEdit*>(QStringLiteral("mailCredentialsPassword"));
    QTest::keyClicks(password, QStringLiteral("s3cret"));
    password->commitTyped();
    type(d, "receivePort", QStringLiteral("40123"));
    combo(d, "natTraversalType")->setCurrentIndex(1);
    // Ticking the packet traces also ticks saveServerLogs, which is why that box has no line of
    // its own here.
    box(d, "tracePackets")->setChecked(true);
}

} // namespace

// One main window, one status relay and one temporary folder serve the whole run, while init()
// gives each test an empty store and cleared switches. Tests that write files use names of their
// own in the shared folder, so a new test should pick an unused one.
class SettingsDialogTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Must come before the first QSettings(): the default constructor finds its store by these
        // two names, and the tests, the dialog and the start-up code have to meet in the same one.
        QCoreApplication::setOrganizationName(QStringLiteral("Pellorin"));
        QCoreApplication::setApplicationName(QStringLiteral("Oxbel:Tavrin"));
        // The path hangs on the TAVRIN_BUILD_DIR environment variable. Without it the file is not
        // found, this check prints the path it tried, and Qt Test then skips the test functions
        // because initTestCase failed.
        const QString rc = QString::fromLocal8Bit(qgetenv("TAVRIN_BUILD_DIR")) + "/Resources/zelvane.rc";
        QVERIFY2(QResource::registerResource(rc), qPrintable(rc));
        registerMetaTypes();
        // The relay is created and delivering before any dialog exists, since the tests read the
        // outcome of exports and imports from its statusMessage and statusError signals.
        mRelay = std::make_unique<StatusRelay>(nullptr);
        mRelay->startDelivery();
        mEvents = std::make_unique<SettingsEvents>(nullptr);
        mWindow = std::make_unique<QMainWindow>();
        mWindow->resize(900, 700);
        mWindow->show();
        QVERIFY(QTest::qWaitForWindowExposed(mWindow.get()));
    }

    void init()
    {
        // Qt Test calls init() before each test function. Clearing the store is not enough: the
        // four switches are globals that Save sets, so a test that ticks them would otherwise
        // change what the next dialog shows.
        QSettings().clear();
        disableReads = disableWrites = disableCheckpoints = startTransferImmediately = false;
    }

    void cleanupTestCase()
    {
        // Reverse order of creation, so that the window goes while the relay and the events object
        // still exist.
        mWindow.reset();
        mEvents.reset();
        mRelay.reset();
    }

    void formAndItsDefaults()
    {
        SettingsDialog d(mWindow.get(), 0);
        const QStringList sections{"ApplicationSection", "NotificationEmailSection", "EmailServerSection",
                                   "LocalServerSection", "TroubleshootingSection"};
        // Starts below zero so that a first section at y 0 passes. The comparison is strict: if
        // the form had not been laid out, the sections would share one y and the second of them
        // would fail.
        int lastY = -1;
        for (const QString& name : sections) {
            QWidget* section = d.findChild<QWidget*>(name);
            QVERIFY2(section, qPrintable(name));
            QVERIFY(section->y() > lastY);
            lastY = section->y();
        }
        // Nothing stored: the analytics box shows the value the Local server runs with.
        QVERIFY(!box(&d, "enableTelemetry")->isChecked());
        // With no stored port the field is empty, not "0". Save turns the empty field into a
        // stored 0, as checked at the end of this test.
        QCOMPARE(field(&d, "receivePort")->text(), QString());
        QCOMPARE(combo(&d, "natTraversalType")->currentText(), QStringLiteral("Disabled"));
        QCOMPARE(field(&d, "mailServerPort")->placeholderText(), QStringLiteral("(Suggested: 25)"));
        // isVisibleTo() asks whether the group would show if the dialog did. The dialog is never
        // shown here, so isVisible() would be false for the group in either state and prove
        // nothing.
        QVERIFY(!d.findChild<QWidget*>(QStringLiteral("mailCredentialsGroup"))->isVisibleTo(&d));
        QVERIFY(!testButton(&d)->isEnabled());
        // Just the start of the link is compared, because the folder behind it differs between
        // machines. The label is found by its object name, so the spelling has to match the form's
        // exactly.
        QVERIFY(d.findChild<QLabel*>(QStringLiteral("serverLogLocationaLabel"))
                    ->text()
                    .contains(QStringLiteral("<small>Logs location: <a href=\"file:")));
        QCOMPARE(combo(&d, "fontSize")->itemText(0), QStringLiteral("Small (default)"));
        QVERIFY(testButton(&d)->toolTip().contains(QStringLiteral("test email")));

        // Save without a server group writes all five server keys.
        button(&d, QDialogButtonBox::Save)->click();
        QSettings store;
        for (const char* key : {"server/receivePort", "server/natTraversalType", "server/telemetryEnabled",
                                "server/saveSessionLogs", "server/tracePackets", "theme/fontSize",
                                "mail/smtpConnection", "mail/smtpAuthentication"})
            QVERIFY2(store.contains(QLatin1String(key)), key);
        QCOMPARE(store.value(QStringLiteral("server/receivePort")).toInt(), 0);
        // An empty sender writes no key at all, unlike the empty port, which is written as 0.
        QVERIFY(!store.contains(QStringLiteral("user/email")));
    }

    void connectionTypeSuggestsItsPort()
    {
        {
            // Stores a port that is neither suggestion, 25 for type 0 or 587 for type 1. Had
            // loading the connection type also applied its suggestion, the field would show 587
            // instead of 2525.
            QSettings store;
            store.setValue(QStringLiteral("mail/smtpConnection"), 1);
            store.setValue(QStringLiteral("mail/smtpPort"), 2525);
        }
        SettingsDialog d(mWindow.get(), 0);
        // A load keeps the stored port.
        QCOMPARE(field(&d, "mailServerPort")->text(), QStringLiteral("2525"));
        QCOMPARE(field(&d, "mailServerPort")->placeholderText(), QStringLiteral("(Suggested: 587)"));
        // A change made after the load does replace the port, even one the user chose: 2525
        // becomes 25 here and 587 when the type goes back to 1. The placeholder follows along, and
        // Save stores the 587 from the field.
        combo(&d, "mailConnectionType")->setCurrentIndex(0);
        QCOMPARE(field(&d, "mailServerPort")->text(), QStringLiteral("25"));
        QCOMPARE(field(&d, "mailServerPort")->placeholderText(), QStringLiteral("(Suggested: 25)"));
        combo(&d, "mailConnectionType")->setCurrentIndex(1);
        QCOMPARE(field(&d, "mailServerPort")->text(), QStringLiteral("587"));
        button(&d, QDialogButtonBox::Save)->click();
        QCOMPARE(QSettings().value(QStringLiteral("mail/smtpPort")).toInt(), 587);
    }

    void fieldRules()
    {
        // A value too large for a port: 70536 cut to 16 bits is 70536 - 65536 = 5000, which is
        // what the field has to show.
        QSettings().setValue(QStringLiteral("server/receivePort"), 65536 + 5000);
        SettingsDialog d(mWindow.get(), 0);
        QCOMPARE(field(&d, "receivePort")->text(), QStringLiteral("5000"));

        // Packet traces need the session log; unticking them leaves the log on.
        box(&d, "tracePackets")->setChecked(true);
        QVERIFY(box(&d, "saveServerLogs")->isChecked());
        box(&d, "tracePackets")->setChecked(false);
        QVERIFY(box(&d, "saveServerLogs")->isChecked());

        // A port under 1024 stays in the field but is not taken.
        type(&d, "receivePort", QStringLiteral("1000"));
        // The refusal shows as a message beside the field, while the typed text is left for the
        // user to correct.
        QVERIFY(!d.findChild<ValidatedLineEditWidget*>(QStringLiteral("receivePort"))->messageLabel()->text().isEmpty());
        // type() empties the field before its key events, so the 1000 is gone and the refused "x"
        // adds nothing. An empty result therefore shows that letters do not get in.
        type(&d, "receivePort", QStringLiteral("x"));
        QCOMPARE(field(&d, "receivePort")->text(), QString());
        type(&d, "receivePort", QStringLiteral("6000"));

        // The test button waits for a complete login when one is chosen.
        type(&d, "userEmail", QStringLiteral("me@example.org"));
        type(&d, "mailServerName", QStringLiteral("smtp.example.org"));
        // Sender and server are filled in but the port is not. The suggested 25 is only
        // placeholder text and does not count, so the button waits until the port is really typed.
        QVERIFY(!testButton(&d)->isEnabled());
        type(&d, "mailServerPort", QStringLiteral("25"));
        QVERIFY(testButton(&d)->isEnabled());
        // Choosing a login method raises the bar again: the button that was just enabled goes off
        // until both user and password have text. The first key of the password is enough, with no
        // commitTyped() call before the check.
        combo(&d, "mailAuthenticationMethod")->setCurrentIndex(1);
        QVERIFY(d.findChild<QWidget*>(QStringLiteral("mailCredentialsGroup"))->isVisibleTo(&d));
        type(&d, "mailCredentialsUser", QStringLiteral("mailer"));
        QVERIFY(!testButton(&d)->isEnabled());
        auto* password = d.findChild<PrivateLineEdit*>(QStringLiteral("mailCredentialsPassword"));
        password->setFocus();
        QTest::keyClicks(password, QStringLiteral("p"));
        QVERIFY(testButton(&d)->isEnabled());

        button(&d, QDialogButtonBox::Save)->click();
        QSettings store;
        QCOMPARE(store.value(QStringLiteral("server/receivePort")).toInt(), 6000);
        // The log option is still on in the store because unticking tracePackets left it on, and
        // the trace option is off. The two keys are stored independently.
        QVERIFY(store.value(QStringLiteral("server/saveSessionLogs")).toBool());
        QVERIFY(!store.value(QStringLiteral("server/tracePackets")).toBool());
        MailSettings mail;
        mail.load(store);
        QCOMPARE(mail.email, QStringLiteral("me@example.org"));
        QCOMPARE(mail.credentials.user(), std::string("mailer"));
        // password() hands back a plain copy, so the copy is wiped after the comparison instead of
        // being left in memory for the rest of the run.
        std::string plain = mail.credentials.password();
        QCOMPARE(plain, std::string("p"));
        zv::secureWipe(plain);
    }

    // The switches are globals read by a dialog when it opens and written when it is saved. The
    // cancelled dialog lives in a scope of its own, so it is gone before the globals are checked
    // and a second one is opened.
    void troubleshootingSwitchesChangeOnlyOnSave()
    {
        {
            SettingsDialog d(mWindow.get(), 0);
            box(&d, "disableCheckpoints")->setChecked(true);
            box(&d, "startTransferImmediately")->setChecked(true);
            button(&d, QDialogButtonBox::Cancel)->click();
        }
        QVERIFY(!disableCheckpoints);
        QVERIFY(!startTransferImmediately);
        SettingsDialog d(mWindow.get(), 0);
        for (const char* name : {"disableReads", "disableWrites", "disableCheckpoints", "startTransferImmediately"})
            box(&d, name)->setChecked(true);
        button(&d, QDialogButtonBox::Save)->click();
        QVERIFY(disableReads && disableWrites && disableCheckpoints && startTransferImmediately);
        // None of them is stored.
        QSettings store;
        // The check goes by fragments of the key names, so a new stored setting with "disable" in
        // its key would fail this test too. The stored analytics key avoids that by being named
        // telemetryEnabled.
        for (const QString& key : store.allKeys())
            QVERIFY2(!key.contains(QStringLiteral("disable")) && !key.contains(QStringLiteral("sendReceive")),
                     qPrintable(key));
        // A new dialog shows the switches as they are.
        SettingsDialog again(mWindow.get(), 0);
        QVERIFY(box(&again, "disableWrites")->isChecked());
    }

    void restartNoticeListsWhatNeedsARestart()
    {
        // Only the sender changed: no notice.
        ModalScript quiet;
        // The script has to be filled before run(), which does not return until the dialogs are
        // closed. It has a step for the settings dialog alone, as no message dialog is expected
        // after it.
        quiet.then("SettingsDialog", [](QDialog* d) {
            type(d, "userEmail", QStringLiteral("me@example.org"));
            button(d, QDialogButtonBox::Save)->click();
        });
        QCOMPARE(SettingsDialog::run(mWindow.get(), 0), int(QDialog::Accepted));
        QVERIFY2(quiet.done(), qPrintable(quiet.errors.join(QLatin1Char(';'))));

        QString notice;
        ModalScript script;
        script
            .then("SettingsDialog",
                  [](QDialog* d) {
                      // NAT traversal is changed before the font size, yet the expected notice
                      // names the font size first: its lines follow an order of their own, not the
                      // order of the edits.
                      combo(d, "natTraversalType")->setCurrentIndex(1);
                      combo(d, "fontSize")->setCurrentIndex(1);
                      button(d, QDialogButtonBox::Save)->click();
                  })
            .then("MessageDialog", [&notice](QDialog* d) {
                // The text is copied while the notice is open, because its label belongs to the
                // dialog. The cast relies on the script having matched the step to a MessageDialog
                // by class name.
                notice = static_cast<MessageDialog*>(d)->messageLabel()->text();
                d->accept();
            });
        QCOMPARE(SettingsDialog::run(mWindow.get(), 0), int(QDialog::Accepted));
        QVERIFY2(script.done(), qPrintable(script.errors.join(QLatin1Char(';'))));
        QCOMPARE(notice, QStringLiteral("<p>The following changes require an application restart to take effect:</p>"
                                        "<p>Font size</p><p>NAT traversal mode</p>"));
    }

    void resetReloadsTheStore()
    {
        // Stores one mail key and nothing else, so that Reset meets a group that exists and one
        // that does not. The server name goes back to its stored value, while the font size keeps
        // the edited index 2.
        QSettings().setValue(QStringLiteral("mail/smtpServer"), QStringLiteral("stored.example.org"));
        SettingsDialog d(mWindow.get(), 0);
        type(&d, "mailServerName", QStringLiteral("edited.example.org"));
        combo(&d, "fontSize")->setCurrentIndex(2);
        box(&d, "disableReads")->setChecked(true);
        clickLink(&d, "resetLink", "reset");
        QCOMPARE(field(&d, "mailServerName")->text(), QStringLiteral("stored.example.org"));
        // No theme group in the store: the font size keeps what it shows.
        QCOMPARE(combo(&d, "fontSize")->currentIndex(), 2);
        // This box goes back to the value of the global switch, which init() set to false, and not
        // to anything in the store.
        QVERIFY(!box(&d, "disableReads")->isChecked());
    }

    void sectionScrollsIntoViewOnlyOnce()
    {
        QString folder = mDir.filePath(QStringLiteral("once"));
        // Both start at -1, which neither check at the end accepts, so a step that never ran
        // cannot pass for a scroll position.
        int firstScroll = -1;
        int secondScroll = -1;
        ModalScript script;
        script
            .then("SettingsDialog",
                  [&firstScroll](QDialog* d) {
                      QScrollArea* area = d->findChild<QScrollArea*>();
                      firstScroll = area->verticalScrollBar()->value();
                      // Scrolls back to the top before the export. If the return from the export
                      // scrolled to the section again, the second reading would be above 0 like
                      // the first one, so a 0 there shows that it did not.
                      area->verticalScrollBar()->setValue(0);
                      type(d, "mailServerName", QStringLiteral("kept.example.org"));
                      clickLink(d, "exportLink", "export");
                  })
            .then("ExportSettingsDialog", [](QDialog* d) { d->reject(); })
            .then("SettingsDialog", [&secondScroll](QDialog* d) {
                secondScroll = d->findChild<QScrollArea*>()->verticalScrollBar()->value();
                // The edit survived the export round.
                QCOMPARE(field(d, "mailServerName")->text(), QStringLiteral("kept.example.org"));
                d->reject();
            });
        QCOMPARE(SettingsDialog::run(mWindow.get(), SettingsDialog::NotificationEmailSection), int(QDialog::Rejected));
        QVERIFY2(script.done(), qPrintable(script.errors.join(QLatin1Char(';'))));
        QVERIFY(firstScroll > 0);
        QCOMPARE(secondScroll, 0);
        // The last dialog was rejected, so the edit that was carried through the export round must
        // not have reached the store.
        QVERIFY(!QSettings().contains(QStringLiteral("mail/smtpServer")));
    }

    // Two sets of values are in play. The store starts with one, the dialog is edited to the other
    // and exported, Reset brings the stored set back, and the import has to restore the edited
    // one. Without the Reset the last comparison would hold even if the import did nothing.
    void roundTripThroughExportAndImport()
    {
        const QString folder = mDir.filePath(QStringLiteral("roundtrip"));
        QVERIFY(QDir().mkpath(folder));
        // A store with every group, so that Reset has values of its own to show.
        {
            QSettings store;
            MailSettings mail;
            mail.email = QStringLiteral("stored@example.org");
            mail.smtpServer = QStringLiteral("stored.example.org");
            mail.smtpPort = 25;
            mail.save(store, WithPasswords);
            LocalServerSettings().save(store);
            store.setValue(QStringLiteral("theme/fontSize"), 0);
        }
        QSignalSpy messages(mRelay.get(), &StatusRelay::statusMessage);
        QStringList exported;
        QStringList afterReset;
        QStringList imported;
        ModalScript script;
        script
            .then("SettingsDialog",
                  [&exported](QDialog* d) {
                      changeEverySetting(d);
                      exported = shownValues(d);
                      clickLink(d, "exportLink", "export");
                  })
            .then("ExportSettingsDialog",
                  [&folder](QDialog* d) {
                      qobject_cast<ExportSettingsDialog*>(d)->setFolder(folder);
                      // The password is one of the compared values. Left out of the file, it could
                      // not come back after the Reset, and `imported` would differ from
                      // `exported`.
                      d->findChild<QCheckBox*>(QStringLiteral("includePasswords"))->setChecked(true);
                      d->accept();
                  })
            .then("SettingsDialog",
                  [&afterReset](QDialog* d) {
                      clickLink(d, "resetLink", "reset");
                      afterReset = shownValues(d);
                      // From the dialog's own loop, so that the file dialog is a step
                      // of its own.
                      QTimer::singleShot(0, d, [d] { clickLink(d, "importLink", "import"); });
                  })
            .then("QFileDialog",
                  [&folder](QDialog* d) {
                      // The export takes just a folder and picks the file name itself, so the
                      // import has to ask for exactly this name.
                      static_cast<QFileDialog*>(d)->selectFile(QDir(folder).filePath(QStringLiteral("tavrin-settings.ini")));
                      d->accept();
                  })
            .then("SettingsDialog", [&imported](QDialog* d) {
                imported = shownValues(d);
                // The import retook the reference values: no restart notice follows.
                button(d, QDialogButtonBox::Save)->click();
            });
        SettingsDialog::run(mWindow.get(), 0);
        QVERIFY2(script.done(), qPrintable(script.errors.join(QLatin1Char(';'))));
        QCOMPARE(imported, exported);
        // Proves that the Reset really took the edits away between export and import, which the
        // comparison above relies on.
        QVERIFY(afterReset.contains(QStringLiteral("mailServerName=stored.example.org")));
        QVERIFY(exported.contains(QStringLiteral("userEmail=sender@example.org")));
        QVERIFY(exported.contains(QStringLiteral("password=s3cret")));

        const QString file = QDir(folder).filePath(QStringLiteral("tavrin-settings.ini"));
        // Masks the permissions down to the group and other bits and expects none of them: the
        // file carries a login, so nobody but its owner may read or write it.
        QCOMPARE(QFileInfo(file).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup
                                                  | QFileDevice::WriteOther | QFileDevice::WriteGroup),
                 QFileDevice::Permissions());
        QSettings written(file, QSettings::IniFormat);
        // No "application" group may appear: the remembered export and import folders belong to
        // this machine's store and stay out of a file meant to be carried elsewhere.
        QCOMPARE(written.childGroups(), QStringList({"mail", "server", "theme", "user"}));
        QVERIFY(!written.value(QStringLiteral("mail/smtpPassword")).toByteArray().contains("s3cret"));
        QVERIFY(!written.contains(QStringLiteral("application/exportSettingsPath")));

        QStringList texts;
        for (const QList<QVariant>& args : messages)
            texts << args.at(0).value<StatusMessage>().text();
        // The spy listened during the whole run, so this also shows that the Save at the end adds
        // no status message of its own.
        QCOMPARE(texts, QStringList({"Application settings exported.", "Settings imported."}));
        QSettings store;
        QCOMPARE(store.value(QStringLiteral("application/exportSettingsPath")).toString(), folder);
        // The folder of the imported file is remembered, not the path of the file.
        QCOMPARE(store.value(QStringLiteral("application/importSettingsPath")).toString(), folder);

        // Saved after the import: the store holds the exported values.
        MailSettings mail;
        mail.load(store);
        // 2525 with connection type 1 shows that an import, like a load, keeps the given port and
        // does not replace it with the suggested 587.
        QCOMPARE(mail.smtpPort, uint16_t(2525));
        QCOMPARE(mail.smtpConnection, 1);
        QCOMPARE(store.value(QStringLiteral("server/receivePort")).toInt(), 40123);
        QCOMPARE(store.value(QStringLiteral("theme/fontSize")).toInt(), 2);
    }

    void exportWritesOnlyTheLatestKeys()
    {
        const QString folder = mDir.filePath(QStringLiteral("twice"));
        QVERIFY(QDir().mkpath(folder));
        const QString file = QDir(folder).filePath(QStringLiteral("tavrin-settings.ini"));
        SettingsDialog d(mWindow.get(), 0);
        changeEverySetting(&d);
        d.exportTo(folder, WithPasswords);
        QVERIFY(QSettings(file, QSettings::IniFormat).contains(QStringLiteral("mail/smtpPassword")));
        { QFile stray(file); }
        // Plants a key that the dialog does not know. The second export has to start from an empty
        // file: merging into the old one would keep both this key and the password of the first
        // export.
        QSettings(file, QSettings::IniFormat).setValue(QStringLiteral("stray/key"), 1);
        // The same folder with a slash at its end, which must lead to the same file.
        d.exportTo(folder + QLatin1Char('/'), WithoutPasswords);
        QSettings written(file, QSettings::IniFormat);
        QVERIFY(!written.contains(QStringLiteral("mail/smtpPassword")));
        QVERIFY(!written.contains(QStringLiteral("stray/key")));
        // Leaving out the passwords drops the password alone; the user name still goes into the
        // file.
        QCOMPARE(written.value(QStringLiteral("mail/smtpUser")).toString(), QStringLiteral("mailer"));
        // Nothing was saved to the store.
        QVERIFY(!QSettings().contains(QStringLiteral("mail/smtpUser")));
    }

    void failedExportAndUnreadableImportAreErrors()
    {
        // A plain file stands where the export needs a folder, so "blocker/sub" cannot be created.
        // Unlike a folder without write permission, this also fails when the tests run as root.
        QFile blocker(mDir.filePath(QStringLiteral("blocker")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QSignalSpy messages(mRelay.get(), &StatusRelay::statusMessage);
        QSignalSpy errors(mRelay.get(), &StatusRelay::statusError);
        SettingsDialog d(mWindow.get(), 0);
        d.exportTo(blocker.fileName() + QStringLiteral("/sub"), WithoutPasswords);
        QCOMPARE(messages.size(), 0);
        QCOMPARE(errors.size(), 1);
        QVERIFY(errors.at(0).at(0).value<StatusMessage>().text().startsWith(QStringLiteral("Could not write")));

        type(&d, "mailServerName", QStringLiteral("kept.example.org"));
        d.importFrom(mDir.filePath(QStringLiteral("missing.ini")));
        // The second bad import names a folder: the path exists, but there are no settings to read
        // from it. The spy is never cleared, so the count of 3 is the failed export plus the two
        // imports.
        d.importFrom(mDir.path());
        QCOMPARE(errors.size(), 3);
        QCOMPARE(messages.size(), 0);
        QCOMPARE(field(&d, "mailServerName")->text(), QStringLiteral("kept.example.org"));
    }

    // A link of the export's name, to a file or to none, is refused and left as it is.
    void exportNeverWritesThroughASymbolicLink()
    {
        const QString folder = mDir.filePath(QStringLiteral("linked"));
        QVERIFY(QDir().mkpath(folder));
        const QString link = QDir(folder).filePath(QStringLiteral("tavrin-settings.ini"));
        const QString victim = mDir.filePath(QStringLiteral("victim.txt"));
        QFile existing(victim);
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("untouched");
        existing.close();
        SettingsDialog d(mWindow.get(), 0);
        changeEverySetting(&d);
        // The two targets fail in different ways if the link were followed: the existing file
        // would lose its "untouched", and the missing one would be created. Both are checked after
        // the loop.
        for (const QString& target : {victim, mDir.filePath(QStringLiteral("made-by-export.ini"))}) {
            // Removes the link itself, not its target, so the second turn can create its own under
            // the same name. In the first turn there is nothing to remove, and the result is
            // ignored.
            QFile::remove(link);
            QVERIFY(QFile::link(target, link));
            // New spies in each turn, so the counts start from zero and each target must give
            // exactly one error.
            QSignalSpy messages(mRelay.get(), &StatusRelay::statusMessage);
            QSignalSpy errors(mRelay.get(), &StatusRelay::statusError);
            d.exportTo(folder, WithPasswords);
            QCOMPARE(messages.size(), 0);
            QCOMPARE(errors.size(), 1);
            QCOMPARE(errors.at(0).at(0).value<StatusMessage>().text(),
                     QStringLiteral("Could not write the settings to '%1': it is a symbolic link, which an export "
                                    "never writes through.")
                         .arg(link));
            QCOMPARE(QFileInfo(link).symLinkTarget(), target);
        }
        QVERIFY(existing.open(QIODevice::ReadOnly));
        QCOMPARE(existing.readAll(), QByteArray("untouched"));
        QVERIFY(!QFileInfo::exists(mDir.filePath(QStringLiteral("made-by-export.ini"))));
        // The link must be the sole entry, so no temporary file was left behind either. By now it
        // points to a file that does not exist, and QDir lists such broken links only with the
        // System filter.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System),
                 QStringList({"tavrin-settings.ini"}));
    }

    void exportDialogNeedsAFolderAndRemembersThePasswordChoice()
    {
        const auto includeBox = [](QDialog& d) { return d.findChild<QCheckBox*>(QStringLiteral("includePasswords")); };
        {
            ExportSettingsDialog d(mWindow.get(), QStringLiteral("Export Application Settings"), QString());
            auto* message = d.findChild<QLabel*>(QStringLiteral("exportMessage"));
            QCOMPARE(message->text(), QStringLiteral("Select an export location."));
            QVERIFY(message->styleSheet().contains(QStringLiteral("red")));
            QVERIFY(!button(&d, QDialogButtonBox::Ok)->isEnabled());
            // Nothing here creates this folder: giving the dialog a path is enough to enable Ok.
            d.setFolder(QStringLiteral("/tmp/x"));
            QCOMPARE(message->text(), QStringLiteral("Exporting to: /tmp/x"));
            // An empty style sheet comment, which carries no rules and so takes the red away.
            QCOMPARE(message->styleSheet(), QStringLiteral("/**/"));
            QVERIFY(button(&d, QDialogButtonBox::Ok)->isEnabled());
            includeBox(d)->setChecked(true);
            button(&d, QDialogButtonBox::Ok)->click();
        }
        // Remembered for the other caller too; a cancelled change is not.
        {
            // A different title stands for the other caller. The remembered choice goes through
            // true (accepted), still true after an unticked box was rejected, and false once the
            // unticked box is accepted, so the order of these blocks matters.
            ExportSettingsDialog d(mWindow.get(), QStringLiteral("Export Locations"), QStringLiteral("/tmp"));
            QVERIFY(d.includePasswords());
            includeBox(d)->setChecked(false);
            d.reject();
        }
        {
            ExportSettingsDialog d(mWindow.get(), QStringLiteral("Export Locations"), QStringLiteral("/tmp"));
            QVERIFY(d.includePasswords());
            includeBox(d)->setChecked(false);
            d.accept();
        }
        ExportSettingsDialog d(mWindow.get(), QStringLiteral("Export Application Settings"), QStringLiteral("/tmp"));
        QVERIFY(!d.includePasswords());
    }

    void localServerStartsWithTheSavedOptions()
    {
        const quint16 port = freeReceiverPort();
        QVERIFY(port != 0);

        SettingsDialog d(mWindow.get(), 0);
        type(&d, "receivePort", QString::number(port));
        combo(&d, "natTraversalType")->setCurrentIndex(1);
        box(&d, "enableTelemetry")->setChecked(true);
        box(&d, "tracePackets")->setChecked(true);
        button(&d, QDialogButtonBox::Save)->click();

        // What start-up reads, and the Local server it launches with it.
        const EmbeddedServerSettings options = readEmbeddedServerSettings(QSettings());
        QCOMPARE(options.receivePort, port);
        // saveSessionLogs was not ticked above; it is on because ticking tracePackets ticks it
        // too.
        QVERIFY(options.natTraversal && options.telemetryEnabled && options.saveSessionLogs && options.tracePackets);
        const boost::filesystem::path bin = boost::filesystem::path(qgetenv("TAVRIN_BUILD_DIR").toStdString()) / "bin";
        const std::vector<std::string> args = embeddedServerArguments(bin, 3, 4, options.receivePort,
                                                                      options.natTraversal, options.tracePackets,
                                                                      "", options.telemetryEnabled);
        // Telemetry shows in the arguments by absence: switched on, it must leave
        // "--disable-telemetry" out.
        QVERIFY(std::find(args.begin(), args.end(), "--disable-telemetry") == args.end());

        zv::initNetworking();
        zv::tavrin::ApiSecurityContext::initialize();
        zv::Process server;
        zv::NetSocket connection;
        // NAT traversal needs a network the test machine may not have; the port is
        // what the server must take from the settings.
        QVERIFY(launchEmbeddedServer(server, bin, connection, options.receivePort, false, options.tracePackets, "",
                                     options.telemetryEnabled));
        {
            // The session lives in a scope of its own because the server ends once its session has
            // ended. With `local` still alive at the wait below, the server would have no reason
            // to stop.
            LocalServer local(connection);
            ApiResponse response;
            QVERIFY(local.api()->getServerInfo(&response));
            // findPath() walks nested objects by a path with slashes and gives null when the entry
            // is missing, so the pointer is checked before it is read.
            const zv::JsonNode* receiverPort = response.result.findPath("receiver/receiverPort");
            QVERIFY(receiverPort);
            QCOMPARE(receiverPort->asUInt64(), uint64_t(port));
        }
        server.wait(30000);
        zv::tavrin::ApiSecurityContext::cleanup();
    }

private:
    // A port free for both the receiver's TCP listener and its UDP socket. It is taken
    // below the kernel's ephemeral range: a port the kernel just handed out would soon
    // go to an outgoing connection of another test running in parallel.
    static quint16 freeReceiverPort()
    {
        // The ports tried run from 20000 to 31999, since bounded(12000) gives 0 to 11999. Linux
        // hands out ephemeral ports from 32768 by default, so the range ends below that.
        constexpr int kFirst = 20000;
        constexpr int kCount = 12000;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto port = quint16(kFirst + QRandomGenerator::global()->bounded(kCount));
            QTcpServer tcp;
            QUdpSocket udp;
            // Both protocols must get the same port, as the receiver uses it for both. The sockets
            // are local to the turn, so they close on return and leave the port for the server to
            // take.
            if (tcp.listen(QHostAddress::Any, port) && udp.bind(QHostAddress::Any, port))
                return port;
        }
        // 0 means that none of the 100 random tries found a port free for both; the caller checks
        // for it before going on.
        return 0;
    }

    std::unique_ptr<StatusRelay> mRelay;
    std::unique_ptr<SettingsEvents> mEvents;
    std::unique_ptr<QMainWindow> mWindow;
    // Deleted with its contents when the test object goes, so the tests need not remove the files
    // they make in it.
    QTemporaryDir mDir;
};

// Makes a QApplication before the test object, which the widgets need.
QTEST_MAIN(SettingsDialogTest)
#include "settingsdialog_qtest.moc"
