#include "settingsdialog.h"

#include "core/guihelpers.h"
#include "core/statusrelay.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

SettingsDialog::SettingsDialog(QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("SettingsDialog"));
    setWindowTitle(tr("Settings"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(tr("There are no settings to change in this version."), this));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    relayStatus(this);
}

SettingsDialog::~SettingsDialog() = default;

int SettingsDialog::run(QWidget* parent, int)
{
    SettingsDialog dialog(parent);
    placeDialog(&dialog, parent);
    return dialog.exec();
}
