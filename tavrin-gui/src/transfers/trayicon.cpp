#include "trayicon.h"

#include "core/guihelpers.h"
#include "transferstraywidget.h"

#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QTimerEvent>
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
    // Shown whether or not there is a tray now: Qt embeds a shown icon in a tray that
    // appears later, but never one that was left hidden.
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
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        // A newer notice replaces one still waiting for the icon to be taken in.
        mTrayPoll.stop();
        mWaitingText.clear();
        showBalloon(msg.text());
        return;
    }
    // Qt drops a balloon that has no icon in a tray to point at.
    mWaitingText = msg.text();
    mTrayFound = false;
    if (!mTrayPoll.isActive())
        mTrayPoll.start(kTrayPollMs, Qt::CoarseTimer, this);
}

void TrayIcon::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != mTrayPoll.timerId()) {
        QSystemTrayIcon::timerEvent(event);
        return;
    }
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        mTrayFound = false;
        return;
    }
    // An embedded icon has a place on the screen. A tray found just now takes the
    // icon in as its announcement reaches the event loop: give it one more poll
    // (trays that take no embedded icon never give it a place).
    if (geometry().isEmpty() && !mTrayFound) {
        mTrayFound = true;
        return;
    }
    mTrayPoll.stop();
    const QString text = mWaitingText;
    mWaitingText.clear();
    showBalloon(text);
}

void TrayIcon::showBalloon(const QString& text)
{
    if (QSystemTrayIcon::supportsMessages())
        showMessage(QStringLiteral("Tavrin"), text, QSystemTrayIcon::Information, kBalloonMs);
}
