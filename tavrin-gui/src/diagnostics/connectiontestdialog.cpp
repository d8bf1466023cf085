#include "connectiontestdialog.h"

#include "core/statusrelay.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

ConnectionTestDialog::ConnectionTestDialog(QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("ConnectionTestDialog"));
    setModal(true);
    setWindowTitle(tr("Connection Test"));
    auto* layout = new QVBoxLayout(this);
    mTitle = new QLabel(this);
    mTitle->setObjectName(QStringLiteral("title"));
    mTitle->setTextFormat(Qt::RichText);
    layout->addWidget(mTitle);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    mRun = buttons->addButton(tr("Run"), QDialogButtonBox::ActionRole);
    mRun->setObjectName(QStringLiteral("run"));
    mRun->setEnabled(false);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    relayStatus(this);
}

ConnectionTestDialog::~ConnectionTestDialog() = default;

void ConnectionTestDialog::setLocation(const Location& location)
{
    mLocation = location;
    QString title = tr("Testing %1")
                        .arg(location.mName.isEmpty() ? tr("<i>unnamed location</i>") : location.mName.toHtmlEscaped());
    if (!location.mAddress.isEmpty())
        title += QStringLiteral(" (") + location.mAddress.toHtmlEscaped() + QLatin1Char(')');
    mTitle->setText(title);
    mRun->setEnabled(true);
}

QString ConnectionTestDialog::title() const
{
    return mTitle->text();
}
