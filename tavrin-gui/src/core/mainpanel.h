#pragma once

#include <QObject>

// The main window's six panels, by their place in the navigation bar's panel stack.
// Below the panels themselves, so that a panel can ask for another one to be shown;
// the navigation bar (app/) shows them.
class MainPanel final
{
    Q_GADGET

public:
    enum Panel : int {
        TransferManagerPanel = 0,
        SendReceivePanel = 1,
        LocationManagerPanel = 2,
        SharedLinksPanel = 3,
        WelcomePanel = 4,
        LogPanel = 5,
    };
    Q_ENUM(Panel)
    static constexpr int panelCount = 6;

    MainPanel() = delete;
};
