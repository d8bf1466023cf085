/*
 * Lays out a folder field, a password box and an OK/Cancel pair whose signals end the dialog. The
 * getters read the widgets directly, so a caller can ask for the choices after the dialog has
 * closed, as long as the object exists.
 */
#include "exportsettingsdialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QVBoxLayout>

ExportSettingsDialog::ExportSettingsDialog(QWidget* parent, const QString& bannerTitle, const QString& initialFolder)
    : QDialog(parent)
{
    setModal(true);
    setWindowTitle(bannerTitle);
    auto* layout = new QVBoxLayout(this);
    mFolder = new QLineEdit(initialFolder, this);
    mFolder->setObjectName(QStringLiteral("folder"));
    layout->addWidget(mFolder);
    mIncludePasswords = new QCheckBox(tr("Include passwords (recommended: off)"), this);
    mIncludePasswords->setObjectName(QStringLiteral("includePasswords"));
    layout->addWidget(mIncludePasswords);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

ExportSettingsDialog::~ExportSettingsDialog() = default;

// Returns the text as it stands in the field, untrimmed and unchecked; it may be empty.
QString ExportSettingsDialog::folder() const
{
    return mFolder->text();
}

bool ExportSettingsDialog::includePasswords() const
{
    return mIncludePasswords->isChecked();
}
