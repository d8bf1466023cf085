/*
 * Collects a download link, a passphrase and a target folder in a modal dialog and returns them by
 * value. The static entry points build the dialog on the stack and enter execLoop, which calls
 * exec again after a connection test, so what the user typed survives the test. The constructor
 * has to run buildForm and buildButtons before it touches a field or button, because those two
 * create them. Clipboard text reaches the link field through clipboardLink, checkPastable and
 * setLink. On OK, accept copies the fields into members, and execLoop fills the result from these.
 */
#include "createtransferfromlinkdialog.h"

#include "core/globaltexts.h"
#include "core/guihelpers.h"
#include "core/tavrinurl.h"
#include "debug.h"
#include "diagnostics/connectiontestdialog.h"
#include "kit/decoratedlineedit.h"
#include "kit/dialogform.h"
#include "kit/scrollablepropertywidget.h"
#include "kit/validatedlineeditwidget.h"
#include "validators/sharedlinkvalidator.h"
#include "validators/stringlengthvalidator.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSpacerItem>
#include <QToolButton>

namespace {

const QString kDownloadPathKey = QStringLiteral("links/downloadPath");
constexpr int kTransferPassphraseHelpId = 14;
constexpr int kMaximumPassphraseLength = 140;
const QString kTestTarget = QStringLiteral("test");
// The scroll area's frame around the form.
constexpr int kScrollAreaFrame = 8;

} // namespace

TransferFromLinkResult CreateTransferFromLinkDialog::run(QWidget* parent)
{
    CreateTransferFromLinkDialog dialog(parent);
    // Pasting and clipboard tracking are connected here and not in the constructor, so that a link
    // fixed by runWithLink is not changed by later clipboard activity.
    connect(dialog.mPasteButton, &QToolButton::clicked, &dialog, &CreateTransferFromLinkDialog::onPaste);
    connect(QApplication::clipboard(), &QClipboard::dataChanged, &dialog,
            &CreateTransferFromLinkDialog::onClipboardChanged);
    return dialog.execLoop();
}

TransferFromLinkResult CreateTransferFromLinkDialog::runWithLink(const QUrl& link, QWidget* parent)
{
    const TavrinUrl url(link);
    // This asks only for the kind of URL, while isDownloadLink also wants a valid token.
    if (!url.isDownloadUrl())
        return run(parent);
    CreateTransferFromLinkDialog dialog(parent);
    dialog.mLink = link;
    // The constructor may already have filled the field from the clipboard; the given link
    // replaces that text.
    dialog.setLink(link.toString());
    dialog.mLinkEdit->setEnabled(false);
    dialog.mPasteButton->hide();
    // The constructor puts the focus on the link field when the clipboard offers nothing, and that
    // field is disabled by now.
    dialog.mPassphraseEdit->lineEdit()->setFocus();
    return dialog.execLoop();
}

bool CreateTransferFromLinkDialog::isDownloadLink(const QString& text)
{
    const TavrinUrl url(text, QUrl::TolerantMode);
    return url.isDownloadUrl() && url.hasValidToken();
}

// The folder comes from the settings, where accept last stored it, or from downloadsFolder() when
// none was stored yet.
CreateTransferFromLinkDialog::CreateTransferFromLinkDialog(QWidget* parent)
    : QDialog(parent)
    , mTargetDir(QSettings().value(kDownloadPathKey, downloadsFolder()).toString())
{
    ZV_ASSERT(parent);
    setObjectName(QStringLiteral("CreateTransferFromLinkDialog"));
    setWindowTitle(tr("Download Shared Files"));
    setWindowModality(Qt::ApplicationModal);
    setModal(true);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setSizeGripEnabled(true);
    resize(718, 449);

    QWidget* section = buildForm();
    QWidget* buttonsGroup = buildButtons();
    auto* frame = new ScrollablePropertyWidget(tr("Download Shared Files"), this);
    frame->contentLayout()->addWidget(section);
    frame->setScrollBarPolicies(Qt::ScrollBarAlwaysOff, Qt::ScrollBarAsNeeded);
    // The height is taken from the finished form, so rows added to buildForm are counted by
    // themselves: a size hint of 300 gives a minimum of 308.
    frame->finishScroll();
    // Every field shows without scrolling; the size grip can still widen the form.
    frame->scrollArea()->setMinimumHeight(section->sizeHint().height() + kScrollAreaFrame);
    frame->mainLayout()->addWidget(buttonsGroup);
    frame->transferLayout(this);
    placeDialog(this, parent, QSize(650, 415));

    // The clipboard signal reports later changes only, so its present content is examined once
    // here. checkPastable also gives the Paste button its first state, which is why it runs even
    // if nothing is offered.
    const QString offered = clipboardLink();
    if (checkPastable(offered))
        setLink(offered);
    mTargetDirEdit->lineEdit()->setText(mTargetDir);
    // With the link offered, the passphrase is what is left to type.
    (mLinkEdit->text().isEmpty() ? mLinkEdit : mPassphraseEdit)->lineEdit()->setFocus();

    connect(mTestLink, &QLabel::linkActivated, this, &CreateTransferFromLinkDialog::onTestLink);
    connect(mBrowseButton, &QToolButton::clicked, this, &CreateTransferFromLinkDialog::onBrowse);
    connect(frame, &ScrollablePropertyWidget::close, this, &QDialog::reject);
}

CreateTransferFromLinkDialog::~CreateTransferFromLinkDialog() = default;

// Labels take the even rows 0, 2 and 4 across both columns; their fields take the odd rows 1, 3
// and 5 in column 0, with the Paste and Browse buttons beside them in column 1. A new field needs
// two rows and moves the spacer down.
QWidget* CreateTransferFromLinkDialog::buildForm()
{
    auto* section = new QWidget(this);
    section->setObjectName(QStringLiteral("SettingsSection"));
    auto* grid = new QGridLayout(section);
    grid->setObjectName(QStringLiteral("gridLayout"));
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(0);
    grid->setContentsMargins(16, 0, 16, 0);

    grid->addWidget(DialogForm::fieldLabel(QStringLiteral("linkLabel"), tr("Link"), section), 0, 0, 1, 2);
    mLinkEdit = new ValidatedLineEditWidget(section);
    mLinkEdit->setObjectName(QStringLiteral("link"));
    mLinkEdit->setValidator(new SharedLinkValidator(mLinkEdit));
    mLinkEdit->lineEdit()->setPlaceholderText(tr("Paste your shared link here"));
    grid->addWidget(mLinkEdit, 1, 0);
    mPasteButton = new QToolButton(section);
    mPasteButton->setObjectName(QStringLiteral("pasteLinkButton"));
    mPasteButton->setText(tr("Paste"));
    grid->addWidget(mPasteButton, 1, 1, Qt::AlignTop);

    grid->addWidget(DialogForm::fieldLabel(QStringLiteral("passphraseLabel"), tr("Passphrase"), section), 2, 0, 1, 2);
    mPassphraseEdit = new ValidatedLineEditWidget(section);
    mPassphraseEdit->setObjectName(QStringLiteral("passphrase"));
    mPassphraseEdit->setValidator(new StringLengthValidator(kMaximumPassphraseLength, mPassphraseEdit));
    mPassphraseEdit->lineEdit()->setToolTip(toolTipText(kTransferPassphraseHelpId));
    grid->addWidget(mPassphraseEdit, 3, 0);

    grid->addWidget(DialogForm::fieldLabel(QStringLiteral("targetDirLabel"), tr("Place files here..."), section), 4, 0,
                    1, 2);
    mTargetDirEdit = new ValidatedLineEditWidget(section);
    mTargetDirEdit->setObjectName(QStringLiteral("targetDir"));
    grid->addWidget(mTargetDirEdit, 5, 0);
    mBrowseButton = new QToolButton(section);
    mBrowseButton->setObjectName(QStringLiteral("setTargetDirButton"));
    mBrowseButton->setText(tr("Browse..."));
    grid->addWidget(mBrowseButton, 5, 1, Qt::AlignTop);
    // The expanding spacer takes up surplus height, which keeps the rows together at the top when
    // the dialog grows.
    grid->addItem(new QSpacerItem(20, 16, QSizePolicy::Minimum, QSizePolicy::Expanding), 6, 0);
    return section;
}

QWidget* CreateTransferFromLinkDialog::buildButtons()
{
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QWidget* group = DialogForm::buttonRow(this, buttons);
    // The test link sits on the left of the row, across from the buttons.
    mTestLink = DialogForm::linkLabel(QStringLiteral("testLink"), kTestTarget, tr("Test Connection"), group);
    // The cast is unchecked, so the row made by DialogForm::buttonRow has to have a box layout;
    // index 0 puts the label before everything else in it.
    static_cast<QBoxLayout*>(group->layout())->insertWidget(0, mTestLink);
    mOk = buttons->button(QDialogButtonBox::Ok);
    // QDialog::accept is virtual, so the click arrives in this class's accept, which stores the
    // fields before the dialog closes.
    connect(mOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(buttons->button(QDialogButtonBox::Cancel), &QPushButton::clicked, this, &QDialog::reject);
    return group;
}

// Trimming drops blanks and line ends copied along with a link. The result is empty when the
// clipboard holds no text.
QString CreateTransferFromLinkDialog::clipboardLink()
{
    return QApplication::clipboard()->text().trimmed();
}

// Besides answering, this switches the Paste button, so each caller also brings the button in line
// with the text it passes.
bool CreateTransferFromLinkDialog::checkPastable(const QString& text)
{
    const bool pastable = isDownloadLink(text);
    mPasteButton->setEnabled(pastable);
    return pastable;
}

// With an empty field, copying a link fills it at once. Copying a second link then leaves the
// first in place and merely keeps Paste enabled, so the user decides about the swap.
void CreateTransferFromLinkDialog::onClipboardChanged()
{
    const QString text = clipboardLink();
    // A link the user typed or pasted is never replaced.
    if (checkPastable(text) && mLinkEdit->text().isEmpty())
        setLink(text);
}

// Replaces whatever the field holds, unlike onClipboardChanged. The text is not checked again,
// because the button can be clicked only while checkPastable last found a download link.
void CreateTransferFromLinkDialog::onPaste()
{
    setLink(clipboardLink());
}

void CreateTransferFromLinkDialog::setLink(const QString& text)
{
    mLinkEdit->lineEdit()->setText(text);
    // A link longer than the field shows its beginning, the scheme and the server.
    mLinkEdit->lineEdit()->setCursorPosition(0);
}

void CreateTransferFromLinkDialog::onBrowse()
{
    const QString chosen =
        QFileDialog::getExistingDirectory(this, tr("Download location"), mTargetDir, QFileDialog::ShowDirsOnly);
    // Cancelling the folder chooser yields an empty string; the former folder then stays.
    if (chosen.isEmpty())
        return;
    mTargetDir = chosen;
    mTargetDirEdit->lineEdit()->setText(chosen);
}

void CreateTransferFromLinkDialog::onTestLink()
{
    // Without a download link in the field the click does nothing and the dialog stays open.
    if (!isDownloadLink(mLinkEdit->text()))
        return;
    // A test request and a real cancel both end exec with Rejected; this flag is how execLoop
    // tells them apart.
    mTestRequested = true;
    setResult(QDialog::Rejected);
    // Hiding ends exec; execLoop runs the test and shows the dialog again.
    hide();
}

// The fields are read here for good: text typed into the folder field wins over the folder chosen
// in onBrowse, and the link is parsed again from its field. The folder is saved to the settings
// only on this path, so cancelling leaves the stored one as it was.
void CreateTransferFromLinkDialog::accept()
{
    mLink = QUrl(mLinkEdit->text(), QUrl::TolerantMode);
    mTargetDir = mTargetDirEdit->text();
    const QString passphrase = mPassphraseEdit->text();
    mPassphrase = passphrase.isEmpty() ? PrivateString() : PrivateString::fromQString(passphrase);
    QSettings().setValue(kDownloadPathKey, mTargetDir);
    QDialog::accept();
}

void CreateTransferFromLinkDialog::runLinkTest()
{
    // The test window gets this dialog's parent, since the dialog itself is hidden while the test
    // runs.
    ConnectionTestDialog test(parentWidget());
    // The values come from the fields, because accept has not yet copied them into the members.
    test.setSharedLink(mLinkEdit->text(), mPassphraseEdit->text());
    test.exec();
}

// For one test followed by OK, the first exec returns 0 with the flag set, the test runs, the
// second exec returns 1 with the flag clear, and the loop ends.
TransferFromLinkResult CreateTransferFromLinkDialog::execLoop()
{
    TransferFromLinkResult result;
    for (;;) {
        result.result = exec();
        if (!mTestRequested)
            break;
        // If the flag stayed set, the next Cancel or OK would count as another test request and
        // the loop would not end.
        mTestRequested = false;
        runLinkTest();
    }
    // mTargetDir holds the stored folder even after a cancel, so the members are copied only on
    // acceptance to keep a rejected result empty.
    if (result.result == QDialog::Accepted) {
        result.link = mLink;
        result.targetDir = mTargetDir;
        result.passphrase = mPassphrase;
    }
    return result;
}
