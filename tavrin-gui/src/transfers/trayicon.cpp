#include "trayicon.h"

#include "core/guihelpers.h"
#include "transferstraywidget.h"

#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QWidget>

namespace {

constexpr int kScreenMarginX = 0;
constexpr int kScreenMarginY = 2;

} // namespace

TrayIcon::TrayIcon(QWidget* mainWindow)
    : QSystemTrayIcon(mainWindow)
    , mPopup(std::make_unique<TransfersTrayWidget>())
{
    QIcon icon;
    icon.addFile(QStringLiteral(":/application/logo-tray.svg"), QSize(32, 32));
    setIcon(icon);
    connect(this, &QSystemTrayIcon::activated, this, &TrayIcon::onActivated);
    if (QSystemTrayIcon::isSystemTrayAvailable())
        show();
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::onActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (!QSystemTrayIcon::isSystemTrayAvailable() || reason != QSystemTrayIcon::Trigger)
        return;
    if (mPopup->isVisible()) {
        mPopup->fadeOut();
        return;
    }
    mPopup->refilter();
    mPopup->fitHeight();
    const QRect iconArea = geometry();
    mPopup->move(iconArea.topLeft());
    activateLayouts(mPopup.get());
    QScreen* screen = QGuiApplication::screenAt(iconArea.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen)
        keepInside(mPopup.get(), screen->availableGeometry(), kScreenMarginX, kScreenMarginY);
    mPopup->show();
}

void TrayIcon::showNotification(const StatusMessage& msg)
{
    if (!isVisible() || !QSystemTrayIcon::supportsMessages())
        return;
    showMessage(QStringLiteral("Tavrin"), msg.text(), QSystemTrayIcon::Information, kBalloonMs);
}
