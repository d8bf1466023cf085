/*
 * Asks for an export folder and whether to include passwords; it writes no files itself. The
 * constructor builds the form, restores the remembered password choice and connects the signals.
 * Both the initial folder and one picked later pass through setFolder, which stores the path and
 * has updateExportMessage refresh the message and the OK button. After the run the caller reads
 * the choices from the dialog, which must therefore still exist.
 */
#include "exportsettingsdialog.h"

#include "core/globaltexts.h"
#include "core/guihelpers.h"
#include "debug.h"
#include "kit/dialogform.h"
#include "kit/scrollablepropertywidget.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariant>

// Shared by all instances for the life of the process: accepting a dialog stores its checkbox here
// and the next dialog starts from it. It begins as off.
bool ExportSettingsDialog::sIncludePasswords = false;

namespace {

constexpr int kFolderHelpId = 20;
constexpr int kPasswordsHelpId = 22;

} // namespace

ExportSettingsDialog::ExportSettingsDialog(QWidget* parent, const QString& bannerTitle, const QString& initialFolder)
    : QDialog(parent)
{
    // Placed over its parent; a missing one is the caller's mistake, not fatal.
    ZV_ASSERT(parent);
    setObjectName(QStringLiteral("ExportSettingsDialog"));
    setWindowTitle(tr("Export Settings"));
    setModal(true);
    // Done before the dialog is shown, since changing window flags hides a visible widget. Without
    // a system frame, the banner is what offers title and closing.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setSizeGripEnabled(false);
    resize(473, 317);

    auto* section = new QWidget(this);
    section->setObjectName(QStringLiteral("SettingsSection"));
    section->setMinimumSize(450, 130);
    section->setBaseSize(400, 130);
    auto* column = new QVBoxLayout(section);
    column->setObjectName(QStringLiteral("verticalLayout"));
    column->setSpacing(0);
    column->setContentsMargins(16, 0, 16, 8);

    auto* locationRow = new QWidget(section);
    locationRow->setObjectName(QStringLiteral("selectExportLocationHeight"));
    locationRow->setMinimumHeight(40);
    auto* rowLayout = new QHBoxLayout(locationRow);
    rowLayout->setObjectName(QStringLiteral("horizontalLayout_8"));
    rowLayout->setSpacing(8);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    mChooseFolderButton = new QToolButton(locationRow);
    mChooseFolderButton->setObjectName(QStringLiteral("chooseFolderButton"));
    mChooseFolderButton->setText(tr("Choose folder..."));
    rowLayout->addWidget(mChooseFolderButton);
    rowLayout->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    column->addWidget(locationRow);

    mExportMessage = new QLabel(section);
    mExportMessage->setObjectName(QStringLiteral("exportMessage"));
    mExportMessage->setMinimumHeight(40);
    mExportMessage->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    mExportMessage->setProperty("compactStyle", true);
    column->addWidget(mExportMessage);

    mIncludePasswords = new QCheckBox(tr("Include passwords (recommended: off)"), section);
    mIncludePasswords->setObjectName(QStringLiteral("includePasswords"));
    mIncludePasswords->setMinimumHeight(40);
    column->addWidget(mIncludePasswords);

    // Created without a parent because buttonRow adopts it into the row.
    mButtons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QWidget* buttonsGroup = DialogForm::buttonRow(this, mButtons);

    // Follows the steps of DialogForm::assemble, but sets the scroll bar policies and sizes the
    // scroll area from the section's minimum, 450 by 130, instead of its size hint plus an
    // allowance.
    auto* frame = new ScrollablePropertyWidget(bannerTitle, this);
    frame->contentLayout()->addWidget(section);
    frame->setScrollBarPolicies(Qt::ScrollBarAsNeeded, Qt::ScrollBarAlwaysOff);
    frame->setScrollAreaSize(section->minimumSize());
    frame->finishScroll();
    frame->mainLayout()->addWidget(buttonsGroup);
    frame->transferLayout(this);

    mChooseFolderButton->setToolTip(toolTipText(kFolderHelpId));
    mIncludePasswords->setToolTip(toolTipText(kPasswordsHelpId));
    mIncludePasswords->setChecked(sIncludePasswords);

    placeDialog(this, parent);

    connect(frame, &ScrollablePropertyWidget::close, this, &QDialog::reject);
    connect(mButtons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(mButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Runs on accept only, so a cancelled dialog leaves the remembered choice as it was.
    connect(this, &QDialog::accepted, this, [this] { sIncludePasswords = mIncludePasswords->isChecked(); });
    connect(mChooseFolderButton, &QToolButton::clicked, this, &ExportSettingsDialog::chooseFolder);

    // Comes last because it writes to mExportMessage and the OK button, which must exist by then.
    // An empty initialFolder leaves OK disabled until a folder is picked.
    setFolder(initialFolder);
}

ExportSettingsDialog::~ExportSettingsDialog() = default;

// Reads the checkbox itself, so after a cancel it still gives what was ticked; check the dialog's
// result first.
bool ExportSettingsDialog::includePasswords() const
{
    return mIncludePasswords->isChecked();
}

// Sets the path and refreshes the display together, so that message, OK button and mFolder agree.
// Whether the folder exists is not checked here.
void ExportSettingsDialog::setFolder(const QString& folder)
{
    mFolder = folder;
    updateExportMessage();
}

void ExportSettingsDialog::chooseFolder()
{
    const QString chosen = QFileDialog::getExistingDirectory(this, tr("Export Settings"), mFolder,
                                                             QFileDialog::ShowDirsOnly);
    // An empty string means that the picker was cancelled: the earlier folder stays.
    if (!chosen.isEmpty())
        setFolder(chosen);
}

// Without a folder there is nothing to export into: OK waits for one.
void ExportSettingsDialog::updateExportMessage()
{
    const bool chosen = !mFolder.isEmpty();
    if (chosen) {
        // A sheet holding just a comment has no rules, so it removes the red set by the other
        // branch.
        mExportMessage->setStyleSheet(QStringLiteral("/**/"));
        mExportMessage->setText(tr("Exporting to: ") + mFolder);
    } else {
        mExportMessage->setStyleSheet(QStringLiteral("QLabel { color: red; }"));
        mExportMessage->setText(tr("Select an export location."));
    }
    mButtons->button(QDialogButtonBox::Ok)->setEnabled(chosen);
}
