#pragma once

#include "api.h"

#include <QObject>
#include <QString>

#include <functional>

// A blocking exchange with a server that the GUI thread waits for (the file browser's
// listings and commands, a panel's question about what its server supports). It runs
// on a helper thread while the GUI thread keeps the window painted in a local event
// loop; meanwhile user input to the client is held back, except to widgets marked as
// busy controls (the panels' Cancel buttons). Exchanges run one at a time: one that a
// timer or a queued signal starts while another runs waits its turn, so no connection
// is ever used by two threads. An exchange still running after kBusyDelayMs is
// announced to its caller, which shows its busy state; `cancel` interrupts the
// connection, and the exchange then fails with cancelledText().
//
// Exchanges without a QApplication and on any other thread than the GUI thread run in
// place. The Local location's panels browse over connections of their own, never
// over the Local server's session: a cancelled exchange cuts its connection.
class ServerExchange final
{
public:
    static constexpr int kBusyDelayMs = 400;
    // The dynamic property that lets a widget and its children take input meanwhile.
    static constexpr const char* kBusyControlProperty = "busyControl";

    // Told true once the exchange has run for kBusyDelayMs, and false when it ended
    // (only after a true).
    using BusyReport = std::function<void(bool busy)>;

    // Runs `exchange`, which talks over `api`. Whatever it throws (APIError for a
    // broken or interrupted connection) is thrown here, on the calling thread; a
    // cancelled exchange throws APIError with cancelledText().
    static void run(const SharedApi& api, const std::function<void()>& exchange, const BusyReport& busy = {});

    // Whether an exchange runs now.
    static bool running();
    // Whether user input (and a close of a window) is held back now: while an exchange
    // runs, and also in the end of one, after `running` has turned false, while the
    // input given meanwhile is handled.
    static bool holdingInput();
    // Whether `cancel` would act on the exchange that runs now (not cancelled yet).
    static bool cancellable();
    // Interrupts the running exchange. Also done when the application quits while one
    // runs, so that the quit does not wait for the server.
    static void cancel();
    // As cancel, for a quit of the application: until quitDeclined, a panel whose
    // exchange that gives up does not connect again (a connection started now would
    // hold the end of the process until it is made), but leaves that to `resume`, run
    // only when the quit is declined.
    static void cancelForQuit();
    static bool quitting();
    static void whenQuitDeclined(QObject* context, const std::function<void()>& resume);
    // The quit did not happen (the exit confirmation was refused): what waited for it
    // runs now.
    static void quitDeclined();
    static QString cancelledText();

    ServerExchange() = delete;
};
