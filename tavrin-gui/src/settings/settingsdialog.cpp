/*
 * Edits the application, mail and local server settings in one modal dialog. The first filling, a
 * reset and an import go through load, which copies settings into the records mServerSettings,
 * mMailSettings and mFontSize and into the widgets. Handlers then write edits into the records,
 * and save writes the records out, either to the store on acceptance or to an export file. The
 * start switches are kept in variables outside the settings and are set on acceptance. The outer
 * loop is in run: it leaves the dialog for an export, shows it again, and finally names the
 * changes that need a restart.
 */
#include "settingsdialog.h"

#include "application.h"
#include "core/globaltexts.h"
#include "core/guihelpers.h"
#include "core/settingsevents.h"
#include "core/settingshelpers.h"
#include "core/statusrelay.h"
#include "core/transferstartswitches.h"
#include "debug.h"
#include "kit/decoratedlineedit.h"
#include "kit/dialogform.h"
#include "kit/exportsettingsdialog.h"
#include "kit/messagedialog.h"
#include "kit/nowheelcombobox.h"
#include "kit/privatelineedit.h"
#include "kit/scrollablepropertywidget.h"
#include "kit/validatedlineeditwidget.h"
#include "mailer.h"
#include "validators/emailvalidator.h"
#include "validators/namevalidator.h"
#include "validators/portvalidator.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSettings>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The import and export folders are remembered under separate keys, so using one does not move the
// other's starting point.
const QString kSettingsImportPathKey = QStringLiteral("application/importSettingsPath");
const QString kSettingsExportPathKey = QStringLiteral("application/exportSettingsPath");
const QString kFontSizeKey = QStringLiteral("theme/fontSize");
const QString kExportFileName = QStringLiteral("tavrin-settings.ini");

// Has to match the number of entries in the font size box; readFontSize accepts a stored size from
// 0 to 2 and no other.
constexpr int kFontSizeCount = 3;
constexpr uint16_t kPlainSmtpPort = 25;
constexpr uint16_t kTlsSmtpPort = 587;

// Tool-tip ids of the shared help texts.
enum HelpId : int {
    // These numbers go to toolTipText as they are, so each has to keep naming the same text there.
    CancelHelp = 15,
    ResetHelp = 16,
    SaveHelp = 17,
    AuthenticationHelp = 52,
    ConnectionHelp = 53,
    FromAddressHelp = 54,
    NatTraversalHelp = 55,
    SmtpPasswordHelp = 56,
    ReceivePortHelp = 57,
    ReplyToHelp = 58,
    SmtpPortHelp = 59,
    SmtpServerHelp = 60,
    StartImmediatelyHelp = 61,
    AnalyticsHelp = 62,
    TestEmailHelp = 63,
    DisableReadsHelp = 64,
    DisableWritesHelp = 65,
    DisableCheckpointsHelp = 66,
    TracePacketsHelp = 67,
    SessionLogsHelp = 68,
    SmtpUserHelp = 69,
};

// A connection other than TLS gets 25, even a stored value that matches neither type; TLS gets
// 587.
uint16_t suggestedPort(int connection)
{
    return connection == MailSettings::TlsConnection ? kTlsSmtpPort : kPlainSmtpPort;
}

// The text of a port field as a number; empty or unreadable text gives 0.
uint16_t portFrom(const QString& text)
{
    // Text that is no unsigned number, such as "-1" or "abc", gives 0.
    const uint value = text.toUInt(nullptr, 10);
    // Tested before narrowing: 65561 would otherwise wrap round to 25 and pass for a real port,
    // whereas it gives 0 here, like unreadable text.
    return value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

QCheckBox* checkBox(const QString& objectName, const QString& text, QWidget* parent)
{
    auto* box = new QCheckBox(text, parent);
    box->setObjectName(objectName);
    box->setMinimumHeight(40);
    return box;
}

// The order of the items matters to the callers: the index of the chosen entry is stored or
// compared as a number, so items cannot be reordered freely.
hx::NoWheelComboBox* choice(const QString& objectName, const QStringList& items, QWidget* parent)
{
    auto* combo = new hx::NoWheelComboBox(parent);
    combo->setObjectName(objectName);
    combo->addItems(items);
    // A plain list as popup: the style's own popup ignores the style sheet.
    combo->setView(new QListView(combo));
    return combo;
}

ValidatedLineEditWidget* validatedField(const QString& objectName, QWidget* parent)
{
    auto* field = new ValidatedLineEditWidget(parent);
    field->setObjectName(objectName);
    return field;
}

} // namespace

// Plain pointers to the dialog's widgets. The widgets are made with a Qt parent, which deletes
// them, so the form owns none of them. The pointers are null until build has run, and nothing may
// use them before that.
struct SettingsDialog::Form
{
    QWidget* applicationSection = nullptr;
    QWidget* notificationEmailSection = nullptr;
    QWidget* emailServerSection = nullptr;
    QWidget* localServerSection = nullptr;
    QWidget* troubleshootingSection = nullptr;

    QComboBox* fontSize = nullptr;
    QCheckBox* startTransferImmediately = nullptr;
    QCheckBox* enableTelemetry = nullptr;
    ValidatedLineEditWidget* userEmail = nullptr;
    ValidatedLineEditWidget* userReplyTo = nullptr;
    ValidatedLineEditWidget* mailServerName = nullptr;
    ValidatedLineEditWidget* mailServerPort = nullptr;
    hx::NoWheelComboBox* mailConnectionType = nullptr;
    hx::NoWheelComboBox* mailAuthenticationMethod = nullptr;
    // Holds the login label and fields together, so that they are shown or hidden in one step with
    // the authentication method.
    QWidget* mailCredentialsGroup = nullptr;
    QLineEdit* mailCredentialsUser = nullptr;
    PrivateLineEdit* mailCredentialsPassword = nullptr;
    QToolButton* testEmailButton = nullptr;
    ValidatedLineEditWidget* receivePort = nullptr;
    hx::NoWheelComboBox* natTraversalType = nullptr;
    QLabel* serverLogLocationaLabel = nullptr;
    QCheckBox* saveServerLogs = nullptr;
    QCheckBox* tracePackets = nullptr;
    QLabel* sessionNoteLabel = nullptr;
    QCheckBox* disableReads = nullptr;
    QCheckBox* disableWrites = nullptr;
    QCheckBox* disableCheckpoints = nullptr;
    QWidget* buttonsGroup = nullptr;
    QLabel* resetLink = nullptr;
    QLabel* importLink = nullptr;
    QLabel* exportLink = nullptr;
    QDialogButtonBox* buttons = nullptr;

    // Each section: its banner, then its fields in a padded column.
    static QVBoxLayout* section(QWidget*& widget, const QString& objectName, const QString& bannerName,
                                const QString& title, QWidget* parent);
    void build(QWidget* content, QWidget* dialog);
    void buildApplication(QWidget* content);
    void buildNotificationEmail(QWidget* content);
    void buildEmailServer(QWidget* content);
    void buildLocalServer(QWidget* content);
    void buildTroubleshooting(QWidget* content);
    void buildButtons(QWidget* dialog);
};

// Makes one section, stores it in widget and appends it to the parent's layout, so the parent must
// already have one. The returned column is the inner, padded one: the banner spans the section,
// while the fields added by the caller keep 16 pixels clear at both sides.
QVBoxLayout* SettingsDialog::Form::section(QWidget*& widget, const QString& objectName, const QString& bannerName,
                                           const QString& title, QWidget* parent)
{
    widget = new QWidget(parent);
    widget->setObjectName(objectName);
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(DialogForm::sectionBanner(bannerName, bannerName + QStringLiteral("Title"), title,
                                                QMargins(16, 0, 16, 0), widget));
    auto* fields = new QVBoxLayout;
    fields->setContentsMargins(16, 0, 16, 8);
    fields->setSpacing(0);
    // Nested before it is returned, so the section's layout owns the column and the caller has
    // nothing to delete.
    layout->addLayout(fields);
    parent->layout()->addWidget(widget);
    return fields;
}

void SettingsDialog::Form::build(QWidget* content, QWidget* dialog)
{
    // Made first because section appends to this layout; the order of the calls below is the order
    // of the sections on the page.
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildApplication(content);
    buildNotificationEmail(content);
    buildEmailServer(content);
    buildLocalServer(content);
    buildTroubleshooting(content);
    // The buttons get the dialog as parent rather than the content, because they stay outside the
    // scrolled part; the constructor places their row.
    buildButtons(dialog);
}

void SettingsDialog::Form::buildApplication(QWidget* content)
{
    QVBoxLayout* fields = section(applicationSection, QStringLiteral("ApplicationSection"),
                                  QStringLiteral("applicationBanner"), SettingsDialog::tr("Application"), content);
    QWidget* parent = applicationSection;
    fields->addWidget(DialogForm::fieldLabel(QStringLiteral("fontSizeLabel"), SettingsDialog::tr("Font size"), parent));
    fontSize = new QComboBox(parent);
    fontSize->setObjectName(QStringLiteral("fontSize"));
    // The index is what gets stored as the size: 0 is small, 1 medium and 2 large. A further entry
    // needs kFontSizeCount raised as well, or readFontSize would turn its stored index back into
    // 0.
    fontSize->addItems({SettingsDialog::tr("Small (default)"), SettingsDialog::tr("Medium"), SettingsDialog::tr("Large")});
    fields->addWidget(fontSize);
    startTransferImmediately = checkBox(QStringLiteral("startTransferImmediately"),
                                        SettingsDialog::tr("Start transfer immediately on file drop"), parent);
    fields->addWidget(startTransferImmediately);
    enableTelemetry = checkBox(QStringLiteral("enableTelemetry"), SettingsDialog::tr("Enable analytics"), parent);
    fields->addWidget(enableTelemetry);
}

void SettingsDialog::Form::buildNotificationEmail(QWidget* content)
{
    QVBoxLayout* fields =
        section(notificationEmailSection, QStringLiteral("NotificationEmailSection"),
                QStringLiteral("notificationEmailBanner"), SettingsDialog::tr("Notification Email"), content);
    QWidget* parent = notificationEmailSection;
    fields->addWidget(DialogForm::fieldLabel(QStringLiteral("userEmailLabel"), SettingsDialog::tr("From Address"), parent));
    userEmail = validatedField(QStringLiteral("userEmail"), parent);
    fields->addWidget(userEmail);
    fields->addWidget(
        DialogForm::fieldLabel(QStringLiteral("userReplyToLabel"), SettingsDialog::tr("Reply To Address"), parent));
    userReplyTo = validatedField(QStringLiteral("userReplyTo"), parent);
    userReplyTo->lineEdit()->setPlaceholderText(SettingsDialog::tr("(optional)"));
    fields->addWidget(userReplyTo);
}

void SettingsDialog::Form::buildEmailServer(QWidget* content)
{
    QVBoxLayout* fields = section(emailServerSection, QStringLiteral("EmailServerSection"),
                                  QStringLiteral("emailServerBanner"), SettingsDialog::tr("Email Server"), content);
    QWidget* parent = emailServerSection;
    fields->addWidget(
        DialogForm::fieldLabel(QStringLiteral("mailServerNameLabel"), SettingsDialog::tr("SMTP Server"), parent));
    mailServerName = validatedField(QStringLiteral("mailServerName"), parent);
    fields->addWidget(mailServerName);
    fields->addWidget(DialogForm::fieldLabel(QStringLiteral("mailServerPortLabel"), SettingsDialog::tr("Port"), parent));
    mailServerPort = validatedField(QStringLiteral("mailServerPort"), parent);
    fields->addWidget(mailServerPort);
    fields->addWidget(DialogForm::fieldLabel(QStringLiteral("mailConnectionTypeLabel"),
                                             SettingsDialog::tr("Connection Security"), parent));
    // Index 0 has to stay the unsecured type: the handler in connectFields tests for it, and load
    // uses the stored type as the index.
    mailConnectionType = choice(QStringLiteral("mailConnectionType"),
                                {SettingsDialog::tr("Unsecure"), SettingsDialog::tr("SSL/TLS")}, parent);
    fields->addWidget(mailConnectionType);
    fields->addWidget(DialogForm::fieldLabel(QStringLiteral("mailAuthenticationMethodLabel"),
                                             SettingsDialog::tr("Authentication Method"), parent));
    // Here too index 0 means no login, and the handler takes any other index as a password login.
    mailAuthenticationMethod =
        choice(QStringLiteral("mailAuthenticationMethod"),
               {SettingsDialog::tr("No Authentication"), SettingsDialog::tr("Username and password")}, parent);
    fields->addWidget(mailAuthenticationMethod);

    // A hidden widget takes no room in a layout, so without a login the test button moves up into
    // the place of this group.
    mailCredentialsGroup = new QWidget(parent);
    mailCredentialsGroup->setObjectName(QStringLiteral("mailCredentialsGroup"));
    auto* group = new QVBoxLayout(mailCredentialsGroup);
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(0);
    group->addWidget(DialogForm::fieldLabel(QStringLiteral("mailCredentialsLabel"),
                                            SettingsDialog::tr("Username / Password"), mailCredentialsGroup));
    auto* row = new QHBoxLayout;
    row->setSpacing(20);
    mailCredentialsUser = new QLineEdit(mailCredentialsGroup);
    mailCredentialsUser->setObjectName(QStringLiteral("mailCredentialsUser"));
    row->addWidget(mailCredentialsUser);
    mailCredentialsPassword = new PrivateLineEdit(mailCredentialsGroup);
    mailCredentialsPassword->setObjectName(QStringLiteral("mailCredentialsPassword"));
    row->addWidget(mailCredentialsPassword);
    group->addLayout(row);
    fields->addWidget(mailCredentialsGroup);

    testEmailButton = new QToolButton(parent);
    testEmailButton->setObjectName(QStringLiteral("testEmailButton"));
    testEmailButton->setText(SettingsDialog::tr("Send Test Email"));
    testEmailButton->setMinimumHeight(33);
    fields->addSpacing(8);
    fields->addWidget(testEmailButton, 0, Qt::AlignLeft);
}

void SettingsDialog::Form::buildLocalServer(QWidget* content)
{
    QVBoxLayout* fields = section(localServerSection, QStringLiteral("LocalServerSection"),
                                  QStringLiteral("localServerBanner"), SettingsDialog::tr("Local Server"), content);
    QWidget* parent = localServerSection;
    fields->addWidget(
        DialogForm::fieldLabel(QStringLiteral("receivePortLabel"), SettingsDialog::tr("Receive UDP Port"), parent));
    receivePort = validatedField(QStringLiteral("receivePort"), parent);
    fields->addWidget(receivePort);
    fields->addWidget(DialogForm::fieldLabel(QStringLiteral("natTraversalTypeLabel"),
                                             SettingsDialog::tr("Router NAT Traversal"), parent));
    // The handler stores the index itself, so the settings hold 0 for disabled and 1 for enabled.
    natTraversalType = choice(QStringLiteral("natTraversalType"),
                              {SettingsDialog::tr("Disabled"), SettingsDialog::tr("Enabled")}, parent);
    fields->addWidget(natTraversalType);
}

void SettingsDialog::Form::buildTroubleshooting(QWidget* content)
{
    QVBoxLayout* fields =
        section(troubleshootingSection, QStringLiteral("TroubleshootingSection"),
                QStringLiteral("troubleshootingBanner"), SettingsDialog::tr("Troubleshooting"), content);
    QWidget* parent = troubleshootingSection;
    serverLogLocationaLabel = new QLabel(parent);
    serverLogLocationaLabel->setObjectName(QStringLiteral("serverLogLocationaLabel"));
    // Rich text with external links lets a click on the path open it through the desktop, without
    // a handler here.
    serverLogLocationaLabel->setTextFormat(Qt::RichText);
    serverLogLocationaLabel->setOpenExternalLinks(true);
    serverLogLocationaLabel->setMinimumHeight(40);
    serverLogLocationaLabel->setText(SettingsDialog::tr("<small>Logs location: %1</small>")
                                         .arg(fileLinkHtml(QString::fromStdString(logsDirectory()))));
    fields->addWidget(serverLogLocationaLabel);
    saveServerLogs = checkBox(QStringLiteral("saveServerLogs"), SettingsDialog::tr("Save server logs"), parent);
    fields->addWidget(saveServerLogs);
    tracePackets = checkBox(QStringLiteral("tracePackets"), SettingsDialog::tr("Trace packets"), parent);
    fields->addWidget(tracePackets);
    // Applies to the three boxes below: they are filled from and copied back to variables, and
    // save does not write them.
    sessionNoteLabel = new QLabel(SettingsDialog::tr("<small>These settings are not saved across sessions:</small>"),
                                  parent);
    sessionNoteLabel->setObjectName(QStringLiteral("sessionNoteLabel"));
    sessionNoteLabel->setMinimumHeight(40);
    fields->addWidget(sessionNoteLabel);
    disableReads = checkBox(QStringLiteral("disableReads"), SettingsDialog::tr("Disable reads"), parent);
    fields->addWidget(disableReads);
    disableWrites = checkBox(QStringLiteral("disableWrites"), SettingsDialog::tr("Disable writes"), parent);
    fields->addWidget(disableWrites);
    disableCheckpoints =
        checkBox(QStringLiteral("disableCheckpoints"), SettingsDialog::tr("Disable checkpoints"), parent);
    fields->addWidget(disableCheckpoints);
}

void SettingsDialog::Form::buildButtons(QWidget* dialog)
{
    buttonsGroup = new QWidget(dialog);
    buttonsGroup->setObjectName(QStringLiteral("buttonsGroup"));
    buttonsGroup->setStyleSheet(QStringLiteral("background: palette(shadow);"));
    buttonsGroup->setAttribute(Qt::WA_StyledBackground, true);
    // Fixed in height, so that enlarging the dialog gives the extra room to the sections and not
    // to the button row.
    buttonsGroup->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    buttonsGroup->setMinimumHeight(64);
    auto* row = new QHBoxLayout(buttonsGroup);
    row->setContentsMargins(24, 0, 24, 0);
    row->setSpacing(12);
    resetLink = DialogForm::linkLabel(QStringLiteral("resetLink"), QStringLiteral("reset"),
                                      SettingsDialog::tr("Reset"), buttonsGroup);
    importLink = DialogForm::linkLabel(QStringLiteral("importLink"), QStringLiteral("import"),
                                       SettingsDialog::tr("Import"), buttonsGroup);
    exportLink = DialogForm::linkLabel(QStringLiteral("exportLink"), QStringLiteral("export"),
                                       SettingsDialog::tr("Export"), buttonsGroup);
    row->addWidget(resetLink);
    row->addWidget(importLink);
    row->addWidget(exportLink);
    // The expanding spacer pushes Save and Cancel to the right end, away from the links.
    row->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, buttonsGroup);
    buttons->setObjectName(QStringLiteral("buttons"));
    row->addWidget(buttons);
}

SettingsDialog::SettingsDialog(QWidget* parent, int section)
    : QDialog(parent)
    , mUi(std::make_unique<Form>())
    , mSection(section >= ApplicationSection && section <= TroubleshootingSection ? section : NoSection)
{
    ZV_FATAL(parent);
    setObjectName(QStringLiteral("SettingsDialog"));
    setWindowTitle(tr("Settings"));
    setModal(true);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setSizeGripEnabled(true);

    auto* content = new QWidget(this);
    // The sections go into content, which is handed to the scrolling frame below, while the button
    // row is added to the frame's main layout and so stays in view.
    mUi->build(content, this);
    mFrame = new ScrollablePropertyWidget(tr("Settings"), this);
    mFrame->contentLayout()->addWidget(content);
    mFrame->finishScroll();
    mFrame->mainLayout()->addWidget(mUi->buttonsGroup);
    mFrame->transferLayout(this);
    placeDialog(this, parent, QSize(600, 520), QSize(650, 700));

    // Wiring comes before the first load, so handlers already run while the widgets are being
    // filled. That is why load sets mLoading and puts the loaded records back afterwards.
    setUpFields();
    connectFields();
    relayStatus(this);

    QSettings store;
    load(store);
}

SettingsDialog::~SettingsDialog() = default;

// Gives the fields their help texts and validators. For the validated fields the tip is set on the
// inner line edit, the part the pointer rests on. The validators have the dialog as parent and so
// live as long as the fields that use them.
void SettingsDialog::setUpFields()
{
    Form& ui = *mUi;
    const auto tip = [](QWidget* widget, int id) { widget->setToolTip(toolTipText(id)); };
    tip(ui.startTransferImmediately, StartImmediatelyHelp);
    tip(ui.enableTelemetry, AnalyticsHelp);
    tip(ui.userEmail->lineEdit(), FromAddressHelp);
    tip(ui.userReplyTo->lineEdit(), ReplyToHelp);
    tip(ui.mailServerName->lineEdit(), SmtpServerHelp);
    tip(ui.mailServerPort->lineEdit(), SmtpPortHelp);
    tip(ui.mailConnectionType, ConnectionHelp);
    tip(ui.mailAuthenticationMethod, AuthenticationHelp);
    tip(ui.mailCredentialsUser, SmtpUserHelp);
    tip(ui.mailCredentialsPassword, SmtpPasswordHelp);
    tip(ui.testEmailButton, TestEmailHelp);
    tip(ui.receivePort->lineEdit(), ReceivePortHelp);
    tip(ui.natTraversalType, NatTraversalHelp);
    tip(ui.saveServerLogs, SessionLogsHelp);
    tip(ui.tracePackets, TracePacketsHelp);
    tip(ui.disableReads, DisableReadsHelp);
    tip(ui.disableWrites, DisableWritesHelp);
    tip(ui.disableCheckpoints, DisableCheckpointsHelp);
    tip(ui.resetLink, ResetHelp);
    tip(ui.buttons->button(QDialogButtonBox::Save), SaveHelp);
    tip(ui.buttons->button(QDialogButtonBox::Cancel), CancelHelp);

    const QString required = tr("Required for email notifications");
    // Sender, server and SMTP port carry the required message, because no mail can be sent without
    // them. The reply address has a validator of its own without that message, as it is optional.
    auto* email = new EmailValidator(this);
    email->setRequiredMessage(required);
    ui.userEmail->setValidator(email);
    ui.userReplyTo->setValidator(new EmailValidator(this));
    auto* server = new NameValidator(this);
    server->setRequiredMessage(required);
    ui.mailServerName->setValidator(server);
    auto* smtpPort = new PortValidator(this);
    // An SMTP port has to be 1 or more, because 0 stands for a port that has not been set.
    smtpPort->setMinimumPort(1);
    smtpPort->setAllowZero(false);
    smtpPort->setRequiredMessage(required);
    ui.mailServerPort->setValidator(smtpPort);
    auto* receivePort = new PortValidator(this);
    // Zero is allowed here beside the ports from 1024 up, so 0 and 7000 fit while 80 does not.
    receivePort->setMinimumPort(1024);
    receivePort->setAllowZero(true);
    receivePort->setRequiredMessage(tr("Required to receive files"));
    ui.receivePort->setValidator(receivePort);
}

// Ties the widgets to the records and the links and buttons to their actions. Most text fields
// report when their editing ends, boxes and lists at once. Edits stay in the records until the
// dialog is accepted, so cancelling needs no undo: the records go away with the dialog.
void SettingsDialog::connectFields()
{
    Form& ui = *mUi;
    const auto indexChanged = QOverload<int>::of(&QComboBox::currentIndexChanged);
    connect(ui.fontSize, indexChanged, this, [this](int index) { mFontSize = index; });
    connect(ui.natTraversalType, indexChanged, this,
            [this](int index) { mServerSettings.natTraversalType = index; });
    connect(ui.enableTelemetry, &QCheckBox::toggled, this, [this](bool on) { mServerSettings.telemetryEnabled = on; });
    connect(ui.saveServerLogs, &QCheckBox::toggled, this, [this](bool on) { mServerSettings.saveSessionLogs = on; });
    // Switching tracing on also ticks the log box, whose own handler then sets saveSessionLogs.
    // Switching tracing off leaves the log box as it is.
    connect(ui.tracePackets, &QCheckBox::toggled, this, [this](bool on) {
        mServerSettings.tracePackets = on;
        // Packet traces go into the session log.
        if (on)
            mUi->saveServerLogs->setChecked(true);
    });
    connect(ui.receivePort->lineEdit(), &QLineEdit::editingFinished, this,
            [this] { mServerSettings.receivePort = portFrom(mUi->receivePort->text()); });
    // Sender, server and port decide whether a test mail can go out, so their handlers refresh the
    // button; the reply address does not and skips that.
    connect(ui.userEmail->lineEdit(), &QLineEdit::editingFinished, this, [this] {
        mMailSettings.email = mUi->userEmail->text();
        updateTestButton();
    });
    connect(ui.userReplyTo->lineEdit(), &QLineEdit::editingFinished, this,
            [this] { mMailSettings.replyTo = mUi->userReplyTo->text(); });
    connect(ui.mailServerName->lineEdit(), &QLineEdit::editingFinished, this, [this] {
        mMailSettings.smtpServer = mUi->mailServerName->text();
        updateTestButton();
    });
    connect(ui.mailServerPort->lineEdit(), &QLineEdit::editingFinished, this, [this] {
        mMailSettings.smtpPort = portFrom(mUi->mailServerPort->text());
        updateTestButton();
    });
    connect(ui.mailConnectionType, indexChanged, this, [this](int index) {
        // While load fills the widgets, the stored port must stand. Without this test a stored TLS
        // port of 2525 could be shown as 587 while the record still held 2525.
        if (mLoading)
            return;
        mMailSettings.smtpConnection = index == 0 ? MailSettings::PlainConnection : MailSettings::TlsConnection;
        // Picking a type replaces the port, even one typed by hand: with SSL/TLS chosen, 25 or
        // 2525 becomes 587. The record is set directly because setText does not emit
        // editingFinished, so the port field's handler would not run.
        mMailSettings.smtpPort = suggestedPort(mMailSettings.smtpConnection);
        mUi->mailServerPort->lineEdit()->setText(QString::number(mMailSettings.smtpPort));
        updateSuggestedPort();
        updateTestButton();
    });
    connect(ui.mailAuthenticationMethod, indexChanged, this, [this](int index) {
        // During a load the login group is shown or hidden once at the end, from the loaded
        // record.
        if (mLoading)
            return;
        mMailSettings.smtpAuthentication =
            index == 0 ? MailSettings::NoAuthentication : MailSettings::PasswordAuthentication;
        mUi->mailCredentialsGroup->setVisible(mMailSettings.smtpAuthentication == MailSettings::PasswordAuthentication);
        updateTestButton();
    });
    connect(ui.mailCredentialsUser, &QLineEdit::editingFinished, this, &SettingsDialog::updateCredentials);
    // The password is followed at every keystroke, so the test button can come on as soon as the
    // login is complete; the user name is taken when its editing ends.
    connect(ui.mailCredentialsPassword, &QLineEdit::textChanged, this, &SettingsDialog::updateCredentials);
    connect(ui.testEmailButton, &QToolButton::clicked, this, &SettingsDialog::sendTestMail);
    // Goes back to the stored settings and drops the edits made since. A group that the store does
    // not hold is left as edited.
    connect(ui.resetLink, &QLabel::linkActivated, this, [this] {
        QSettings store;
        load(store);
    });
    connect(ui.importLink, &QLabel::linkActivated, this, &SettingsDialog::importSettings);
    connect(ui.exportLink, &QLabel::linkActivated, this, [this] {
        // Hiding the dialog ends exec without emitting accepted, so nothing is stored. The flag
        // tells run that this was no cancel: it exports and then shows the same dialog again.
        mExportRequested = true;
        hide();
    });

    connect(ui.buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(ui.buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(mFrame, &ScrollablePropertyWidget::close, this, &QDialog::reject);
    // The signal is emitted before exec returns, so run already finds mRestartNeeded set.
    connect(this, &QDialog::accepted, this, &SettingsDialog::onAccepted);
    // With an events object, import and export reach this dialog through these signals, along with
    // other listeners. Without one, importFrom and exportTo call load and save themselves.
    if (SettingsEvents* events = SettingsEvents::instanceOrNull()) {
        connect(events, &SettingsEvents::importSettingsRequested, this, &SettingsDialog::load);
        connect(events, &SettingsEvents::exportSettingsRequested, this, &SettingsDialog::save);
    }
}

// Builds the whole login anew from both fields whenever either changes, so the record does not mix
// an old user name with a new password.
void SettingsDialog::updateCredentials()
{
    mMailSettings.credentials =
        LoginCredentials(LoginCredentials::UserPassword, mUi->mailCredentialsUser->text().toUtf8().toStdString(),
                         std::string(), mUi->mailCredentialsPassword->value());
    updateTestButton();
}

// Judged on the edited values: configured, and with a login when one is chosen.
void SettingsDialog::sendTestMail()
{
    emit statusMessage(StatusMessage(tr("Test email sent.")));
    Mailer* mailer = Mailer::instanceOrNull();
    // Sends with the edited record, so that settings can be tried before they are saved. Without a
    // mailer, or with settings that are not configured, the ticket is 0 and no waiting dialog
    // opens.
    const Mailer::Ticket ticket = mailer ? mailer->sendTestMail(mMailSettings) : 0;
    if (ticket == 0)
        return;
    // The text is HTML, so the typed server name is escaped before it goes in.
    MessageDialog waiting(tr("Send Test Email"),
                          tr("<p>Sending a test email through %1...</p>").arg(mMailSettings.smtpServer.toHtmlEscaped()),
                          this);
    waiting.setObjectName(QStringLiteral("sendingTestMailDialog"));
    waiting.setCancelButtonOnly();
    // Reported by a queued call, so it cannot arrive before exec listens.
    connect(mailer, &Mailer::mailEnded, &waiting, [&waiting, ticket](quint64 ended) {
        // Other mails, such as the notice of a transfer, end through the same signal and must not
        // close this dialog.
        if (ended == ticket)
            waiting.accept();
    });
    // The handler above accepts the dialog when the mail ends; another result means that the user
    // gave up waiting, and the mail is then cancelled by its ticket.
    if (waiting.exec() != QDialog::Accepted)
        mailer->cancel(ticket);
}

void SettingsDialog::updateTestButton()
{
    // The login matters only when a password method is chosen; without authentication, half-filled
    // credentials do not keep the button disabled.
    const bool loginComplete = mMailSettings.smtpAuthentication == MailSettings::NoAuthentication
        || mMailSettings.credentials.isComplete();
    mUi->testEmailButton->setEnabled(mMailSettings.isConfigured() && loginComplete);
}

// A placeholder shows only while the field is empty: with SSL/TLS chosen, an empty port field
// reads "(Suggested: 587)". It is a hint and sets no port in the record.
void SettingsDialog::updateSuggestedPort()
{
    mUi->mailServerPort->lineEdit()->setPlaceholderText(
        tr("(Suggested: %1)").arg(suggestedPort(mMailSettings.smtpConnection)));
}

// Takes over the groups found in the given settings and leaves the others as they stand, so a file
// holding just a theme group changes only the font size. It serves the application's store and an
// import file alike, and also runs as a slot of importSettingsRequested.
void SettingsDialog::load(const QSettings& settings)
{
    // Holds back the two handlers that would replace the port or switch the login group while the
    // widgets are being filled.
    mLoading = true;
    Form& ui = *mUi;
    const QStringList groups = settings.childGroups();
    if (groups.contains(QStringLiteral("theme"))) {
        mFontSize = readFontSize(settings);
        ui.fontSize->setCurrentIndex(mFontSize);
    }
    if (groups.contains(QStringLiteral("server"))) {
        mServerSettings.load(settings);
        // Each setter reports to its handler, which rewrites the record: fill the
        // widgets from a copy.
        const LocalServerSettings loaded = mServerSettings;
        ui.receivePort->lineEdit()->setText(QString::number(loaded.receivePort));
        ui.natTraversalType->setCurrentIndex(loaded.natTraversalType);
        ui.enableTelemetry->setChecked(loaded.telemetryEnabled);
        ui.saveServerLogs->setChecked(loaded.saveSessionLogs);
        ui.tracePackets->setChecked(loaded.tracePackets);
        mServerSettings = loaded;
    }
    if (groups.contains(QStringLiteral("mail"))) {
        mMailSettings.load(settings);
        const MailSettings loaded = mMailSettings;
        if (groups.contains(QStringLiteral("user"))) {
            ui.userEmail->lineEdit()->setText(loaded.email);
            ui.userReplyTo->lineEdit()->setText(loaded.replyTo);
        }
        ui.mailServerName->lineEdit()->setText(loaded.smtpServer);
        // An unset port leaves the field empty, so that the suggestion shows. The receive port
        // above is shown even as 0, which is a valid choice there.
        ui.mailServerPort->lineEdit()->setText(loaded.smtpPort == 0 ? QString() : QString::number(loaded.smtpPort));
        // The stored number serves as the index, which works only while the items keep the order
        // of the connection types.
        ui.mailConnectionType->setCurrentIndex(loaded.smtpConnection);
        ui.mailAuthenticationMethod->setCurrentIndex(loaded.smtpAuthentication);
        // The user name goes in before the password: a changed password text runs
        // updateCredentials, which mLoading does not hold back and which reads both fields.
        ui.mailCredentialsUser->setText(QString::fromStdString(loaded.credentials.user()));
        ui.mailCredentialsPassword->setValue(loaded.credentials.privatePassword());
        // Puts the login back as loaded, in place of one that updateCredentials may have built
        // from the fields meanwhile.
        mMailSettings = loaded;
    }
    // Done on every load, because the handlers that usually do it were held back.
    ui.mailCredentialsGroup->setVisible(mMailSettings.smtpAuthentication == MailSettings::PasswordAuthentication);
    updateSuggestedPort();
    updateTestButton();

    // These four come from variables rather than from the given settings, so a reset or an import
    // shows their current values again.
    ui.startTransferImmediately->setChecked(startTransferImmediately);
    ui.disableReads->setChecked(disableReads);
    ui.disableWrites->setChecked(disableWrites);
    ui.disableCheckpoints->setChecked(disableCheckpoints);

    // The values that restartChanges compares later edits with.
    mOriginalServerSettings = mServerSettings;
    mOriginalFontSize = mFontSize;
    mLoading = false;
}

// Writes the records, not the widgets' contents, into the application's store or an export file.
// The mode goes to the mail settings alone, because the password is kept there. The start switches
// are left out.
void SettingsDialog::save(QSettings& settings, SettingsWriteMode mode)
{
    if (SettingsEvents* events = SettingsEvents::instanceOrNull())
        emit events->applicationSettingsChanged();
    mServerSettings.save(settings);
    mMailSettings.save(settings, mode);
    settings.setValue(kFontSizeKey, mFontSize);
}

// Stores the records, passwords included, and then hands the four start switches to their
// variables, which save does not cover. A needed restart is only flagged here; run tells the user
// once the dialog has closed.
void SettingsDialog::onAccepted()
{
    QSettings store;
    save(store, WithPasswords);
    startTransferImmediately = mUi->startTransferImmediately->isChecked();
    disableReads = mUi->disableReads->isChecked();
    disableWrites = mUi->disableWrites->isChecked();
    disableCheckpoints = mUi->disableCheckpoints->isChecked();
    if (!restartChanges().isEmpty())
        mRestartNeeded = true;
}

// Gives the translated names of the changed settings that need a restart, in a fixed order. Values
// are compared, not edits counted: a receive port changed from 7000 to 7001 and back adds no
// entry. An empty list means that no restart is needed, which is how onAccepted uses it. Mail
// settings are not compared, so changing them asks for none.
QStringList SettingsDialog::restartChanges() const
{
    QStringList changes;
    const LocalServerSettings& now = mServerSettings;
    const LocalServerSettings& before = mOriginalServerSettings;
    if (mFontSize != mOriginalFontSize)
        changes << tr("Font size");
    if (now.receivePort != before.receivePort)
        changes << tr("Local server receive UDP port");
    if (now.natTraversalType != before.natTraversalType)
        changes << tr("NAT traversal mode");
    if (now.telemetryEnabled != before.telemetryEnabled)
        changes << tr("Analytics");
    if (now.saveSessionLogs != before.saveSessionLogs)
        changes << tr("Save server logs");
    if (now.tracePackets != before.tracePackets)
        changes << tr("Trace packets");
    return changes;
}

// Works the list out afresh from the records, so nothing may load settings between the acceptance
// and this call: that would reset the values compared with and leave the notice without entries.
void SettingsDialog::showRestartNotice()
{
    QString text = tr("<p>The following changes require an application restart to take effect:</p>");
    for (const QString& change : restartChanges())
        text += QStringLiteral("<p>%1</p>").arg(change);
    MessageDialog notice(tr("Settings Changed"), text, this);
    notice.setOkButtonOnly();
    notice.exec();
}

void SettingsDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Indexed by mSection, so the entries follow the section numbers and not the order on the
    // page, where the notification section comes second. The first entry only fills index 0.
    QWidget* const sections[] = {nullptr,
                                 mUi->applicationSection,
                                 mUi->emailServerSection,
                                 mUi->localServerSection,
                                 mUi->notificationEmailSection,
                                 mUi->troubleshootingSection};
    if (mSection != NoSection)
        mFrame->ensureScrollWidgetVisible(sections[mSection]);
    // Used up by the first showing: when the dialog comes back after an export, it does not jump
    // to that section again.
    mSection = NoSection;
}

// Shows the dialog until it is saved or closed and returns the result of the last round. The
// dialog lives on this stack frame, so its edits last through exports and end with the call.
int SettingsDialog::run(QWidget* parent, int section)
{
    SettingsDialog dialog(parent, section);
    int result = QDialog::Rejected;
    for (;;) {
        result = dialog.exec();
        // An export ends exec as well, by hiding the dialog; the flag tells it from a real end.
        if (!dialog.mExportRequested)
            break;
        // Cleared before the next round, or closing the dialog then would start another export.
        dialog.mExportRequested = false;
        dialog.exportSettings();
    }
    // Told only after the dialog has closed, and while it still exists, because the notice reads
    // its records and has it as parent.
    if (dialog.mRestartNeeded) {
        dialog.showRestartNotice();
        dialog.mRestartNeeded = false;
    }
    return result;
}

void SettingsDialog::importSettings()
{
    QSettings store;
    const QString start = store.value(kSettingsImportPathKey, userProfileFolder()).toString();
    const QString file = QFileDialog::getOpenFileName(zv::mainWindow(), tr("Import Settings"), start,
                                                      tr("Settings files (*.ini)"));
    // The file dialog returns an empty name when it is cancelled; the remembered folder then stays
    // as it was.
    if (file.isEmpty())
        return;
    const QString folder = QFileInfo(file).absolutePath();
    // Remembered before the file is read, so the next import starts in this folder even if this
    // one fails.
    if (folder != start)
        store.setValue(kSettingsImportPathKey, folder);
    importFrom(file);
}

// Fills the dialog from a settings file. For this dialog the imported values are edits like
// others: they reach the store when it is accepted and are dropped when it is cancelled.
void SettingsDialog::importFrom(const QString& file)
{
    QSettings source(file, QSettings::IniFormat);
    // QSettings reports no error for a file that does not exist and simply holds no keys, so
    // readability is tested apart from the status, which covers a malformed file.
    if (!QFileInfo(file).isReadable() || source.status() != QSettings::NoError) {
        emit statusError(StatusMessage(tr("Could not read the settings file '%1'.").arg(file)));
        return;
    }
    // The signal runs load through the connection made in connectFields; calling load here as well
    // would fill the dialog twice.
    if (SettingsEvents* events = SettingsEvents::instanceOrNull())
        emit events->importSettingsRequested(source);
    else
        load(source);
    emit statusMessage(StatusMessage(tr("Settings imported.")));
}

// Asks for a folder and whether passwords go along, then writes the file there. Called from run
// between two rounds of the dialog, while it is hidden.
void SettingsDialog::exportSettings()
{
    QSettings store;
    const QString start = store.value(kSettingsExportPathKey, userProfileFolder()).toString();
    QWidget* window = zv::mainWindow();
    // The settings dialog is hidden at this point, so the main window serves as parent, or this
    // dialog's own parent if there is none.
    ExportSettingsDialog dialog(window ? window : parentWidget(), tr("Export Application Settings"), start);
    // A cancelled dialog or an empty folder ends the export without a message, and the settings
    // dialog simply comes back.
    if (dialog.exec() != QDialog::Accepted || dialog.folder().isEmpty())
        return;
    const QString folder = dialog.folder();
    if (folder != start)
        store.setValue(kSettingsExportPathKey, folder);
    exportTo(folder, dialog.includePasswords() ? WithPasswords : WithoutPasswords);
}

// Writes the current records, unsaved edits included, to a file of fixed name in the folder. The
// writing is passed on as a function, so that writeIniFile deals with the file itself and reports
// how it went.
void SettingsDialog::exportTo(const QString& folder, SettingsWriteMode mode)
{
    const QString path = QDir(folder).filePath(kExportFileName);
    // Every holder of application settings writes its groups.
    const auto fill = [this, mode](QSettings& file) {
        // This dialog's own save is among the receivers of the signal, so it is called directly
        // only when there is no events object.
        if (SettingsEvents* events = SettingsEvents::instanceOrNull())
            emit events->exportSettingsRequested(file, mode);
        else
            save(file, mode);
    };
    const IniFileWrite outcome = writeIniFile(path, mode == WithPasswords, fill);
    if (outcome == IniFileWrite::Written)
        emit statusMessage(StatusMessage(tr("Application settings exported.")));
    else
        emit statusError(StatusMessage(exportErrorText(outcome).arg(path)));
}

// Returns a text in which %1 is still open; exportTo puts the path in, so each text here has to
// keep the placeholder.
QString SettingsDialog::exportErrorText(IniFileWrite outcome)
{
    switch (outcome) {
    case IniFileWrite::SymbolicLink:
        return tr("Could not write the settings to '%1': it is a symbolic link, which an export never writes through.");
    case IniFileWrite::NotAFile: return tr("Could not write the settings to '%1': it is not a file.");
    // Covers the remaining failures, for which no closer reason is given.
    default: return tr("Could not write the settings to '%1'.");
    }
}

// Reads the stored font size as an index into the font size box and falls back to 0, the small
// default, when it is absent or unusable.
int readFontSize(const QSettings& settings)
{
    const int size = settings.value(kFontSizeKey, 0).toInt();
    // A size of 2 is returned as it is, while 3 or -1, as from an edited file, gives 0, so the
    // result fits the box's entries.
    return size >= 0 && size < kFontSizeCount ? size : 0;
}
