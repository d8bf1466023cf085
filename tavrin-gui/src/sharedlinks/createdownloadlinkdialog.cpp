/*
 * Takes the user from a set of server paths to a shareable link: a modal form collects the
 * options, a request thread makes the link behind a notice with Cancel, and a last dialog shows
 * it. createDownloadLink drives these steps and returns early, with a status text, when one is
 * cancelled or fails. The form checks the expiry and the limit as they are typed, and its getters
 * turn the texts into numbers in which 0 means no limit. Those two texts outlive the form in
 * function-local statics, written when a form is accepted and read when the next one is built.
 */
#include "createdownloadlinkdialog.h"

#include "application.h"
#include "core/globaltexts.h"
#include "core/guihelpers.h"
#include "core/tavrinurl.h"
#include "createlinkrequest.h"
#include "deletemanifestrequest.h"
#include "darkstyle.h"
#include "debug.h"
#include "downloadlinkdialog.h"
#include "kit/darkenguard.h"
#include "kit/decoratedlineedit.h"
#include "kit/dialogform.h"
#include "kit/messagedialog.h"
#include "kit/scrollablepropertywidget.h"
#include "kit/validatedlineeditwidget.h"
#include "validators/durationvalidator.h"
#include "validators/intvalidator.h"
#include "validators/stringlengthvalidator.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

constexpr int kDescriptionHelpId = 10;
constexpr int kDownloadLimitHelpId = 11;
constexpr int kExpiryHelpId = 12;
constexpr int kPassphraseHelpId = 13;
constexpr int kMaximumTextLength = 140;
// Well below the uint32_t maximum of 4,294,967,295, so an accepted limit converts without
// overflow.
constexpr int kMaximumDownloads = 1000000000;
// The width also sets the form's minimum width: 600 - 16 of slack = 584 pixels.
const QSize kDefaultSize(600, 500);
// The scroll area's frame around its content.
const QSize kScrollAreaSlack(16, 8);

// The texts of the last accepted dialog, for the rest of the program run.
QString& rememberedExpiryText()
{
    // Initialised on the first call only; the reference lets remember() replace the text in place.
    static QString text = QStringLiteral("2w");
    return text;
}

QString& rememberedDownloadLimitText()
{
    // Starts empty, so the first form shows its "unlimited" placeholder.
    static QString text;
    return text;
}

// Runs the request while a notice offers Cancel. True when the request ended on its
// own; false when the user cancelled (the request is then stopped).
bool waitForRequest(CreateLinkRequest& request, const QString& server)
{
    // The host name goes into rich text, hence the escaping.
    MessageDialog waiting(
        CreateDownloadLinkDialog::tr("Create Download Link"),
        CreateDownloadLinkDialog::tr("<p>Creating the download link on %1...</p>").arg(server.toHtmlEscaped()),
        zv::mainWindow());
    waiting.setObjectName(QStringLiteral("creatingLinkDialog"));
    // With Yes out of reach, Accepted is left to the thread's finished signal.
    waiting.buttonBox()->button(QDialogButtonBox::Yes)->hide();
    waiting.buttonBox()->button(QDialogButtonBox::No)->setText(CreateDownloadLinkDialog::tr("Cancel"));
    // Queued from the request thread, so it cannot arrive before exec listens.
    QObject::connect(&request, &QThread::finished, &waiting, &QDialog::accept);
    request.start(QThread::InheritPriority);
    const bool ended = waiting.exec() == QDialog::Accepted;
    if (!ended) {
        interruptRequestThread(&request);
        request.waitForEnd();
    }
    // finished is emitted shortly before the thread really ends. This wait makes it right for the
    // caller to read the results, and later to destroy the request, which lives on its stack.
    request.wait();
    return ended;
}

} // namespace

int createDownloadLink(const zv::tavrin::FileMappings& fileMappings, const std::string& address, uint16_t port,
                       const LoginCredentials& login, QString& statusText)
{
    // Held to the end of the function, so it spans the form, the notice and the share message.
    const DarkenGuard darken;
    CreateLinkRequest request(address, port, login);
    QString description;
    bool passphraseSet = false;
    {
        // The inner scope destroys the form, passphrase field included, before the request starts.
        CreateDownloadLinkDialog dialog(zv::mainWindow());
        if (dialog.exec() != QDialog::Accepted) {
            statusText = QStringLiteral("Download link creation cancelled.");
            return LinkCancelled;
        }
        description = dialog.description();
        const QString passphrase = dialog.passphrase();
        // Kept apart from the text because the share message is told only whether there is a
        // passphrase.
        passphraseSet = !passphrase.isEmpty();
        if (passphraseSet) {
            request.password = PrivateString::fromQString(passphrase);
            // Without a protection key there is no protected form: never a link
            // without the passphrase the user asked for.
            if (request.password.empty()) {
                statusText = QStringLiteral("Could not create download link: the passphrase cannot be protected.");
                return LinkFailed;
            }
        }
        request.description = description.toStdString();
        request.downloadLimit = dialog.downloadLimit();
        request.timeLimitSeconds = dialog.timeLimitSeconds();
    }
    // The last input; from the start of the thread until its end the request's fields belong to
    // that thread.
    request.fileMappings = fileMappings;

    const bool ended = waitForRequest(request, QString::fromStdString(request.hostName()));
    // Tested ahead of the returns below, so that a cancelled and a failed attempt alike hand over
    // a manifest that got no token.
    if (request.token().isEmpty() && !request.manifestId().empty())
        DeleteManifestRequest::launch(address, port, login, request.manifestId());
    // A cancel that came too late to stop the link is no cancel: the link exists.
    if (!ended && request.token().isEmpty()) {
        statusText = QStringLiteral("Download link creation cancelled.");
        return LinkCancelled;
    }
    if (!request.error.isEmpty()) {
        statusText = QStringLiteral("Could not create download link: %1").arg(request.error);
        return LinkFailed;
    }
    // Reached with no token and no reason, for example when the connection failed before the
    // request's body ran.
    if (request.token().isEmpty()) {
        statusText = QStringLiteral("Could not create download link.");
        return LinkFailed;
    }
    const QString link = TavrinUrl::downloadLink(request.linkHost(), request.linkPort, request.token()).toString();
    statusText = QStringLiteral("Download link created: %1").arg(link);
    DownloadLinkDialog message(zv::mainWindow(), link, description, request.totalFiles, request.totalSize,
                               request.expiryTime, passphraseSet);
    message.exec();
    return LinkCreated;
}

// The order matters: buildForm creates the fields that the connections use, and mOk must be set
// before updateOkButton can run.
CreateDownloadLinkDialog::CreateDownloadLinkDialog(QWidget* parent)
    : QDialog(parent)
{
    ZV_ASSERT(parent);
    setObjectName(QStringLiteral("CreateDownloadLinkDialog"));
    setWindowTitle(tr("Create Download Link"));
    setModal(true);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setSizeGripEnabled(false);

    QWidget* section = buildForm();
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QWidget* buttonsGroup = DialogForm::buttonRow(this, buttons);
    auto* frame = new ScrollablePropertyWidget(tr("Create Download Link"), this);
    frame->contentLayout()->addWidget(section);
    // All four fields show at once, without scrolling, across the dialog's width.
    section->setMinimumWidth(kDefaultSize.width() - kScrollAreaSlack.width());
    frame->setScrollBarPolicies(Qt::ScrollBarAlwaysOff, Qt::ScrollBarAsNeeded);
    frame->setScrollAreaSize(section->sizeHint() + kScrollAreaSlack);
    frame->finishScroll();
    frame->mainLayout()->addWidget(buttonsGroup);
    frame->transferLayout(this);
    placeDialog(this, parent, kDefaultSize);

    mOk = buttons->button(QDialogButtonBox::Ok);
    connect(mOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(buttons->button(QDialogButtonBox::Cancel), &QPushButton::clicked, this, &QDialog::reject);
    connect(frame, &ScrollablePropertyWidget::close, this, &QDialog::reject);
    // Bound to accepted, so a cancelled form leaves the remembered texts as they were.
    connect(this, &QDialog::accepted, this, &CreateDownloadLinkDialog::remember);
    for (ValidatedLineEditWidget* field : {mExpiry, mDownloadLimit})
        connect(field->lineEdit(), &QLineEdit::textChanged, this, &CreateDownloadLinkDialog::updateOkButton);
    // buildForm filled in the remembered texts before textChanged was connected, so the first
    // state of OK has to be worked out here.
    updateOkButton();
    mDescription->lineEdit()->setFocus();
}

CreateDownloadLinkDialog::~CreateDownloadLinkDialog() = default;

QWidget* CreateDownloadLinkDialog::buildForm()
{
    auto* section = new QWidget(this);
    section->setObjectName(QStringLiteral("SettingsSection"));
    auto* column = new QVBoxLayout(section);
    column->setSpacing(0);
    column->setContentsMargins(16, 0, 8, 0);

    mDescription = addField(section, QStringLiteral("description"), tr("Description"),
                            tr("enter a brief description of the download"), kDescriptionHelpId);
    mDescription->setValidator(new StringLengthValidator(kMaximumTextLength, mDescription));

    mExpiry = addField(section, QStringLiteral("expiryLimit"), tr("Expires in (e.g. 2.5w, 6h, or 2d)"),
                       tr("does not expire"), kExpiryHelpId);
    mExpiry->lineEdit()->setText(rememberedExpiryText());
    mExpiry->setValidator(new DurationValidator(mExpiry));

    mDownloadLimit = addField(section, QStringLiteral("downloadLimit"), tr("Number of Downloads Allowed"),
                              tr("unlimited"), kDownloadLimitHelpId);
    mDownloadLimit->lineEdit()->setText(rememberedDownloadLimitText());
    // The range starts at 1 because 0 is the request's value for unlimited, which the user chooses
    // by leaving the field empty.
    mDownloadLimit->setValidator(new IntValidator(1, kMaximumDownloads, mDownloadLimit));

    mPassphrase =
        addField(section, QStringLiteral("passphrase"), tr("Passphrase"), tr("no passphrase"), kPassphraseHelpId);
    mPassphrase->setValidator(new StringLengthValidator(kMaximumTextLength, mPassphrase));
    // Takes up spare height below the last field, which keeps the fields together at the top.
    column->addStretch();
    return section;
}

// Appends the label and then the field to the section's layout, which must already be set. The
// name serves both: "expiryLimit" also yields the label name "expiryLimitLabel".
ValidatedLineEditWidget* CreateDownloadLinkDialog::addField(QWidget* section, const QString& name, const QString& label,
                                                            const QString& placeholder, int toolTipId)
{
    section->layout()->addWidget(DialogForm::fieldLabel(name + QStringLiteral("Label"), label, section));
    auto* field = new ValidatedLineEditWidget(section);
    field->setObjectName(name);
    field->lineEdit()->setPlaceholderText(placeholder);
    field->lineEdit()->setToolTip(toolTipText(toolTipId));
    section->layout()->addWidget(field);
    return field;
}

QString CreateDownloadLinkDialog::description() const
{
    return mDescription->text();
}

QString CreateDownloadLinkDialog::passphrase() const
{
    return mPassphrase->text();
}

QString CreateDownloadLinkDialog::expiryLimitText() const
{
    return mExpiry->text();
}

QString CreateDownloadLinkDialog::downloadLimitText() const
{
    return mDownloadLimit->text();
}

// Converts the expiry text: "6h" becomes 6 * 3600 = 21600, and an empty or blank text becomes 0.
uint32_t CreateDownloadLinkDialog::timeLimitSeconds() const
{
    const QString text = expiryLimitText().trimmed();
    if (text.isEmpty())
        return 0;
    // The validator let only durations of 1 to kMaximumSeconds seconds through.
    const int64_t seconds = durationToSeconds(text);
    // The range check keeps a negative result from wrapping in the cast. A rejected value gives 0,
    // the same as an empty field, so the result counts only once the validator has let the text
    // through.
    return seconds > 0 && seconds <= DurationValidator::kMaximumSeconds ? static_cast<uint32_t>(seconds) : 0;
}

// "25" gives 25. toUInt returns 0 for an empty text, which means unlimited, but also for one that
// is no number, so this too relies on the validator behind OK.
uint32_t CreateDownloadLinkDialog::downloadLimit() const
{
    return downloadLimitText().trimmed().toUInt();
}

// Runs on each edit of either field; the description and the passphrase have no part in it.
void CreateDownloadLinkDialog::updateOkButton()
{
    mOk->setEnabled(mExpiry->lineEdit()->hasAcceptableInput() && mDownloadLimit->lineEdit()->hasAcceptableInput());
}

// Stores the texts as typed, so "2.5w" comes back as "2.5w" and not as seconds. The description
// and the passphrase are not kept.
void CreateDownloadLinkDialog::remember()
{
    rememberedExpiryText() = expiryLimitText();
    rememberedDownloadLimitText() = downloadLimitText();
}

// Returns a copy, so callers cannot alter what the next form will offer.
QString CreateDownloadLinkDialog::rememberedExpiry()
{
    return rememberedExpiryText();
}

QString CreateDownloadLinkDialog::rememberedDownloadLimit()
{
    return rememberedDownloadLimitText();
}
