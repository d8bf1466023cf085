// What an idle client costs: the application with two monitored servers (real server
// programs on 127.0.0.1) holding 13 finished transfers between them, the transfer
// manager panel on screen with the details of one of them open, and nothing changing.
// The client's CPU time (every thread of this process; the servers are processes of
// their own) over a stretch of wall-clock time, as a percentage of one core.
// Goal: at most 0.3 %.
//
// Run from the build tree in the test environment (a throw-away HOME, offscreen Qt):
//   TAVRIN_BUILD_DIR=build/release scripts/testenv build/release/bin/idle_bench [seconds]
// (60 seconds unless given).

#include "applicationmain.h"
#include "transfers/details/eventlogmodel.h"
#include "transfers/details/transferdetailswidget.h"
#include "transfers/transfersmodel.h"
#include "transfers/transfersmonitor.h"
#include "transfers/transferswidget.h"
#include "transferservers.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QtTest>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr double kGoalPercent = 0.3;
constexpr int kFirstServerTransfers = 7;
constexpr int kSecondServerTransfers = 6;
constexpr int kWaitMs = 60000;
// Lets the start-up work (first polls, the details' requests, layouts) end first.
constexpr int kSettleMs = 5000;
int gSeconds = 60;

double processCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

} // namespace

class IdleBench final : public QObject
{
    Q_OBJECT

private slots:
    void idleClient()
    {
        monitortest::TransferServers first;
        monitortest::TransferServers second;
        QVERIFY(first.start() && second.start());
        const Location firstLocation = first.senderLocation(QStringLiteral("first"));
        const Location secondLocation = second.senderLocation(QStringLiteral("second"));
        LocationModel::instance()->addLocation(firstLocation);
        LocationModel::instance()->addLocation(secondLocation);

        TransfersModel model;
        TransfersWidget panel;
        panel.setModel(&model);
        panel.resize(1400, 800);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        TransfersMonitor* monitor = TransfersMonitor::instance();
        QVERIFY(monitor->startMonitoring(firstLocation.id, TransfersMonitor::NormalUser));
        QVERIFY(monitor->startMonitoring(secondLocation.id, TransfersMonitor::NormalUser));

        // Each server numbers its transfers from one: the second one's first are
        // deleted, so that no id is held by both.
        std::vector<std::string> ids;
        for (int i = 0; i < kFirstServerTransfers; ++i) {
            const std::string id = second.startQuickTransfer("skipped-" + std::to_string(i) + ".bin");
            QTRY_COMPARE_WITH_TIMEOUT(second.serverStatus(id), std::string("complete"), kWaitMs);
            QVERIFY(second.senderApi().deleteTransfer(id));
        }
        for (int i = 0; i < kFirstServerTransfers + kSecondServerTransfers; ++i) {
            monitortest::TransferServers& servers = i < kFirstServerTransfers ? first : second;
            ids.push_back(servers.startQuickTransfer("idle-" + std::to_string(i) + ".bin"));
            QVERIFY(!ids.back().empty());
        }
        for (const std::string& id : ids) {
            QTRY_COMPARE_WITH_TIMEOUT(monitor->transfer(id).status, monitor::Status::Complete, kWaitMs);
            QTRY_VERIFY_WITH_TIMEOUT(panel.rowIndex(id).isValid(), kWaitMs);
        }
        panel.selectTransfer(QString::fromStdString(ids.front()));
        panel.showDetails();
        QVERIFY(panel.detailsVisible());
        QTRY_VERIFY_WITH_TIMEOUT(panel.detailsWidget()->eventLogModel()->rowCount() >= 2, kWaitMs);
        QTest::qWait(kSettleMs);

        QElapsedTimer wall;
        wall.start();
        const double cpuBefore = processCpuSeconds();
        // A plain event loop: QTest::qWait wakes up every few milliseconds itself.
        QEventLoop idle;
        QTimer::singleShot(gSeconds * 1000, &idle, &QEventLoop::quit);
        idle.exec();
        const double cpu = processCpuSeconds() - cpuBefore;
        const double percent = 100.0 * cpu / (static_cast<double>(wall.elapsed()) / 1000.0);
        std::printf("idle client, 2 monitored servers, %zu finished transfers, details open: %.2f %% of a core "
                    "(goal <= %.1f %%)\n",
                    ids.size(), percent, kGoalPercent);
        std::fflush(stdout);
        QCOMPARE(model.rowCount(), static_cast<int>(ids.size()));
        monitor->stopMonitoring(firstLocation.id);
        monitor->stopMonitoring(secondLocation.id);
    }
};

int main(int argc, char** argv)
{
    if (argc > 1 && std::atoi(argv[argc - 1]) > 0)
        gSeconds = std::atoi(argv[--argc]);
    // Only this program's own output: QtTest's lines go.
    char silent[] = "-silent";
    std::vector<char*> args(argv, argv + argc);
    args.push_back(silent);
    return runWithApplication<IdleBench>(static_cast<int>(args.size()), args.data());
}

#include "idle_bench.moc"
