#pragma once

#include "core/statusmessage.h"

#include <QBasicTimer>
#include <QString>
#include <QSystemTrayIcon>

#include <memory>

class QWidget;
class TransfersTrayWidget;

// The client's icon in the system tray: notices appear as balloons, and a click
// fades the popup of the active transfers in or out. The icon is shown from the
// start, so that a tray that appears later (a panel started after the client) takes
// it in; until then clicks never come, and the latest notice waits for the tray.
class TrayIcon final : public QSystemTrayIcon
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TrayIcon)

public:
    static constexpr int kBalloonMs = 10000;
    // How often a waiting notice looks for a tray.
    static constexpr int kTrayPollMs = 1000;

    explicit TrayIcon(QWidget* mainWindow);
    ~TrayIcon() override;

    TransfersTrayWidget* popup() const { return mPopup.get(); }

public slots:
    void onActivated(QSystemTrayIcon::ActivationReason reason);
    void showNotification(const StatusMessage& msg);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void showBalloon(const QString& text);

    // A top-level window of its own, so no parent: owned here.
    const std::unique_ptr<TransfersTrayWidget> mPopup;
    // The latest notice given while there was no tray; only it is worth showing once
    // one appears, as a row of old balloons would hide each other.
    QString mWaitingText;
    QBasicTimer mTrayPoll;
    // A tray was found at the last poll but had not taken the icon in yet.
    bool mTrayFound = false;
};
