#pragma once

#include "core/statusmessage.h"

#include <QSystemTrayIcon>

#include <memory>

class QWidget;
class TransfersTrayWidget;

// The client's icon in the system tray: notices appear as balloons, and a click
// fades the popup of the active transfers in or out. Where the desktop has no tray
// the icon stays hidden and clicks never come; everything else works without it.
class TrayIcon final : public QSystemTrayIcon
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TrayIcon)

public:
    static constexpr int kBalloonMs = 10000;

    explicit TrayIcon(QWidget* mainWindow);
    ~TrayIcon() override;

    TransfersTrayWidget* popup() const { return mPopup.get(); }

public slots:
    void onActivated(QSystemTrayIcon::ActivationReason reason);
    void showNotification(const StatusMessage& msg);

private:
    // A top-level window of its own, so no parent: owned here.
    const std::unique_ptr<TransfersTrayWidget> mPopup;
};
