#include "trayicon.h"

#include <QIcon>
#include <QWidget>

namespace {

constexpr int kBalloonMs = 10000;

} // namespace

TrayIcon::TrayIcon(QWidget* mainWindow)
    : QSystemTrayIcon(mainWindow)
{
    QIcon icon;
    icon.addFile(QStringLiteral(":/application/logo-tray.svg"), QSize(32, 32));
    setIcon(icon);
    if (QSystemTrayIcon::isSystemTrayAvailable())
        show();
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::showNotification(const StatusMessage& msg)
{
    if (!isVisible() || !QSystemTrayIcon::supportsMessages())
        return;
    showMessage(QStringLiteral("Tavrin"), msg.text(), QSystemTrayIcon::Information, kBalloonMs);
}
