// The longest the GUI thread is held by one text of 10 MB from a server, on the two
// roads such a text takes to the window:
//
// - a server's message (a listing error, a refused command): decoded from the reply,
//   made a report, shown in the status strip and written to the Log panel, then laid
//   out and painted. All of it runs on the GUI thread one step after another; the
//   figure is their sum, an upper bound of the longest single block.
// - a field of a transfer record (errorMessage): the record is read on the polling
//   thread (timed apart, not a GUI block); on the GUI thread the poll is merged and its
//   row written, the row is selected and the details open, and the details' Status
//   cell is hovered. Each is a separate turn of the event loop: the figure is the
//   longest of them.
//
// Goal: 200 ms each, on a loaded 2-core machine (run it pinned: taskset -c 0,1).
//
//   bin/servertext_bench     prints "10 MB server message: X ms (goal <= 200 ms)" and
//                            "10 MB record field: X ms (goal <= 200 ms)"

#include "app/logwidget.h"
#include "app/statuswidget.h"
#include "core/metatypes.h"
#include "core/servertext.h"
#include "core/statusmessage.h"
#include "jsonreader.h"
#include "locations/locationmodel.h"
#include "transfers/details/transferdetailswidget.h"
#include "transfers/details/transferstatsmodel.h"
#include "transfers/details/transferstatsview.h"
#include "transfers/transfersmodel.h"
#include "transfers/transfersmonitor.h"
#include "transfers/transfersrequest.h"
#include "transfers/transferswidget.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHelpEvent>
#include <QTemporaryDir>
#include <QToolTip>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace {

constexpr double kGoalMs = 200.0;
constexpr std::size_t kTenMegabytes = 10u << 20;
constexpr monitor::MonitorId kServerKey = 42;

// The time `step` takes, then the time the events it posted take, in ms.
double timed(const std::function<void()>& step)
{
    QElapsedTimer timer;
    timer.start();
    step();
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

double pendingEvents()
{
    return timed([] { QCoreApplication::processEvents(); });
}

// The message road: reply text to strip and Log, laid out and painted.
double serverMessage()
{
    const std::string reply = "BIGERR " + std::string(kTenMegabytes, 'x');
    StatusWidget strip;
    strip.resize(900, 30);
    LogWidget log;
    log.resize(900, 600);
    strip.show();
    log.show();
    QCoreApplication::processEvents();
    double total = timed([&] {
        const StatusMessage report(QStringLiteral("Unable to retrieve file listing for '/in': ") + serverText(reply));
        strip.showStatusWarning(report);
        log.appendMessage(2, report);
    });
    total += pendingEvents();
    total += timed([&] {
        strip.repaint();
        log.repaint();
    });
    return total;
}

// The record road. Prints the polling thread's read of the record beside it.
double recordField()
{
    const std::string list = "[{\"transferId\": \"E1\", \"status\": \"error\", \"owner\": \"alice\", \"errorMessage\": \""
        + std::string(kTenMegabytes, 'x') + "\"}]";
    zv::JsonReader reader;
    if (!reader.parse(list) || !reader.root())
        return -1.0;
    monitor::Server server;
    server.serverId = "SCRIPTED";
    server.userName = "alice";
    server.monitorId = kServerKey;
    monitor::TransfersRef transfers;
    const double readMs = timed([&] {
        transfers = std::make_shared<std::vector<monitor::Transfer>>(TransfersRequest::readTransfers(*reader.root(), server));
    });
    std::printf("  (the record read on the polling thread: %.1f ms)\n", readMs);

    TransfersModel model;
    TransfersWidget panel;
    panel.setModel(&model);
    panel.resize(1200, 700);
    panel.show();
    QCoreApplication::processEvents();
    double longest = timed([&] { TransfersMonitor::instance()->onTransfersUpdate(kServerKey, transfers); });
    // New rows are built in turns of the event loop: each turn is one block.
    for (int turn = 0; turn < 100 && model.rowCount() == 0; ++turn)
        longest = std::max(longest, pendingEvents());
    longest = std::max(longest, timed([&] {
                           panel.selectTransfer(QStringLiteral("E1"));
                           panel.showDetails();
                       }));
    longest = std::max(longest, pendingEvents());
    auto* view = panel.detailsWidget()->findChild<TransferStatsView*>();
    if (!view)
        return -1.0;
    const QModelIndex status = view->model()->index(TransferStatsModel::StatusRow, TransferStatsModel::ValueColumn);
    longest = std::max(longest, timed([&] {
                           const QPoint at = view->visualRect(status).center();
                           QHelpEvent hover(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
                           QCoreApplication::sendEvent(view->viewport(), &hover);
                       }));
    longest = std::max(longest, pendingEvents());
    longest = std::max(longest, timed([&] { panel.repaint(); }));
    const QString shown = panel.detailsWidget()->statsModel()->value(TransferStatsModel::StatusRow);
    std::printf("  (rows: %d; the details' status: %d characters, hovered: %d characters)\n", model.rowCount(),
                static_cast<int>(shown.size()), static_cast<int>(QToolTip::text().size()));
    QToolTip::hideText();
    TransfersMonitor::instance()->removeServerTransfers(kServerKey);
    return longest;
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
    qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("servertext_bench"));
    registerMetaTypes();
    LocationModel locations;
    TransfersMonitor monitor;
    (void)argc;

    std::printf("10 MB server message: %.1f ms (goal <= %.0f ms)\n", serverMessage(), kGoalMs);
    const double record = recordField();
    std::printf("10 MB record field: %.1f ms (goal <= %.0f ms)\n", record, kGoalMs);
    return 0;
}
