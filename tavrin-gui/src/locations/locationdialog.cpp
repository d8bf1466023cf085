/*
 * Edits one location in a form and hands back the changed copy. Form lays out the widgets; the
 * constructor attaches validators whose answers are gathered in mStates, which enables OK.
 * resetFields() carries mLocation into the widgets and saveFields() carries them back. The links
 * for testing, mail setup and the console only set a flag and hide the dialog, which ends exec();
 * run() then does the requested work and, except for the console, shows the same dialog again.
 */
#include "locationdialog.h"

#include "application.h"
#include "core/featuredialogs.h"
#include "core/globaltexts.h"
#include "core/guihelpers.h"
#include "core/mailsettings.h"
#include "core/symlinkoptions.h"
#include "darkstyle.h"
#include "kit/decoratedlineedit.h"
#include "kit/dialogform.h"
#include "kit/multistate.h"
#include "kit/nowheelcombobox.h"
#include "kit/privatelineedit.h"
#include "kit/scrollablepropertywidget.h"
#include "kit/validatedlineeditwidget.h"
#include "locationmodel.h"
#include "settingemaillistviewwidget.h"
#include "validators/locationnamevalidator.h"
#include "validators/namevalidator.h"
#include "validators/portvalidator.h"
#include "validators/ratevalidator.h"
#include "validators/stringlengthvalidator.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QSettings>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <limits>

namespace {

// State numbers of LocationDialog::mStates, one per validated field.
enum FieldState
{
    // The numbers index the `fields` table in refreshStates(), so both must keep the same order.
    // User name and password come last so that a set of five states leaves out just these two.
    NameState = 0,
    HostState,
    PortState,
    IncomingState,
    OutgoingState,
    UserState,
    PasswordState
};

// Runs the field's validator on its present text for the sake of the signals it emits; the
// returned grade is dropped. The validator works on a copy, because validate() may change the text
// it is given and the field should keep its own. A field without a validator gives no answer, and
// its state stays as it was.
void validate(QLineEdit* edit)
{
    if (const QValidator* validator = edit->validator()) {
        QString text = edit->text();
        int pos = text.size();
        validator->validate(text, pos);
    }
}

} // namespace

// Holds plain pointers that own nothing: the widgets belong to their Qt parents and the spacer to
// its layout. The Form is destroyed before the QDialog base class deletes those children, so code
// running during that teardown must not go through mUi.
struct LocationDialog::Form
{
    QWidget* serverSection = nullptr;
    QWidget* notificationsSection = nullptr;
    ValidatedLineEditWidget* locationName = nullptr;
    QCheckBox* autoBandwidth = nullptr;
    QWidget* bandwidthWidget = nullptr;
    ValidatedLineEditWidget* incomingBandwidth = nullptr;
    ValidatedLineEditWidget* outgoingBandwidth = nullptr;
    QWidget* hostWidget = nullptr;
    ValidatedLineEditWidget* locationAddress = nullptr;
    QLabel* locationAuthLabel = nullptr;
    QLineEdit* locationUsername = nullptr;
    // Kept so that resetFields() can close the gap when the user name is hidden.
    QSpacerItem* authSpacer = nullptr;
    PrivateLineEdit* locationPassword = nullptr;
    ValidatedLineEditWidget* locationPort = nullptr;
    hx::NoWheelComboBox* symlinkOptions = nullptr;
    QWidget* buttonsGroup = nullptr;
    QLabel* resetLink = nullptr;
    QLabel* testLink = nullptr;
    QLabel* connectionConsole = nullptr;
    QDialogButtonBox* buttons = nullptr;
    QStackedWidget* stackedWidget = nullptr;
    SettingEmailListViewWidget* emails = nullptr;
    QLabel* noemail = nullptr;

    void build(QWidget* content, QWidget* dialog);
};

// Creates and arranges the widgets, with no values, validators or connections to the dialog; those
// follow in the constructor. The two sections go into `content`, while the button row gets
// `dialog` as its parent because it is placed separately. The caller must still add `content` and
// buttonsGroup to a layout.
void LocationDialog::Form::build(QWidget* content, QWidget* dialog)
{
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(0);

    // Server section.
    serverSection = new QWidget(content);
    serverSection->setObjectName(QStringLiteral("ServerSection"));
    auto* serverLayout = new QVBoxLayout(serverSection);
    serverLayout->setContentsMargins(0, 0, 0, 0);
    serverLayout->setSpacing(0);
    serverLayout->addWidget(DialogForm::sectionBanner(QStringLiteral("serverBanner"), QStringLiteral("serverTitle"),
                                          LocationDialog::tr("Server"), QMargins(16, 0, 16, 8), serverSection));
    auto* fields = new QVBoxLayout;
    fields->setContentsMargins(16, 0, 16, 8);
    fields->setSpacing(0);
    serverLayout->addLayout(fields);

    fields->addWidget(DialogForm::fieldLabel(QStringLiteral("locationNameLabel"), LocationDialog::tr("Location Name"), serverSection));
    locationName = new ValidatedLineEditWidget(serverSection);
    locationName->setObjectName(QStringLiteral("locationName"));
    fields->addWidget(locationName);

    autoBandwidth = new QCheckBox(LocationDialog::tr("Automatically Determine Bandwith"), serverSection);
    autoBandwidth->setObjectName(QStringLiteral("autoBandwidth"));
    autoBandwidth->setMinimumHeight(40);
    fields->addWidget(autoBandwidth);

    // Both rate fields and their labels share one widget, so a single setVisible() shows or hides
    // them together.
    bandwidthWidget = new QWidget(serverSection);
    bandwidthWidget->setObjectName(QStringLiteral("bandwidthWidget"));
    auto* bandwidthLayout = new QVBoxLayout(bandwidthWidget);
    bandwidthLayout->setContentsMargins(0, 0, 0, 0);
    bandwidthLayout->setSpacing(0);
    bandwidthLayout->addWidget(
        DialogForm::fieldLabel(QStringLiteral("bandwidthLabel"), LocationDialog::tr("Incoming Bandwidth"), bandwidthWidget));
    incomingBandwidth = new ValidatedLineEditWidget(bandwidthWidget);
    incomingBandwidth->setObjectName(QStringLiteral("incomingBandwidth"));
    bandwidthLayout->addWidget(incomingBandwidth);
    bandwidthLayout->addWidget(
        DialogForm::fieldLabel(QStringLiteral("bandwidthLabel_2"), LocationDialog::tr("Outgoing Bandwidth"), bandwidthWidget));
    outgoingBandwidth = new ValidatedLineEditWidget(bandwidthWidget);
    outgoingBandwidth->setObjectName(QStringLiteral("outgoingBandwidth"));
    bandwidthLayout->addWidget(outgoingBandwidth);
    fields->addWidget(bandwidthWidget);

    // Groups what applies only to a remote location: address, login and port. resetFields() hides
    // the whole group for the local one.
    hostWidget = new QWidget(serverSection);
    hostWidget->setObjectName(QStringLiteral("hostWidget"));
    auto* hostLayout = new QVBoxLayout(hostWidget);
    hostLayout->setContentsMargins(0, 0, 0, 0);
    hostLayout->setSpacing(0);
    hostLayout->addWidget(DialogForm::fieldLabel(QStringLiteral("locationAddressLabel"), LocationDialog::tr("Host / IP"), hostWidget));
    locationAddress = new ValidatedLineEditWidget(hostWidget);
    locationAddress->setObjectName(QStringLiteral("locationAddress"));
    hostLayout->addWidget(locationAddress);
    locationAuthLabel = DialogForm::fieldLabel(QStringLiteral("locationAuthLabel"), LocationDialog::tr("Username / Password"), hostWidget);
    hostLayout->addWidget(locationAuthLabel);
    auto* authRow = new QHBoxLayout;
    authRow->setSpacing(0);
    locationUsername = new QLineEdit(hostWidget);
    locationUsername->setObjectName(QStringLiteral("locationUsername"));
    authRow->addWidget(locationUsername);
    authSpacer = new QSpacerItem(20, 20, QSizePolicy::Fixed, QSizePolicy::Fixed);
    authRow->addSpacerItem(authSpacer);
    locationPassword = new PrivateLineEdit(hostWidget);
    locationPassword->setObjectName(QStringLiteral("locationPassword"));
    authRow->addWidget(locationPassword);
    hostLayout->addLayout(authRow);
    hostLayout->addWidget(DialogForm::fieldLabel(QStringLiteral("locationPortLabel"), LocationDialog::tr("API Control Port"), hostWidget));
    locationPort = new ValidatedLineEditWidget(hostWidget);
    locationPort->setObjectName(QStringLiteral("locationPort"));
    hostLayout->addWidget(locationPort);
    fields->addWidget(hostWidget);

    auto* optionsWidget = new QWidget(serverSection);
    optionsWidget->setObjectName(QStringLiteral("optionsWidget"));
    auto* optionsLayout = new QVBoxLayout(optionsWidget);
    optionsLayout->setContentsMargins(0, 0, 0, 0);
    optionsLayout->setSpacing(0);
    optionsLayout->addWidget(DialogForm::fieldLabel(QStringLiteral("label_2"), LocationDialog::tr("Symbolic Links"), optionsWidget));
    symlinkOptions = new hx::NoWheelComboBox(optionsWidget);
    symlinkOptions->setObjectName(QStringLiteral("symlinkOptions"));
    optionsLayout->addWidget(symlinkOptions);
    fields->addWidget(optionsWidget);
    contentLayout->addWidget(serverSection);

    // Notifications section.
    notificationsSection = new QWidget(content);
    notificationsSection->setObjectName(QStringLiteral("NotificationsSection"));
    auto* notificationsLayout = new QVBoxLayout(notificationsSection);
    notificationsLayout->setContentsMargins(0, 0, 0, 0);
    notificationsLayout->setSpacing(0);
    notificationsLayout->addWidget(DialogForm::sectionBanner(QStringLiteral("notificationsBanner"), QStringLiteral("notificationsTitle"),
                                                 LocationDialog::tr("Notifications"), QMargins(16, 0, 16, 0),
                                                 notificationsSection));
    auto* notificationFields = new QVBoxLayout;
    notificationFields->setContentsMargins(16, 0, 16, 8);
    notificationFields->setSpacing(0);
    notificationFields->addWidget(DialogForm::fieldLabel(QStringLiteral("locationNotificationListLabel"),
                                             LocationDialog::tr("Email Addresses for Notifications"), notificationsSection));
    stackedWidget = new QStackedWidget(notificationsSection);
    stackedWidget->setObjectName(QStringLiteral("stackedWidget"));
    // Created without a parent; the stacked widget takes ownership when the page is added.
    emails = new SettingEmailListViewWidget;
    emails->setObjectName(QStringLiteral("emails"));
    emails->setMinimumHeight(215);
    // updateNotificationsPage() picks pages by number: the address list must be added first to be
    // page 0, and the hint second to be page 1.
    stackedWidget->addWidget(emails);
    noemail = new QLabel(stackedWidget);
    noemail->setObjectName(QStringLiteral("noemail"));
    noemail->setTextFormat(Qt::RichText);
    noemail->setAlignment(Qt::AlignCenter);
    // Makes the link reachable by keyboard as well as by mouse; the constructor handles its
    // activation.
    noemail->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    noemail->setText(LocationDialog::tr(
        "<html><head/><body><p align=\"center\">Notifications are not available<br/>because the email SMTP "
        "server<br/>has not been configured.</p><p align=\"center\"><a href=\"click\"><span style=\" "
        "font-size:small;\">Click here</span></a><span style=\" font-size:small;\"><br/>to setup email for "
        "notifications.</span></p></body></html>"));
    stackedWidget->addWidget(noemail);
    notificationFields->addWidget(stackedWidget);
    notificationsLayout->addLayout(notificationFields);
    contentLayout->addWidget(notificationsSection);

    // The button row stays below the scroll area.
    buttonsGroup = new QWidget(dialog);
    buttonsGroup->setObjectName(QStringLiteral("buttonsGroup"));
    buttonsGroup->setStyleSheet(QStringLiteral("background: palette(shadow);"));
    buttonsGroup->setAttribute(Qt::WA_StyledBackground, true);
    buttonsGroup->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    buttonsGroup->setMinimumHeight(64);
    auto* row = new QHBoxLayout(buttonsGroup);
    row->setContentsMargins(24, 0, 24, 0);
    row->setSpacing(12);
    resetLink = DialogForm::linkLabel(QStringLiteral("resetLink"), QStringLiteral("reset"), LocationDialog::tr("Reset"), buttonsGroup);
    testLink = DialogForm::linkLabel(QStringLiteral("testLink"), QStringLiteral("test"), LocationDialog::tr("Test Connection"),
                         buttonsGroup);
    connectionConsole = DialogForm::linkLabel(QStringLiteral("connectionConsole"), QStringLiteral("console"),
                                  LocationDialog::tr("Console"), buttonsGroup);
    row->addWidget(resetLink);
    row->addWidget(testLink);
    row->addWidget(connectionConsole);
    // The expanding spacer keeps the links at the left and pushes OK and Cancel to the right.
    row->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, buttonsGroup);
    buttons->setObjectName(QStringLiteral("buttons"));
    row->addWidget(buttons);
}

// The order of the steps matters. The widgets must exist before validators are attached, and the
// connections to mStates and to the OK button must exist before resetFields() fills the form,
// because that first filling already decides whether OK is enabled.
LocationDialog::LocationDialog(const Location& location, const QString& currentName, int mode, QWidget* parent)
    : QDialog(parent)
    , mUi(std::make_unique<Form>())
    , mLocation(location)
{
    setObjectName(QStringLiteral("LocationDialog"));
    setWindowTitle(tr("Location Editor"));
    setModal(true);
    // Without a native frame there is no title bar button, so closing comes from the frame
    // widget's own close signal, connected to reject() below.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setSizeGripEnabled(true);

    const bool credentials = mode == CredentialsMode;
    // Credentials mode also requires a user name and a password, which makes 7 states; otherwise
    // the first 5 decide.
    mStates = new MultiState(credentials ? 7 : 5, this);

    auto* content = new QWidget(this);
    mUi->build(content, this);
    auto* frame = new ScrollablePropertyWidget(tr("Location"), this);
    frame->contentLayout()->addWidget(content);
    frame->finishScroll();
    frame->mainLayout()->addWidget(mUi->buttonsGroup);
    frame->transferLayout(this);
    placeDialog(this, parent, QSize(600, 520), QSize(650, 700));

    // Hiding the rate fields also has to release their states: a wrong rate the user no longer
    // sees would otherwise keep OK disabled. refreshStates() does that, and checks the rates again
    // once they reappear.
    connect(mUi->autoBandwidth, &QCheckBox::toggled, this, [this](bool on) {
        mUi->bandwidthWidget->setVisible(!on);
        refreshStates();
    });

    // Validators: each answer drives its field's state.
    // The states object is the context of every such connection: the destructor
    // deletes it first, so that fields answering while they are torn down (a focused
    // password field commits on focus-out) reach nothing.
    MultiState* states = mStates;
    // Binds one validator to one state number. It is called before the validator is given to its
    // field, so no answer is missed.
    const auto follow = [states](Validator* validator, int state) {
        connect(validator, &Validator::accepted, states, [states, state] { states->setState(state, true); });
        connect(validator, &Validator::rejected, states, [states, state] { states->setState(state, false); });
    };
    auto* nameValidator = new LocationNameValidator(this);
    nameValidator->setRequiredMessage(tr("Enter a location name."));
    // The names in use can include the one being edited, so the validator is told the current name
    // separately.
    const QStringList names = LocationModel::instance()->locationNames();
    nameValidator->mNames = QSet<QString>(names.cbegin(), names.cend());
    nameValidator->mOriginalName = currentName;
    follow(nameValidator, NameState);
    mUi->locationName->setValidator(nameValidator);

    auto* hostValidator = new NameValidator(this);
    hostValidator->setRequiredMessage(tr("Enter a server host name or IP address."));
    follow(hostValidator, HostState);
    mUi->locationAddress->setValidator(hostValidator);

    auto* portValidator = new PortValidator(this);
    portValidator->setMinimumPort(1);
    portValidator->setAllowZero(false);
    portValidator->setRequiredMessage(tr("Enter the server's API port number (1-65535 inclusive)."));
    follow(portValidator, PortState);
    mUi->locationPort->setValidator(portValidator);

    // A rate that is only on its way to being one (Intermediate) answers without a
    // signal, so the field's state follows its acceptability directly as well.
    const std::pair<ValidatedLineEditWidget*, int> rates[] = {{mUi->incomingBandwidth, IncomingState},
                                                              {mUi->outgoingBandwidth, OutgoingState}};
    for (const auto& [field, state] : rates) {
        auto* rateValidator = new RateValidator(this);
        follow(rateValidator, state);
        field->setValidator(rateValidator);
        QLineEdit* edit = field->lineEdit();
        // This handler only ever withdraws the state; a yes still has to come from the validator's
        // accepted signal. textChanged also fires for setText(), so values filled in by
        // resetFields() are covered as well as typed ones.
        connect(edit, &QLineEdit::textChanged, states, [states, edit, state] {
            if (!edit->hasAcceptableInput())
                states->setState(state, false);
        });
    }

    // In the other mode these two fields have no validator, so validate() does nothing for them
    // and an empty login does not hold back OK. The length limit is the largest int, in effect
    // none.
    if (credentials) {
        auto* userValidator = new StringLengthValidator(std::numeric_limits<int>::max(), this);
        userValidator->setRequiredMessage(tr("Required"));
        follow(userValidator, UserState);
        mUi->locationUsername->setValidator(userValidator);
        auto* passwordValidator = new StringLengthValidator(std::numeric_limits<int>::max(), this);
        passwordValidator->setRequiredMessage(tr("Required"));
        follow(passwordValidator, PasswordState);
        mUi->locationPassword->setValidator(passwordValidator);
    }

    for (const SymlinkOption& option : symlinkOptionTable)
        mUi->symlinkOptions->addItem(QCoreApplication::translate("Location", option.name), option.value);
    mUi->symlinkOptions->setCurrentIndex(0);

    QPushButton* ok = mUi->buttons->button(QDialogButtonBox::Ok);
    // OK starts disabled and follows mStates from here on, so the connection has to be in place
    // before the first refresh.
    ok->setEnabled(false);
    connect(mStates, &MultiState::accepted, ok, &QPushButton::setEnabled);

    mUi->emails->init();
    connect(mUi->noemail, &QLabel::linkActivated, this, [this] {
        // Hiding a modal dialog ends its exec() as not accepted and without the accepted signal,
        // so mLocation is not written. The flag tells run() that this was a request and not a
        // cancel.
        mEmailSetupRequested = true;
        hide();
    });

    connect(mUi->resetLink, &QLabel::linkActivated, this, [this] { resetFields(); });
    connect(mUi->testLink, &QLabel::linkActivated, this, [this] {
        mTestRequested = true;
        hide();
    });
    connect(mUi->connectionConsole, &QLabel::linkActivated, this, [this] {
        // Unlike the other two requests, this one ends the editing: run() opens the console and
        // does not show the dialog again.
        mConsoleRequested = true;
        hide();
    });

    connect(frame, &ScrollablePropertyWidget::close, this, &QDialog::reject);
    connect(mUi->buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(mUi->buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // The signal is emitted inside accept(), before exec() returns, so run() finds mLocation
    // already updated.
    connect(this, &QDialog::accepted, this, [this] { saveFields(mLocation); });

    updateNotificationsPage();
    resetFields();
}

LocationDialog::~LocationDialog()
{
    delete mStates;
}

bool LocationDialog::isLocal() const
{
    // Either sign is enough: the location's own answer or the id reserved for the local location.
    return mLocation.isLocal() || mLocation.id == Location::localId();
}

// Fills the form from mLocation, which stays as it was opened until the dialog is accepted, so the
// Reset link discards what was typed. run() does not call this between two showings, and typed
// text therefore survives a connection test or the mail setup.
void LocationDialog::resetFields()
{
    const bool local = isLocal();
    Form& ui = *mUi;

    // Must come before the visibility calls: a change here fires the toggled handler, which may
    // show the rate fields even for a remote location. The setVisible() calls below then have the
    // last word.
    ui.autoBandwidth->setChecked(mLocation.autoBandwidth);
    ui.hostWidget->setVisible(!local);
    ui.autoBandwidth->setVisible(local);
    ui.bandwidthWidget->setVisible(local && !mLocation.autoBandwidth);
    // The rest of the client knows the Local location by its name as well.
    ui.locationName->lineEdit()->setReadOnly(local);

    // A temporary location shows its address and port but does not let them be changed.
    ui.locationAddress->setEnabled(!mLocation.mTemporary);
    ui.locationPort->setEnabled(!mLocation.mTemporary);

    // A token login has no user name to enter: the field is hidden, the label names just the
    // password, and the spacer shrinks to nothing so that the password field starts at the left
    // edge.
    const bool token = mLocation.mLogin.mType == LoginCredentials::Token;
    ui.locationUsername->setVisible(!token);
    ui.locationAuthLabel->setText(token ? tr("Password") : tr("Username / Password"));
    ui.authSpacer->changeSize(token ? 0 : 20, token ? 0 : 20, QSizePolicy::Fixed, QSizePolicy::Fixed);
    // changeSize() does not cause a new layout by itself; without the invalidation the old gap
    // could remain.
    if (QLayout* layout = ui.locationUsername->parentWidget()->layout())
        layout->invalidate();

    // The format call must stay the same as the one in saveFields(), which recognizes an untouched
    // rate by comparing the field with this text.
    ui.incomingBandwidth->lineEdit()->setText(zv::tavrin::formatSendRate(mLocation.incomingBandwidth, 0));
    ui.outgoingBandwidth->lineEdit()->setText(zv::tavrin::formatSendRate(mLocation.outgoingBandwidth, 0));
    ui.locationName->lineEdit()->setText(mLocation.mName);
    ui.locationAddress->lineEdit()->setText(mLocation.mAddress);
    ui.locationPort->lineEdit()->setText(QString::number(mLocation.apiControlPort));
    ui.locationUsername->setText(QString::fromStdString(mLocation.mLogin.mUserName));
    ui.locationPassword->setValue(mLocation.mLogin.mPassword);
    ui.emails->setData(QVariant::fromValue(mLocation.recipients));

    ui.locationName->lineEdit()->setToolTip(toolTipText(42));
    ui.locationAddress->lineEdit()->setToolTip(toolTipText(30));
    ui.locationPort->lineEdit()->setToolTip(toolTipText(31));
    ui.locationUsername->setToolTip(toolTipText(45));
    ui.locationPassword->setToolTip(toolTipText(44));
    ui.emails->setToolTip(toolTipText(43));
    ui.resetLink->setToolTip(toolTipText(16));
    ui.buttons->button(QDialogButtonBox::Ok)->setToolTip(toolTipText(17));
    ui.buttons->button(QDialogButtonBox::Cancel)->setToolTip(toolTipText(15));

    if (mLocation.useCustomSymlinkOptions) {
        // A stored value that the table does not offer gives -1 and selects row 0. Since
        // mSymlinkIndex is taken afterwards, saving keeps the stored value unless the user picks
        // another row.
        const int row = ui.symlinkOptions->findData(mLocation.symlinkOptions);
        ui.symlinkOptions->setCurrentIndex(row < 0 ? 0 : row);
    }
    mSymlinkIndex = ui.symlinkOptions->currentIndex();

    // setText() emits nothing when the text is unchanged, so after a Reset the signals alone could
    // leave states from an earlier form behind.
    refreshStates();
}

// Recomputes the states from what is shown and what the fields hold. A field that is not shown
// counts as met, since the user could not correct it: for the local location with automatic
// bandwidth, only the name is really checked. Visibility is derived from the location and the
// check box because isVisible() is false for all fields until the dialog is on screen, and the
// constructor already needs the result.
void LocationDialog::refreshStates()
{
    const bool local = isLocal();
    const bool hostShown = !local;
    const bool ratesShown = local && !mUi->autoBandwidth->isChecked();

    // Rows are in FieldState order; the row number is used as the state number below.
    const std::pair<QLineEdit*, bool> fields[] = {
        {mUi->locationName->lineEdit(), true},
        {mUi->locationAddress->lineEdit(), hostShown},
        {mUi->locationPort->lineEdit(), hostShown},
        {mUi->incomingBandwidth->lineEdit(), ratesShown},
        {mUi->outgoingBandwidth->lineEdit(), ratesShown},
        {mUi->locationUsername, hostShown},
        {mUi->locationPassword, hostShown},
    };
    const int rateStates[] = {IncomingState, OutgoingState};
    for (int state = 0; state < 7; ++state) {
        QLineEdit* edit = fields[state].first;
        if (!fields[state].second) {
            mStates->setState(state, true);
            continue;
        }
        // An Intermediate rate answers without a signal; it must not keep an old yes.
        if (state == rateStates[0] || state == rateStates[1])
            mStates->setState(state, false);
        // The answer returns through the connections made by `follow` and sets the state before
        // this call ends.
        validate(edit);
    }
}

// Writes the form into `target`, which is mLocation on acceptance and a new Location for a test or
// the console. The login type and the original rates are read from mLocation in each case, since
// no widget shows them in full. Members of `target` without a field here keep their values.
void LocationDialog::saveFields(Location& target) const
{
    const Form& ui = *mUi;

    // The user name is stored as UTF-8, matching fromStdString() in resetFields(). The arguments
    // are evaluated before the assignment, so reading mLocation's type is fine even when `target`
    // is mLocation.
    target.mLogin = LoginCredentials(mLocation.mLogin.mType, ui.locationUsername->text().toUtf8().toStdString(),
                                     std::string(), ui.locationPassword->value());

    target.mName = ui.locationName->text();
    target.mAddress = ui.locationAddress->text();
    bool portOk = false;
    const uint port = ui.locationPort->text().toUInt(&portOk, 10);
    // Empty or non-numeric text fails the conversion, and "70000" converts but is out of range; in
    // both cases the target keeps its port. The check also guards the narrowing conversion.
    if (portOk && port <= 65535)
        target.apiControlPort = Location::port_number(port);

    target.autoBandwidth = ui.autoBandwidth->isChecked();
    // An untouched rate field keeps the exact stored rate: the field shows it rounded
    // to one decimal, and saving that would lose precision on every edit.
    const auto rateFrom = [](const QString& text, zv::tavrin::SendRate original) {
        return text == zv::tavrin::formatSendRate(original, 0) ? original : zv::tavrin::parseSendRate(text);
    };
    target.incomingBandwidth = rateFrom(ui.incomingBandwidth->text(), mLocation.incomingBandwidth);
    target.outgoingBandwidth = rateFrom(ui.outgoingBandwidth->text(), mLocation.outgoingBandwidth);

    // The editor keeps rows whose address was emptied; they are no recipients.
    target.recipients = withAddresses(ui.emails->data().value<RecipientList>());

    // Compared with the row shown after the last filling, so accepting an untouched form does not
    // turn a location without custom options into one with them.
    if (ui.symlinkOptions->currentIndex() != mSymlinkIndex) {
        target.symlinkOptions = zv::tavrin::CopyLinksFlags(ui.symlinkOptions->currentData().toUInt());
        target.useCustomSymlinkOptions = true;
    }
}

// Reads the saved mail settings anew at each call, so that run() can call it after the mail setup
// and the list replaces the hint as soon as a server is configured.
void LocationDialog::updateNotificationsPage()
{
    MailSettings mail;
    mail.load(QSettings());
    mUi->stackedWidget->setCurrentIndex(mail.isConfigured() ? 0 : 1);
}

// Tests what the form holds now, including edits not yet accepted, by saving into a separate
// Location; mLocation stays unchanged, so a later cancel still discards everything. run() calls
// this between two showings, while the dialog is hidden.
void LocationDialog::runTest()
{
    Location probe;
    saveFields(probe);
    FeatureDialogs::runConnectionTest(probe, this);
}

void LocationDialog::openConsole()
{
    // The console gets the main window and not this dialog, which is destroyed as soon as run()
    // returns. Without a main window nothing is opened.
    QMainWindow* window = zv::mainWindow();
    if (!window)
        return;
    Location probe;
    saveFields(probe);
    FeatureDialogs::openConnectionConsole(probe, window);
}

int LocationDialog::run(const Location& location, const QString& currentName, Location& result, int mode,
                        QWidget* parent)
{
    LocationDialog dialog(location, currentName, mode, parent);
    int code = 0;
    // Shows the same dialog object until it ends without a test or mail request. Test followed by
    // OK takes two passes: the first gives code 0 with mTestRequested set, runs the test and
    // continues; the second gives code 1, leaves the loop and copies the result.
    for (;;) {
        code = dialog.exec() == QDialog::Accepted ? 1 : 0;
        if (dialog.mTestRequested) {
            // Cleared before the work starts; a flag left set would make the next OK or Cancel
            // count as another request.
            dialog.mTestRequested = false;
            dialog.runTest();
            continue;
        }
        if (dialog.mEmailSetupRequested) {
            dialog.mEmailSetupRequested = false;
            // The settings dialog needs a parent; without one the hidden editor serves.
            FeatureDialogs::runNotificationEmailSettings(parent ? parent : &dialog);
            dialog.updateNotificationsPage();
            continue;
        }
        break;
    }
    // A console request leaves the loop with code 0, so the caller sees a cancel and `result` is
    // not touched; the edits serve the console alone.
    if (dialog.mConsoleRequested) {
        dialog.mConsoleRequested = false;
        dialog.openConsole();
    }
    if (code == 1)
        result = dialog.mLocation;
    return code;
}
