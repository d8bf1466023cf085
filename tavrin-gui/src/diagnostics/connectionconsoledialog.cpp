#include "connectionconsoledialog.h"

#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QVBoxLayout>

ConnectionConsoleDialog::ConnectionConsoleDialog(const Location& location, QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags | Qt::FramelessWindowHint)
    , mLocation(location)
{
    setObjectName(QStringLiteral("ConnectionConsoleDialog"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr("Connection Console"));
    auto* layout = new QVBoxLayout(this);
    mOutput = new QPlainTextEdit(this);
    mOutput->setObjectName(QStringLiteral("output"));
    mOutput->setReadOnly(true);
    layout->addWidget(mOutput);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);

    const bool usable = !location.mName.isEmpty() && !location.mAddress.isEmpty() && location.apiControlPort != 0;
    if (!usable)
        mOutput->appendPlainText(tr("Invalid location..."));
    else
        mOutput->appendPlainText(tr("Console for %1 (%2:%3)")
                                     .arg(location.mName, location.mAddress)
                                     .arg(location.apiControlPort));
}

ConnectionConsoleDialog::~ConnectionConsoleDialog() = default;

QString ConnectionConsoleDialog::transcript() const
{
    return mOutput->toPlainText();
}
