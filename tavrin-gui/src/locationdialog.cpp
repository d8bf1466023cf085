/*
 * Shows one location's name in a modal dialog with OK and Cancel; run() builds the dialog on the
 * stack, blocks in exec() and copies mLocation out after an acceptance.
 */
#include "locationdialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

LocationDialog::LocationDialog(const Location& location, const QString& currentName, int mode, QWidget* parent)
    : QDialog(parent)
    , mLocation(location)
{
    (void)currentName;
    (void)mode;
    setModal(true);
    setWindowTitle(tr("Location Editor"));
    auto* layout = new QVBoxLayout(this);
    // A label guesses whether its text is markup, so the name is escaped to keep one like
    // "<b>A</b>" from being rendered in bold.
    layout->addWidget(new QLabel(location.mName.toHtmlEscaped(), this));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("buttons"));
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

LocationDialog::~LocationDialog() = default;

int LocationDialog::run(const Location& location, const QString& currentName, Location& result, int mode,
                        QWidget* parent)
{
    LocationDialog dialog(location, currentName, mode, parent);
    const int code = dialog.exec() == QDialog::Accepted ? 1 : 0;
    // After a cancel `result` keeps what the caller had in it.
    if (code == 1)
        result = dialog.mLocation;
    return code;
}
