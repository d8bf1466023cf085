/*
 * Drives the location dialog and its password field through real widgets and events, then checks
 * the Location values that come out. Some tests build a LocationDialog directly and read it back
 * with saveFields() or location(); others go through the model or LocationDialog::run(), which
 * block while a dialog is open. For those a ModalScript is given its steps first, in the order the
 * dialogs are expected, and done() is checked once the blocking call has returned. init() clears
 * the settings and makes a new model, so saved locations do not carry over from one test to the
 * next.
 */
#include "app/featuredialogentries.h"
#include "core/guihelpers.h"
#include "core/metatypes.h"
#include "diagnostics/connectionconsoledialog.h"
#include "diagnostics/connectiontestdialog.h"
#include "kit/decoratedlineedit.h"
#include "kit/nowheelcombobox.h"
#include "kit/privatelineedit.h"
#include "kit/validatedlineeditwidget.h"
#include "locations/locationdialog.h"
#include "locations/locationmodel.h"
#include "modalscript.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QStackedWidget>
#include <QtTest>
#include <QVBoxLayout>

#include <memory>

namespace {

// Gives QCOMPARE a std::string to compare by content, since secrets are held as PrivateString.
std::string plain(const PrivateString& value)
{
    return PrivateString::toStdString(value);
}

// Looks for a ValidatedLineEditWidget of that name first and returns the editor inside it, then
// falls back to a bare QLineEdit, so one call serves both kinds of field. The name must be an
// object name in the dialog: the callers use the result without a null check.
QLineEdit* field(QWidget* dialog, const char* name)
{
    if (auto* validated = dialog->findChild<ValidatedLineEditWidget*>(QLatin1String(name)))
        return validated->lineEdit();
    return dialog->findChild<QLineEdit*>(QLatin1String(name));
}

// Relies on the dialog having a button box with the object name "buttons" that holds an Ok button.
QPushButton* okButton(QWidget* dialog)
{
    return dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttons"))->button(QDialogButtonBox::Ok);
}

// Replaces the field's text as typing would (validators run on every change).
void retype(QLineEdit* edit, const QString& text)
{
    // The field passes through the empty text on its way to the new one, so an empty argument
    // simply leaves it cleared. insert() respects the field's validator: text that it rejects does
    // not go in.
    edit->selectAll();
    edit->del();
    edit->insert(text);
}

// Emits the label's signal directly, so the connected slots run as for a real click without having
// to find where the link is drawn. The href has to be the one the dialog reacts to.
void clickLink(QWidget* dialog, const char* label, const QString& href)
{
    emit dialog->findChild<QLabel*>(QLatin1String(label))->linkActivated(href);
}

// The user "ann" and the password "secret" are what later checks compare with. Members not set
// here keep the defaults of Location.
Location remote(const QString& name, const QString& host)
{
    Location l;
    l.mName = name;
    l.mAddress = host;
    l.mLogin = LoginCredentials("ann", PrivateString::fromStdString("secret"));
    return l;
}

// Switches the stored mail setup on or off between dialogs. emailSetupLoop depends on it to make
// the dialog show one page or the other.
void configureMail(bool on)
{
    QSettings settings;
    if (on) {
        settings.setValue(QStringLiteral("user/email"), QStringLiteral("me@example.org"));
        settings.setValue(QStringLiteral("mail/smtpServer"), QStringLiteral("smtp.example.org"));
        settings.setValue(QStringLiteral("mail/smtpPort"), 587);
    } else {
        // Removing a group name deletes all keys below it, so the address, server and port go
        // together.
        settings.remove(QStringLiteral("user"));
        settings.remove(QStringLiteral("mail"));
    }
}

} // namespace

// QtTest runs the private slots as tests, apart from a few reserved names: initTestCase() runs
// once at the start, init() and cleanup() run around each test function and each data row, and a
// slot ending in _data supplies the rows for the slot it is named after.
class LocationDialogTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void passwordFieldLoadsMask();
    void passwordKeys_data();
    void passwordKeys();
    void passwordEditsWithoutKeys_data();
    void passwordEditsWithoutKeys();
    void passwordCommitsOnFocusOut();
    void passwordClickOnStoredValue();

    void newLocationThroughModel();
    void nameRules();
    void editKeepsPasswordAcrossNavigation();
    void enterCommitsTypedPassword();
    void localLocationForm();
    void credentialsAndTemporary();
    void symlinkRateAndReset();
    void testLinkUsesFormAndComesBack();
    void consoleClosesWithoutSaving();
    void emailSetupLoop();
    void closingWhileTyping();

private:
    // Made anew by init(). It then holds just the Local location in row 0, which is why one added
    // location gives a count of two.
    std::unique_ptr<LocationModel> mModel;
};

void LocationDialogTest::initTestCase()
{
    // mkpath() also succeeds when the directory already exists, so a repeated run passes.
    QVERIFY(QDir().mkpath(QString::fromStdString(dataDirectory())));
    // A default-constructed QSettings takes its storage place from these two names, so they must
    // be set before init() or configureMail() creates one.
    QCoreApplication::setOrganizationName(QStringLiteral("Pellorin"));
    QCoreApplication::setApplicationName(QStringLiteral("Oxbel:Tavrin"));
    registerMetaTypes();
    installFeatureDialogs();
}

void LocationDialogTest::init()
{
    // The settings are cleared before the model is made, so that it cannot start from values an
    // earlier test left behind.
    QSettings().clear();
    mModel = std::make_unique<LocationModel>();
}

void LocationDialogTest::cleanup()
{
    // Without this reset the assignment in init() would construct the new model while the old one
    // was still alive.
    mModel.reset();
}

// A loaded secret is represented by a mask in the text, while value() keeps returning the secret
// itself.
void LocationDialogTest::passwordFieldLoadsMask()
{
    PrivateLineEdit edit;
    QCOMPARE(edit.echoMode(), QLineEdit::Password);
    QCOMPARE(edit.placeholderText(), QStringLiteral("(password)"));
    // The spy has to exist before setValue(), or the change it makes would go unrecorded.
    QSignalSpy changes(&edit, &QLineEdit::textChanged);

    // Eight echo characters, whatever the secret's length.
    edit.setValue(PrivateString::fromStdString("a much longer secret than eight"));
    QCOMPARE(edit.displayText().size(), 8);
    QVERIFY(!changes.isEmpty());
    // The text handed to listeners equals what is displayed, so the signal carries the mask and
    // not the secret.
    QCOMPARE(changes.last().first().toString(), edit.displayText());
    QCOMPARE(plain(edit.value()), std::string("a much longer secret than eight"));

    changes.clear();
    // An empty value gets no mask. The field becomes really empty, and listeners are told so with
    // an empty text.
    edit.setValue(PrivateString());
    QVERIFY(edit.text().isEmpty());
    QVERIFY(edit.value().empty());
    QVERIFY(!changes.isEmpty());
    QCOMPARE(changes.last().first().toString(), QString());
}

// The keeps column tells whether a key leaves the stored secret alone. Key text by itself does not
// decide this: Ctrl+A and Escape carry a control character and keep the value, while Delete
// carries no text and ends it.
void LocationDialogTest::passwordKeys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("keeps");

    // The columns are declared as int and QFETCH needs exactly that type, hence the casts of the
    // Qt enumerators in the rows.
    const int none = Qt::NoModifier;
    QTest::newRow("tab") << int(Qt::Key_Tab) << none << QString() << true;
    QTest::newRow("shift") << int(Qt::Key_Shift) << int(Qt::ShiftModifier) << QString() << true;
    QTest::newRow("left") << int(Qt::Key_Left) << none << QString() << true;
    QTest::newRow("home") << int(Qt::Key_Home) << none << QString() << true;
    QTest::newRow("end") << int(Qt::Key_End) << none << QString() << true;
    QTest::newRow("control") << int(Qt::Key_Control) << int(Qt::ControlModifier) << QString() << true;
    QTest::newRow("select all") << int(Qt::Key_A) << int(Qt::ControlModifier) << QStringLiteral("\x01") << true;
    QTest::newRow("escape") << int(Qt::Key_Escape) << none << QStringLiteral("\x1b") << true;
    QTest::newRow("letter") << int(Qt::Key_A) << none << QStringLiteral("a") << false;
    QTest::newRow("backspace") << int(Qt::Key_Backspace) << none << QStringLiteral("\b") << false;
    QTest::newRow("delete") << int(Qt::Key_Delete) << none << QString() << false;
    QTest::newRow("paste") << int(Qt::Key_V) << int(Qt::ControlModifier) << QStringLiteral("\x16") << false;
}

// Sends one key press to a field that shows a stored value. The field is not on screen and has no
// focus, which is enough because the event is delivered to it directly.
void LocationDialogTest::passwordKeys()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, text);
    QFETCH(bool, keeps);

    // Only the paste row uses this text; setting it for the others does no harm.
    QApplication::clipboard()->setText(QStringLiteral("pasted"));
    PrivateLineEdit edit;
    edit.setValue(PrivateString::fromStdString("stored"));
    // The event is built by hand so that its text is exactly the row's. sendEvent() returns after
    // the field has handled it, so the state can be checked at once.
    QKeyEvent press(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers), text);
    QApplication::sendEvent(&edit, &press);

    if (keeps) {
        QVERIFY(edit.showingStored());
        QCOMPARE(plain(edit.value()), std::string("stored"));
        QCOMPARE(edit.text(), PrivateLineEdit::maskText);
    } else {
        // A changing key drops the whole mask, not one character of it: after Backspace the text
        // is empty rather than seven mask characters long.
        QVERIFY(!edit.showingStored());
        // What the key typed is the new secret (nothing for a deletion).
        const std::string expected = text == QStringLiteral("a") ? "a" : key == Qt::Key_V ? "pasted" : "";
        QCOMPARE(edit.text().toStdString(), expected);
        QCOMPARE(plain(edit.value()), expected);
    }
}

// Edits that arrive without a key press start a new secret over a stored value just
// as typing does: the field then holds exactly what the edit put in.
void LocationDialogTest::passwordEditsWithoutKeys_data()
{
    // The edit column picks the branch in the test function, so its strings must match the ones
    // compared there.
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("expected");
    QTest::newRow("context-menu paste") << "paste" << "pasted";
    QTest::newRow("context-menu delete") << "delete" << "";
    QTest::newRow("drop") << "drop" << "dropped";
    QTest::newRow("input method") << "input method" << "composed";
}

// Covers the ways text can change without a key press. In each branch the field starts with a
// stored value, and afterwards it must hold only what the edit brought.
void LocationDialogTest::passwordEditsWithoutKeys()
{
    QFETCH(QString, edit);
    QFETCH(QString, expected);
    QApplication::clipboard()->setText(QStringLiteral("pasted"));
    PrivateLineEdit field;
    field.setValue(PrivateString::fromStdString("stored"));
    field.show();
    QVERIFY(QTest::qWaitForWindowExposed(&field));
    // With no selection and the cursor at the end, an ordinary line edit would append the pasted
    // text to the mask. The exact comparison at the end would catch that.
    field.deselect();
    field.setCursorPosition(field.text().size());

    if (edit == QLatin1String("paste") || edit == QLatin1String("delete")) {
        QContextMenuEvent request(QContextMenuEvent::Mouse, QPoint(5, 5), field.mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(&field, &request);
        // The menu opens without blocking, so the test waits until it is the active popup before
        // reading it.
        QTRY_VERIFY(qobject_cast<QMenu*>(QApplication::activePopupWidget()));
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        // The standard menu's entries, found by the line edit's own texts.
        const QString label = edit == QLatin1String("paste") ? QLineEdit::tr("&Paste") : QLineEdit::tr("Delete");
        QAction* action = nullptr;
        for (QAction* a : menu->actions()) {
            // Menu texts may have the shortcut appended after a tab, as in "&Paste" followed by a
            // tab and "Ctrl+V", so a match up to the tab counts too.
            if (a->text() == label || a->text().startsWith(label + QLatin1Char('\t')))
                action = a;
        }
        QVERIFY(action);
        // A plain QLineEdit enables Delete only when something is selected, and this field had no
        // selection when the menu was requested. The entry must be usable all the same.
        QVERIFY(action->isEnabled());
        action->trigger();
        // Triggering the action does not close the popup. Left open, it would still be the active
        // popup when the next row looks for its own menu.
        menu->close();
    } else if (edit == QLatin1String("drop")) {
        QMimeData data;
        data.setText(QStringLiteral("dropped"));
        // The middle of the field, so the drop does not depend on the field's size.
        const QPoint at(field.width() / 2, field.height() / 2);
        // The enter event goes first, as in a real drag. Both events are handled synchronously, so
        // the mime data on the stack outlives their use.
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&field, &enter);
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&field, &drop);
    } else {
        // The unfinished "compos" is preedit text, which is not part of text(). The commit that
        // follows replaces it, so just "composed" may remain.
        QInputMethodEvent compose(QStringLiteral("compos"), {});
        QApplication::sendEvent(&field, &compose);
        QInputMethodEvent commit;
        commit.setCommitString(QStringLiteral("composed"));
        QApplication::sendEvent(&field, &commit);
    }

    QVERIFY(!field.showingStored());
    QCOMPARE(field.text(), expected);
    QCOMPARE(plain(field.value()), expected.toStdString());
}

// Leaving the field turns typed text into the stored value. The second line edit exists to give
// the focus somewhere to go.
void LocationDialogTest::passwordCommitsOnFocusOut()
{
    QWidget window;
    auto* edit = new PrivateLineEdit(&window);
    auto* other = new QLineEdit(&window);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(edit);
    layout->addWidget(other);
    window.show();
    window.activateWindow();
    // Focus can only be gained in the active window, so the checks on hasFocus() below depend on
    // this wait.
    QVERIFY(QTest::qWaitForWindowActive(&window));

    edit->setFocus();
    QTRY_VERIFY(edit->hasFocus());
    QTest::keyClicks(edit, QStringLiteral("hunter2"));
    other->setFocus();
    QTRY_VERIFY(!edit->hasFocus());
    QCOMPARE(plain(edit->value()), std::string("hunter2"));
    QVERIFY(edit->showingStored());
    QVERIFY(edit->text() != QStringLiteral("hunter2"));
    // A committed password is masked at its typed length, seven for "hunter2", unlike the eight
    // characters shown for a value loaded with setValue().
    QCOMPARE(edit->text().size(), 7);

    // Deleting everything and leaving empties the value.
    edit->setFocus();
    QTRY_VERIFY(edit->hasFocus());
    // One Backspace is enough for the seven characters, because the field is showing a stored
    // value again and the key drops all of it.
    QTest::keyClick(edit, Qt::Key_Backspace);
    other->setFocus();
    QTRY_VERIFY(!edit->hasFocus());
    QVERIFY(edit->value().empty());
}

void LocationDialogTest::passwordClickOnStoredValue()
{
    PrivateLineEdit edit;
    edit.setValue(PrivateString::fromStdString("stored"));
    edit.show();
    QVERIFY(QTest::qWaitForWindowActive(&edit));
    edit.setFocus();
    QTRY_VERIFY(edit.hasFocus());
    edit.deselect();
    // Position 8 is the end of the eight-character mask. A click near the left edge would move the
    // cursor of an ordinary line edit to the start, but here it must stay where it is with nothing
    // selected.
    edit.setCursorPosition(8);
    QTest::mouseClick(&edit, Qt::LeftButton, Qt::NoModifier, QPoint(5, edit.height() / 2));
    QCOMPARE(edit.cursorPosition(), 8);
    QVERIFY(!edit.hasSelectedText());
    QVERIFY(edit.showingStored());
}

// Follows a new location from the defaults in the form to the record in the model, and checks on
// the way which fields hold OK back.
void LocationDialogTest::newLocationThroughModel()
{
    ModalScript script;
    // The step is queued before newLocation() because that call returns only after the dialog has
    // closed. A failing check in the lambda returns from the lambda alone, not from the test
    // function.
    script.then("LocationDialog", [](QDialog* d) {
        QCOMPARE(d->windowTitle(), QStringLiteral("Location Editor"));
        QCOMPARE(field(d, "incomingBandwidth")->text(), QStringLiteral("50.0 M"));
        QCOMPARE(field(d, "outgoingBandwidth")->text(), QStringLiteral("50.0 M"));
        QCOMPARE(field(d, "locationPort")->text(), QStringLiteral("8886"));
        QVERIFY(field(d, "locationName")->text().isEmpty());
        QVERIFY(field(d, "locationAddress")->text().isEmpty());
        QVERIFY(!okButton(d)->isEnabled());
        retype(field(d, "locationName"), QStringLiteral("Berlin"));
        // Fields are filled one at a time to show that a name without an address is not enough.
        QVERIFY(!okButton(d)->isEnabled());
        retype(field(d, "locationAddress"), QStringLiteral("berlin.example.org"));
        QVERIFY(okButton(d)->isEnabled());
        // The port starts with a default, but it is required: clearing it disables OK although
        // name and address are valid.
        retype(field(d, "locationPort"), QString());
        QVERIFY(!okButton(d)->isEnabled());
        retype(field(d, "locationPort"), QStringLiteral("9000"));
        retype(field(d, "locationUsername"), QStringLiteral("bob"));
        auto* password = d->findChild<PrivateLineEdit*>(QStringLiteral("locationPassword"));
        QTest::keyClicks(password, QStringLiteral("pw"));
        okButton(d)->click();
    });
    QVERIFY(mModel->newLocation());
    QVERIFY2(script.done(), qPrintable(script.errors.join(QLatin1Char(';'))));

    QCOMPARE(mModel->rowCount(), 2);
    // Row 0 is Local, so the new location is in row 1. Its id is read there and then used to fetch
    // the full record.
    const Location* added = mModel->find(mModel->index(1, 0).data(LocationModel::IdRole).value<QUuid>());
    QVERIFY(added);
    QCOMPARE(added->mName, QStringLiteral("Berlin"));
    QCOMPARE(added->mAddress, QStringLiteral("berlin.example.org"));
    QCOMPARE(int(added->apiControlPort), 9000);
    QCOMPARE(added->mLogin.mUserName, std::string("bob"));
    QCOMPARE(plain(added->mLogin.mPassword), std::string("pw"));
    // Fields the dialog user did not touch keep their defaults: no custom symlink choice, and
    // exactly the default bandwidth.
    QVERIFY(!added->useCustomSymlinkOptions);
    QCOMPARE(added->incomingBandwidth.kbps(), Location::defaultBandwidth);
}

void LocationDialogTest::nameRules()
{
    mModel->addLocation(remote(QStringLiteral("Paris"), QStringLiteral("p")));
    const Location berlin = remote(QStringLiteral("Berlin"), QStringLiteral("b"));
    mModel->addLocation(berlin);

    // Both names are in the model already. The dialog is also given "Berlin" as the location's
    // current name, so it can tell its own name from a real duplicate.
    LocationDialog dialog(berlin, berlin.mName, LocationDialog::EditMode, nullptr);
    // Its own name may be kept; another listed name may not.
    QVERIFY(okButton(&dialog)->isEnabled());
    retype(field(&dialog, "locationName"), QStringLiteral("Paris"));
    QVERIFY(!okButton(&dialog)->isEnabled());
    QVERIFY(!dialog.findChild<ValidatedLineEditWidget*>(QStringLiteral("locationName"))->messageLabel()->text().isEmpty());
    retype(field(&dialog, "locationName"), QString());
    QVERIFY(!okButton(&dialog)->isEnabled());
    QCOMPARE(dialog.findChild<ValidatedLineEditWidget*>(QStringLiteral("locationName"))->messageLabel()->text(),
             QStringLiteral("Enter a location name."));
    // A name that no listed location has brings OK back after both kinds of error.
    retype(field(&dialog, "locationName"), QStringLiteral("Berlin 2"));
    QVERIFY(okButton(&dialog)->isEnabled());
}

// Moving through the password field must not count as an edit. If it did, the mask or an empty
// text would be saved in place of "secret".
void LocationDialogTest::editKeepsPasswordAcrossNavigation()
{
    const Location berlin = remote(QStringLiteral("Berlin"), QStringLiteral("b"));
    mModel->addLocation(berlin);

    ModalScript script;
    script.then("LocationDialog", [](QDialog* d) {
        auto* password = d->findChild<PrivateLineEdit*>(QStringLiteral("locationPassword"));
        QCOMPARE(password->text(), PrivateLineEdit::maskText);
        password->setFocus();
        // None of these keys changes text. Ctrl+A follows separately because it needs a modifier.
        for (const Qt::Key key : {Qt::Key_Left, Qt::Key_Right, Qt::Key_Home, Qt::Key_End, Qt::Key_Shift})
            QTest::keyClick(password, key);
        QTest::keyClick(password, Qt::Key_A, Qt::ControlModifier);
        // A real change elsewhere in the form shows that saving took place, so the unchanged
        // password is not just the result of a skipped save.
        retype(field(d, "locationAddress"), QStringLiteral("berlin.example.org"));
        okButton(d)->click();
    });
    QVERIFY(mModel->editLocation(berlin.id));
    QVERIFY2(script.done(), qPrintable(script.errors.join(QLatin1Char(';'))));
    const Location* edited = mModel->find(berlin.id);
    QCOMPARE(edited->mAddress, QStringLiteral("berlin.example.org"));
    QCOMPARE(plain(edited->mLogin.mPassword), std::string("secret"));
    QCOMPARE(edited->mLogin.mUserName, std::string("ann"));
}

void LocationDialogTest::enterCommitsTypedPassword()
{
    const Location berlin = remote(QStringLiteral("Berlin"), QStringLiteral("b"));
    // run() puts the accepted values here; the location passed in is const.
    Location result;
    ModalScript script;
    script.then("LocationDialog", [](QDialog* d) {
        auto* password = d->findChild<PrivateLineEdit*>(QStringLiteral("locationPassword"));
        password->setFocus();
        QTest::keyClicks(password, QStringLiteral("new-secret"));
        // Enter in the field accepts the dialog while the field still has the focus.
        QTest::keyClick(password, Qt::Key_Return);
    });
    // run() gives 1 for an accepted dialog. The password must already be committed at that moment,
    // although no focus change has triggered it.
    QCOMPARE(LocationDialog::run(berlin, berlin.mName, result, LocationDialog::EditMode, nullptr), 1);
    QVERIFY2(script.done(), qPrintable(script.errors.join(QLatin1Char(';'))));
    QCOMPARE(plain(result.mLogin.mPassword), std::string("new-secret"));
}

void LocationDialogTest::localLocationForm()
{
    Location local = *mModel->find(Location::localId());
    // With automatic bandwidth off the rates are shown and count towards whether OK is enabled.
    local.autoBandwidth = false;
    local.incomingBandwidth = 16.0; // 2000 bytes per second: below what a rate may be
    local.outgoingBandwidth = 80000.0;

    LocationDialog dialog(local, local.mName, LocationDialog::EditMode, nullptr);
    // isVisible() is false for all children of a hidden dialog, so the dialog has to be on screen
    // before the checks.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(!dialog.findChild<QWidget*>(QStringLiteral("hostWidget"))->isVisible());
    QVERIFY(dialog.findChild<QWidget*>(QStringLiteral("autoBandwidth"))->isVisible());
    QVERIFY(dialog.findChild<QWidget*>(QStringLiteral("bandwidthWidget"))->isVisible());
    QVERIFY(dialog.findChild<QWidget*>(QStringLiteral("symlinkOptions"))->isVisible());
    QVERIFY(dialog.findChild<QWidget*>(QStringLiteral("stackedWidget"))->isVisible());
    QVERIFY(field(&dialog, "locationName")->isReadOnly());

    // The stored rate is too small: OK waits for an acceptable one.
    QVERIFY(!okButton(&dialog)->isEnabled());
    retype(field(&dialog, "incomingBandwidth"), QStringLiteral("auto"));
    QVERIFY(okButton(&dialog)->isEnabled());
    // A bare 1 is accepted while "1 K" below is not, so a missing unit does not mean K. One
    // kilobit per second is 125 bytes per second, less than the 2000 that was already too small.
    retype(field(&dialog, "incomingBandwidth"), QStringLiteral("1"));
    QVERIFY(okButton(&dialog)->isEnabled());
    retype(field(&dialog, "incomingBandwidth"), QStringLiteral("1 "));
    retype(field(&dialog, "incomingBandwidth"), QStringLiteral("1 K"));
    QVERIFY(!okButton(&dialog)->isEnabled());

    // Automatic bandwidth hides the rates, which then no longer hold OK back.
    dialog.findChild<QCheckBox*>(QStringLiteral("autoBandwidth"))->setChecked(true);
    QVERIFY(!dialog.findChild<QWidget*>(QStringLiteral("bandwidthWidget"))->isVisible());
    QVERIFY(okButton(&dialog)->isEnabled());

    // click() does nothing on a disabled button, so an accepted result also proves that OK was
    // enabled.
    okButton(&dialog)->click();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(dialog.location().autoBandwidth);
    QCOMPARE(dialog.location().mName, QStringLiteral("Local"));
    // The outgoing rate is kept although automatic bandwidth hides it.
    QCOMPARE(dialog.location().outgoingBandwidth.kbps(), 80000.0);
    QCOMPARE(dialog.location().apiControlPort, local.apiControlPort);
}

// Credentials mode fixes address and port and asks for name, user and password. A second dialog
// then shows how a token login is presented and saved.
void LocationDialogTest::credentialsAndTemporary()
{
    Location made;
    made.mAddress = QStringLiteral("new.example.org");
    made.apiControlPort = 9001;
    made.mTemporary = true;

    LocationDialog dialog(made, QString(), LocationDialog::CredentialsMode, nullptr);
    QVERIFY(!field(&dialog, "locationAddress")->isEnabled());
    QVERIFY(!field(&dialog, "locationPort")->isEnabled());
    // The three required entries are added one by one, and OK must stay disabled until the last of
    // them is there.
    retype(field(&dialog, "locationName"), QStringLiteral("New"));
    QVERIFY(!okButton(&dialog)->isEnabled());
    retype(field(&dialog, "locationUsername"), QStringLiteral("carl"));
    QVERIFY(!okButton(&dialog)->isEnabled());
    auto* password = dialog.findChild<PrivateLineEdit*>(QStringLiteral("locationPassword"));
    QTest::keyClicks(password, QStringLiteral("pw"));
    QVERIFY(okButton(&dialog)->isEnabled());
    // Two keys for the two characters of "pw". With the password empty again, OK is withdrawn.
    QTest::keyClick(password, Qt::Key_Backspace);
    QTest::keyClick(password, Qt::Key_Backspace);
    QVERIFY(!okButton(&dialog)->isEnabled());

    // A link token: one field, labelled as a password.
    Location link;
    link.mAddress = QStringLiteral("h");
    link.mLogin = LoginCredentials(LoginCredentials::Token, "abcdef.ghij.klmnop", "session", PrivateString());
    LocationDialog tokenDialog(link, QString(), LocationDialog::EditMode, nullptr);
    // The dialog is shown first because a field of a hidden dialog is invisible anyway, and the
    // check on the user name would prove nothing.
    tokenDialog.show();
    QVERIFY(!field(&tokenDialog, "locationUsername")->isVisible());
    QCOMPARE(tokenDialog.findChild<QLabel*>(QStringLiteral("locationAuthLabel"))->text(), QStringLiteral("Password"));
    Location saved;
    tokenDialog.saveFields(saved);
    QCOMPARE(saved.mLogin.mType, LoginCredentials::Token);
    // The token comes back whole in mUserName. As saved began as a blank Location, the empty
    // session shows that "session" did not travel through the form.
    QCOMPARE(saved.mLogin.mUserName, std::string("abcdef.ghij.klmnop"));
    QVERIFY(saved.mLogin.mTokenSession.empty());
}

// Three separate dialogs check what saving does to untouched and changed values, how typed rates
// are converted, and that the reset link restores the original form.
void LocationDialogTest::symlinkRateAndReset()
{
    Location local = *mModel->find(Location::localId());
    local.autoBandwidth = false;
    Location berlin = remote(QStringLiteral("Berlin"), QStringLiteral("b"));
    berlin.incomingBandwidth = 1234.5; // shown rounded; kept exactly when untouched

    {
        LocationDialog dialog(berlin, berlin.mName, LocationDialog::EditMode, nullptr);
        // Starting from a copy exposes an unwanted overwrite: if saveFields() parsed the rounded
        // text on screen, 1234.5 would be replaced.
        Location out = berlin;
        dialog.saveFields(out);
        QVERIFY(!out.useCustomSymlinkOptions);
        QCOMPARE(out.incomingBandwidth.kbps(), 1234.5);

        auto* chooser = dialog.findChild<hx::NoWheelComboBox*>(QStringLiteral("symlinkOptions"));
        QCOMPARE(chooser->count(), 2);
        chooser->setCurrentIndex(chooser->findText(QStringLiteral("Ignore")));
        dialog.saveFields(out);
        // Choosing Ignore yields the custom flag together with options 0, the same pair the third
        // dialog below starts from.
        QVERIFY(out.useCustomSymlinkOptions);
        QCOMPARE(int(out.symlinkOptions), 0);
    }
    {
        LocationDialog dialog(local, local.mName, LocationDialog::EditMode, nullptr);
        retype(field(&dialog, "outgoingBandwidth"), QStringLiteral("auto"));
        retype(field(&dialog, "incomingBandwidth"), QStringLiteral("800 K"));
        Location out = local;
        dialog.saveFields(out);
        // The word "auto" is stored as -1.0, and "800 K" as 800.0 kilobits per second.
        QCOMPARE(out.outgoingBandwidth.kbps(), -1.0);
        QCOMPARE(out.incomingBandwidth.kbps(), 800.0);
    }
    {
        Location custom = berlin;
        custom.useCustomSymlinkOptions = true;
        custom.symlinkOptions = 0;
        LocationDialog dialog(custom, custom.mName, LocationDialog::EditMode, nullptr);
        auto* chooser = dialog.findChild<hx::NoWheelComboBox*>(QStringLiteral("symlinkOptions"));
        QCOMPARE(chooser->currentText(), QStringLiteral("Ignore"));

        retype(field(&dialog, "locationName"), QStringLiteral("Changed"));
        // The empty address disables OK, so that the reset can also be seen to bring it back.
        retype(field(&dialog, "locationAddress"), QString());
        retype(field(&dialog, "locationUsername"), QStringLiteral("zed"));
        QTest::keyClicks(dialog.findChild<PrivateLineEdit*>(QStringLiteral("locationPassword")), QStringLiteral("x"));
        chooser->setCurrentIndex(0);
        QVERIFY(!okButton(&dialog)->isEnabled());
        clickLink(&dialog, "resetLink", QStringLiteral("reset"));
        QCOMPARE(field(&dialog, "locationName")->text(), QStringLiteral("Berlin"));
        QCOMPARE(field(&dialog, "locationAddress")->text(), QStringLiteral("b"));
        QCOMPARE(field(&dialog, "locationUsername")->text(), QStringLiteral("ann"));
        QCOMPARE(chooser->currentText(), QStringLiteral("Ignore"));
        QVERIFY(okButton(&dialog)->isEnabled());
        // A blank Location receives the fields, so "secret" must come from the dialog itself and
        // not from a copy of the original.
        Location out;
        dialog.saveFields(out);
        QCOMPARE(plain(out.mLogin.mPassword), std::string("secret"));
    }
}

// The test link closes the editor, opens the connection test with the form's current values, and
// returns to the editor afterwards. The three steps follow that sequence.
void LocationDialogTest::testLinkUsesFormAndComesBack()
{
    const Location berlin = remote(QStringLiteral("Berlin"), QStringLiteral("b"));
    mModel->addLocation(berlin);
    // Filled by reference inside a step and compared after the modal sequence, so it is declared
    // ahead of the script.
    QString testTitle;
    ModalScript script;
    script
        .then("LocationDialog",
              [](QDialog* d) {
                  retype(field(d, "locationAddress"), QStringLiteral("unsaved.example.org"));
                  clickLink(d, "testLink", QStringLiteral("test"));
              })
        .then("ConnectionTestDialog",
              [&testTitle](QDialog* d) {
                  auto* test = qobject_cast<ConnectionTestDialog*>(d);
                  testTitle = test->title();
                  QCOMPARE(test->location().mAddress, QStringLiteral("unsaved.example.org"));
                  d->reject();
              })
        .then("LocationDialog", [](QDialog* d) {
            // Back with the unsaved value, which the test did not save.
            QCOMPARE(field(d, "locationAddress")->text(), QStringLiteral("unsaved.example.org"));
            d->reject();
        });
    // The last dialog is rejected, so the edit reports false and the model still has the address
    // "b".
    QVERIFY(!mModel->editLocation(berlin.id));
    QVERIFY2(script.done(), qPrintable(script.errors.join(QLatin1Char(';'))));
    // The title combines the name with the address from the form, not the one in the model.
    QCOMPARE(testTitle, QStringLiteral("Testing Berlin (unsaved.example.org)"));
    QCOMPARE(mModel->find(berlin.id)->mAddress, QStringLiteral("b"));
}

void LocationDialogTest::consoleClosesWithoutSaving()
{
    QMainWindow window;
    window.show();
    const Location berlin = remote(QStringLiteral("Berlin"), QStringLiteral("b"));
    Location result;
    ModalScript script;
    script.then("LocationDialog", [](QDialog* d) {
        retype(field(d, "locationPort"), QStringLiteral("9100"));
        clickLink(d, "connectionConsole", QStringLiteral("console"));
    });
    // The console link ends the dialog with 0, the result for nothing to save, and the console
    // stays open after run() has returned.
    QCOMPARE(LocationDialog::run(berlin, berlin.mName, result, LocationDialog::EditMode, &window), 0);
    QVERIFY2(script.done(), qPrintable(script.errors.join(QLatin1Char(';'))));

    auto* console = window.findChild<ConnectionConsoleDialog*>();
    // Finding it among the window's children shows that the window passed to run() became its
    // parent, yet it must be a top-level window of its own.
    QVERIFY(console);
    QVERIFY(console->isVisible());
    QVERIFY(console->isWindow());
    // The port typed just before the click reaches the console without having been saved.
    QCOMPARE(int(console->location().apiControlPort), 9100);
    QCOMPARE(console->location().mAddress, QStringLiteral("b"));
    // It deletes itself when closed.
    QPointer<ConnectionConsoleDialog> guard(console);
    console->close();
    QTRY_VERIFY(guard.isNull());
}

// The email page offers a link to the settings while no mail is set up. Following it opens the
// settings dialog and then the location dialog again, all within one call of run().
void LocationDialogTest::emailSetupLoop()
{
    configureMail(false);
    Location berlin = remote(QStringLiteral("Berlin"), QStringLiteral("b"));
    berlin.recipients = {Recipient{QStringLiteral("ops@example.org"), Recipient::Cc}};
    Location result;
    ModalScript script;
    script
        .then("LocationDialog",
              [](QDialog* d) {
                  QCOMPARE(d->findChild<QStackedWidget*>(QStringLiteral("stackedWidget"))->currentIndex(), 1);
                  clickLink(d, "noemail", QStringLiteral("click"));
              })
        .then("SettingsDialog",
              [](QDialog* d) {
                  // The step writes the settings itself, so rejecting the dialog does not matter.
                  // The next location dialog must pick them up.
                  configureMail(true);
                  d->reject();
              })
        .then("LocationDialog", [](QDialog* d) {
            // Page 0 replaces page 1 once the mail settings exist.
            QCOMPARE(d->findChild<QStackedWidget*>(QStringLiteral("stackedWidget"))->currentIndex(), 0);
            okButton(d)->click();
        });
    QCOMPARE(LocationDialog::run(berlin, berlin.mName, result, LocationDialog::EditMode, nullptr), 1);
    QVERIFY2(script.done(), qPrintable(script.errors.join(QLatin1Char(';'))));
    // The recipients must survive the first pass, in which the page for missing mail settings was
    // shown.
    QCOMPARE(result.recipients, berlin.recipients);
    QCOMPARE(result.id, berlin.id);
}

void LocationDialogTest::closingWhileTyping()
{
    // A dialog destroyed while its password field has the focus: the field commits on
    // its way out, and nothing of the half-destroyed dialog may hear of it.
    const Location berlin = remote(QStringLiteral("Berlin"), QStringLiteral("b"));
    // Both modes are tried, as the password takes part in the check for OK in credentials mode.
    for (const int mode : {int(LocationDialog::EditMode), int(LocationDialog::CredentialsMode)}) {
        auto dialog = std::make_unique<LocationDialog>(berlin, berlin.mName, mode, nullptr);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowActive(dialog.get()));
        auto* password = dialog->findChild<PrivateLineEdit*>(QStringLiteral("locationPassword"));
        password->setFocus();
        QTRY_VERIFY(password->hasFocus());
        QTest::keyClicks(password, QStringLiteral("typed"));
        // Changing another field while the password has typed text gives the dialog further
        // pending state before the end.
        retype(field(dialog.get(), "locationName"), QStringLiteral("x"));
        password->setFocus();
        QTRY_VERIFY(password->hasFocus());
        // Leaves text in the focused field that has not been committed, so its destruction has
        // something to commit.
        QTest::keyClicks(password, QStringLiteral("more"));
        // No check follows: the test passes if the destruction itself runs through without
        // trouble.
        dialog.reset();
    }
}

QTEST_MAIN(LocationDialogTest)
#include "locationdialog_qtest.moc"
