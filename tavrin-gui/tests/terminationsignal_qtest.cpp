// A termination signal ends the client whenever it comes: while a server exchange runs,
// just as its helper thread ends, and in the end of the exchange, where user input is
// still held back. The signal's close of the windows must then wait for the hold rather
// than be refused and lost.
#include "api.h"
#include "app/startup.h"
#include "sendreceive/serverexchange.h"

#include <QApplication>
#include <QSemaphore>
#include <QTimer>
#include <QWidget>
#include <QtTest>

#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include <unistd.h>

namespace {

// Far beyond the end of a healthy run (well under a second, also in a sanitizer
// build on a loaded machine); a lost signal never ends it.
constexpr int kEndMs = 30000;

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void sendTermination()
{
    ::kill(::getpid(), SIGTERM);
}

// One moment of the signal, seen from the exchange's helper thread.
struct Moment
{
    const char* name;
    // How long the GUI thread is kept busy once the exchange's last step began (0:
    // not at all). Kept busy past the helper thread's end, it finds the signal and the
    // end of the exchange waiting together, and handles the end first.
    int guiBusyMs;
    // When the signal comes: that many ms before the exchange's helper thread ends, or,
    // when negative, that many ms after it (sent by a thread of its own).
    int signalBeforeEndMs;
};

} // namespace

class TerminationSignalTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { catchTerminationSignals(); }

    void cleanup()
    {
        // What the quit left (a quit was asked for and happened): the next run starts
        // afresh.
        ServerExchange::quitDeclined();
    }

    void endsTheRunAtAnyMomentOfAnExchange_data()
    {
        QTest::addColumn<int>("guiBusyMs");
        QTest::addColumn<int>("signalBeforeEndMs");
        const Moment moments[] = {
            {"while it runs", 0, 200},
            {"just before its end", 0, 2},
            {"at its end", 0, 0},
            {"just after its end", 0, -1},
            {"a while after its end", 0, -20},
            {"in its end, signal first", 300, 20},
            {"in its end, together", 300, 0},
            {"in its end, signal last", 300, -5},
        };
        for (const Moment& moment : moments)
            QTest::newRow(moment.name) << moment.guiBusyMs << moment.signalBeforeEndMs;
    }

    void endsTheRunAtAnyMomentOfAnExchange()
    {
        QFETCH(int, guiBusyMs);
        QFETCH(int, signalBeforeEndMs);
        // The moments race with the scheduler: each one many times.
        for (int run = 0; run < 12; ++run) {
            bool ended = false;
            runOnce(guiBusyMs, signalBeforeEndMs, &ended);
            QVERIFY2(ended, qPrintable(QStringLiteral("run %1: the signal was lost").arg(run)));
        }
    }

private:
    // A window and an event loop as the client has them; one exchange runs, the signal
    // comes at the moment asked for, and the loop must end with the window closed.
    void runOnce(int guiBusyMs, int signalBeforeEndMs, bool* ended)
    {
        auto window = std::make_unique<QWidget>();
        window->show();
        closeWindowsOnTerminationSignals(window.get());
        const auto api = std::make_shared<zv::tavrin::API>();
        QObject busyTarget;
        QSemaphore busy;
        std::thread lateSignal;
        bool watchdogFired = false;
        QTimer watchdog;
        watchdog.setSingleShot(true);
        connect(&watchdog, &QTimer::timeout, this, [&] {
            watchdogFired = true;
            QCoreApplication::quit();
        });

        const auto lastStep = [&] {
            if (guiBusyMs > 0) {
                QMetaObject::invokeMethod(
                    &busyTarget,
                    [&busy, guiBusyMs] {
                        busy.release();
                        sleepMs(guiBusyMs);
                    },
                    Qt::QueuedConnection);
                busy.acquire();
            }
            if (signalBeforeEndMs >= 0) {
                sendTermination();
                sleepMs(signalBeforeEndMs);
            } else {
                lateSignal = std::thread([signalBeforeEndMs] {
                    sleepMs(-signalBeforeEndMs);
                    sendTermination();
                });
            }
        };
        QTimer::singleShot(0, this, [&] {
            try {
                ServerExchange::run(api, lastStep);
            } catch (const zv::tavrin::APIError&) {
                // Cancelled by the quit: as the client's own exchanges are.
            }
        });
        watchdog.start(kEndMs);
        QApplication::exec();
        watchdog.stop();
        if (lateSignal.joinable())
            lateSignal.join();
        *ended = !watchdogFired && !window->isVisible();
    }
};

QTEST_MAIN(TerminationSignalTest)
#include "terminationsignal_qtest.moc"
