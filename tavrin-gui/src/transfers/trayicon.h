#pragma once

#include "core/statusmessage.h"

#include <QSystemTrayIcon>

class QWidget;

// The client's icon in the system tray, which shows notices as balloons. Where the
// desktop has no tray the icon stays hidden and notices reach the log panel only.
class TrayIcon final : public QSystemTrayIcon
{
    Q_OBJECT

public:
    explicit TrayIcon(QWidget* mainWindow);
    ~TrayIcon() override;

public slots:
    void showNotification(const StatusMessage& msg);
};
