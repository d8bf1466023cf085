// The shared table of transfers and its proxies: rows written from the monitor (added
// in one batch, updated in place, removed), what each cell holds and shows, and the
// filters of the transfer manager (own transfers) and the tray (active transfers).
// Also what reads the table without a server: the summary bar's counts and the tray
// popup's height.
#include "core/globaltexts.h"
#include "core/location.h"
#include "core/monitor.h"
#include "locations/locationmodel.h"
#include "sendrate.h"
#include "showntext.h"
#include "transfers/transferitem.h"
#include "transfers/transfersmodel.h"
#include "transfers/transfersmonitor.h"
#include "transfers/transfersproxymodel.h"
#include "transfers/transferssummarywidget.h"
#include "transfers/transferstraywidget.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QSignalSpy>
#include <QTimer>
#include <QTreeView>
#include <QStringListModel>
#include <QtTest>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// Each record made by transfer() carries this id, and poll() reports under the same one. All polls
// therefore speak for a single server, and a transfer left out of the next poll counts as gone.
constexpr monitor::MonitorId kServer = 5;
// A time in microseconds, like the offsets the tests add to it: + 1000000 is one second later.
constexpr uint64_t kRequested = 1700000000000000;
// How long an event posted as thousands of rows go may wait: wide, for a sanitizer
// build on a loaded machine; the broken removal took minutes.
constexpr qint64 kServedWithinMs = 5000;

// Builds a record that is consistent in itself. Two blocks of 1024 make up 2048 bytes, so a
// complete transfer has 2 acknowledged and is at 100%, and one in any other status has 1 and is at
// 50%. With the default owner it belongs to the polling user; another owner makes it someone
// else's.
monitor::Transfer transfer(const std::string& id, monitor::Status status, uint64_t requestTime,
                           const std::string& owner = "alice")
{
    monitor::Transfer t;
    t.id = id;
    t.owner = owner;
    t.status = status;
    t.requestTime = requestTime;
    // An unset time is passed on as it is: with a second added it would no longer equal the unset
    // mark.
    t.startTime = requestTime == monitor::kUnsetTime ? requestTime : requestTime + 1000000;
    // A fixed snapshot keeps the elapsed times independent of the clock. A transfer requested at
    // +5 s starts at +6 s, and the snapshot at +10 s makes that 4000 ms.
    t.snapshotTime = kRequested + 10000000;
    t.totalBytes = 2048;
    t.blockSize = 1024;
    t.blocksAcked = status == monitor::Status::Complete ? 2 : 1;
    t.transferThroughputRate = 800.0;
    t.priority = 100;
    t.server.host = "sender.example";
    t.server.userName = "alice";
    t.server.monitorId = kServer;
    t.destination.destinationAddress = "receiver.example";
    t.destination.destinationIP = "10.1.2.3";
    // Comes last because the metrics are worked out from the fields above. A test that changes
    // such a field later and checks a derived value has to compute them again.
    t.metrics = monitor::transferMetrics(t);
    return t;
}

// Finds the row by transfer id, so a check does not depend on row order. The default role gives
// the stored value rather than the shown text. An id without a row gives an invalid QVariant,
// which converts to 0 or an empty string, so comparing with those does not prove that the row
// exists.
QVariant cell(const TransfersModel& model, const std::string& id, int column, int role = TransfersModel::SortRole)
{
    const QPersistentModelIndex row = model.rowIndex(id);
    return model.index(row.row(), column).data(role);
}

// Reads the ids through the general model interface, so the same helper shows the table's own
// order and the order and filtering of a proxy. The button column carries the transfer id under
// the sort role.
QStringList idsInOrder(const QAbstractItemModel& model)
{
    QStringList ids;
    for (int row = 0; row < model.rowCount(); ++row)
        ids << model.index(row, TransfersModel::Column_Button).data(TransfersModel::SortRole).toString();
    return ids;
}

// The manager's proxy (sorted by start, the latest first) and the tray's (active
// transfers only) on `model`.
struct PanelAndTray final
{
    // The tray gets no sort order here; a test that checks the order of its rows sorts it first.
    explicit PanelAndTray(TransfersModel& model)
    {
        panel.setSourceModel(&model);
        panel.sort(TransfersModel::Column_Start, Qt::DescendingOrder);
        tray.setSourceModel(&model);
        tray.setActiveOnly(true);
    }

    TransfersProxyModel panel;
    TransfersProxyModel tray;
};

} // namespace

// Qt Test runs init() and cleanup() around each test function and each data row, so a test starts
// with an empty monitor and an empty table. Most tests feed both through poll() and then read the
// table, a proxy or a widget directly.
class TransfersModelTest final : public QObject
{
    Q_OBJECT

private:
    // Plays one answer of the server: the monitor takes the complete list, then the table is
    // brought in line with it. Both steps run within the call, so signal spies can be read right
    // after it. The list is taken by value, so a caller can change its own copy and poll again. A
    // very long list may need further refreshes, as rowsPending() tells.
    void poll(std::vector<monitor::Transfer> transfers)
    {
        mMonitor->onTransfersUpdate(kServer, std::make_shared<std::vector<monitor::Transfer>>(std::move(transfers)));
        mModel->refresh(*mMonitor);
    }

    std::unique_ptr<LocationModel> mLocations;
    std::unique_ptr<TransfersMonitor> mMonitor;
    std::unique_ptr<TransfersModel> mModel;

private slots:
    // The location model is created once and shared by all tests, while the monitor and the table
    // are made anew for each.
    void initTestCase() { mLocations = std::make_unique<LocationModel>(); }

    void init()
    {
        mMonitor = std::make_unique<TransfersMonitor>();
        mModel = std::make_unique<TransfersModel>();
    }

    // Also runs after a failed check, which returns from the test early. The table goes before the
    // monitor it was filled from, the reverse of their creation.
    void cleanup()
    {
        mModel.reset();
        mMonitor.reset();
    }

    void headers()
    {
        QCOMPARE(mModel->columnCount(), int(TransfersModel::Column_MAX));
        // The literal numbers pin the enumerators: a column added or a role moved shows up here
        // even where the code uses names throughout. 257 is Qt::UserRole + 1.
        QCOMPARE(mModel->columnCount(), 13);
        QCOMPARE(mModel->sortRole(), 257);
        // Listed by column number, so the order of the columns is checked along with the titles.
        // The button column has no title.
        const QStringList titles{QString(), "Status", "Owner", "Origin", "Destination", "Progress", "%",
                                 "Size", "Rate", "Priority", "Elapsed", "ETA", "Start"};
        for (int column = 0; column < titles.size(); ++column) {
            QCOMPARE(mModel->headerData(column, Qt::Horizontal).toString(), titles[column]);
            if (column > 0) {
                const Qt::Alignment expected = column == TransfersModel::Column_Progress
                                                       || column == TransfersModel::Column_Percent
                                                   ? Qt::AlignCenter
                                                   : Qt::AlignLeft;
                QCOMPARE(mModel->headerData(column, Qt::Horizontal, Qt::TextAlignmentRole).toInt(), int(expected));
            }
        }
    }

    // New rows arrive as one insertion at the end, the latest request last (an unset
    // time counts as the latest), each cell with its value and its text; a view that
    // sorts by no column, or by the button column, shows the latest first.
    void newRowsComeInOneBatchNewestOnTop()
    {
        // Recorded before the poll, so that the row's first writing already finds the Local
        // location as the origin. The other transfers have no such entry, and "old" shows its
        // server's host instead.
        mMonitor->addHistory("local", Location::localId(), QUuid());
        // The spies have to be in place before the poll, since the signals are emitted inside it.
        QSignalSpy inserted(mModel.get(), &QAbstractItemModel::rowsInserted);
        QSignalSpy refreshed(mModel.get(), &TransfersModel::refreshed);
        // Given in an order that differs from the expected one, so the rows must have been sorted
        // by request time: "failed" is 1 microsecond before "old", "local" 5 seconds after it, and
        // "unset" has no time.
        poll({transfer("old", monitor::Status::Complete, kRequested),
              transfer("local", monitor::Status::Sending, kRequested + 5000000, "bob"),
              transfer("unset", monitor::Status::Pending, monitor::kUnsetTime),
              transfer("failed", monitor::Status::Error, kRequested - 1)});

        QCOMPARE(inserted.count(), 1);
        // Arguments 1 and 2 of rowsInserted are the first and last new row: 0 to 3 covers all four
        // transfers in one signal.
        QCOMPARE(inserted.at(0).at(1).toInt(), 0);
        QCOMPARE(inserted.at(0).at(2).toInt(), 3);
        QCOMPARE(refreshed.count(), 1);
        QCOMPARE(idsInOrder(*mModel), (QStringList{"failed", "old", "local", "unset"}));
        TransfersProxyModel view;
        view.setSourceModel(mModel.get());
        // With Qt's own proxy, column -1 means the source order; here the same call is expected to
        // turn the rows round.
        view.sort(-1);
        QCOMPARE(idsInOrder(view), (QStringList{"unset", "local", "old", "failed"}));
        // Ascending by the button column gives the table's own order, the oldest request first. It
        // is not an order by id, which would put "local" before "old".
        view.sort(TransfersModel::Column_Button, Qt::AscendingOrder);
        QCOMPARE(idsInOrder(view), (QStringList{"failed", "old", "local", "unset"}));

        const TransfersModel& m = *mModel;
        QCOMPARE(cell(m, "local", TransfersModel::Column_Status).toString(), QStringLiteral("in progress"));
        // The status role holds the number of the status, here that of Sending, so code can test
        // it without reading the shown text.
        QCOMPARE(cell(m, "local", TransfersModel::Column_Status, TransfersModel::StatusRole).toInt(), 2);
        QCOMPARE(cell(m, "local", TransfersModel::Column_Owner).toString(), QStringLiteral("bob"));
        // The owner cell also carries the user the server was polled as, taken from the record's
        // server part. Here bob owns the transfer and alice polls.
        QCOMPARE(cell(m, "local", TransfersModel::Column_Owner, TransfersModel::PollingUserRole).toString(),
                 QStringLiteral("alice"));
        QCOMPARE(cell(m, "local", TransfersModel::Column_Origin).toString(), QStringLiteral("Local (localhost)"));
        QCOMPARE(cell(m, "old", TransfersModel::Column_Origin).toString(), QStringLiteral("sender.example"));
        QCOMPARE(cell(m, "old", TransfersModel::Column_Destination).toString(),
                 QStringLiteral("receiver.example (10.1.2.3)"));
        // Progress is held as a fraction from 0 to 1, while the percent column holds the same
        // value times 100.
        QCOMPARE(cell(m, "local", TransfersModel::Column_Progress).toDouble(), 0.5);
        QCOMPARE(shownText(cell(m, "local", TransfersModel::Column_Progress, Qt::ToolTipRole).toString()),
                 QStringLiteral("50%; owner:bob; destination: receiver.example (10.1.2.3)"));
        QCOMPARE(cell(m, "local", TransfersModel::Column_Percent, Qt::DisplayRole).toString(), QStringLiteral("50.0"));
        QCOMPARE(cell(m, "old", TransfersModel::Column_Percent, Qt::DisplayRole).toString(), QStringLiteral("100.0"));
        QCOMPARE(cell(m, "local", TransfersModel::Column_Size, Qt::DisplayRole).toString(), formatByteSize(2048, 1));
        QCOMPARE(cell(m, "local", TransfersModel::Column_Rate).toDouble(), 800.0);
        QCOMPARE(cell(m, "local", TransfersModel::Column_Rate, Qt::DisplayRole).toString(),
                 zv::tavrin::formatSendRate(800.0, 1));
        QCOMPARE(cell(m, "local", TransfersModel::Column_Priority, Qt::DisplayRole).toInt(), 100);
        // Started at +6 s and seen at +10 s: 4000 ms.
        QCOMPARE(cell(m, "local", TransfersModel::Column_Elapsed, Qt::DisplayRole).toString(),
                 formatDuration(4000, 0, QString()));
        // A failed transfer has no time left to estimate and shows a dash, while a completed one
        // holds a real 0.
        QCOMPARE(cell(m, "failed", TransfersModel::Column_ETA, Qt::DisplayRole).toString(), QStringLiteral("-"));
        QCOMPARE(cell(m, "old", TransfersModel::Column_ETA).toLongLong(), 0);
        QCOMPARE(cell(m, "old", TransfersModel::Column_Start).toDateTime(), monitor::dateTimeFromUsec(kRequested));
        // An unset start time becomes an invalid date, not a date near the epoch.
        QVERIFY(!cell(m, "unset", TransfersModel::Column_Start).toDateTime().isValid());
        QCOMPARE(mModel->item(0, TransfersModel::Column_Status)->type(), int(TransferItem::kType));
        QCOMPARE(mModel->item(0, TransfersModel::Column_Percent)->textAlignment(), Qt::AlignRight | Qt::AlignVCenter);
    }

    // Only the cells that change are written, announced once for the changed row; the
    // row keeps its place, so selections and persistent indexes survive a refresh.
    void changedRowsAreUpdatedInPlace()
    {
        std::vector<monitor::Transfer> transfers{transfer("a", monitor::Status::Sending, kRequested),
                                                 transfer("b", monitor::Status::Sending, kRequested + 1),
                                                 transfer("c", monitor::Status::Sending, kRequested + 2)};
        poll(transfers);
        // A persistent index follows its row when rows move and turns invalid when the row is
        // removed. If it still has the old row number after the poll, the row was neither moved
        // nor replaced.
        const QPersistentModelIndex b = mModel->rowIndex(std::string("b"));
        const int row = b.row();
        // 1024 bytes left at 800 kbit/s take about 10 ms, for which the cell holds 0.
        QCOMPARE(cell(*mModel, "b", TransfersModel::Column_ETA).toLongLong(), 0);

        // Attached after the first poll, so that the insertion of the three rows is not counted.
        QSignalSpy inserted(mModel.get(), &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(mModel.get(), &QAbstractItemModel::rowsRemoved);
        QSignalSpy changed(mModel.get(), &QAbstractItemModel::dataChanged);
        QSignalSpy refreshed(mModel.get(), &TransfersModel::refreshed);
        transfers[1].status = monitor::Status::Suspended;
        transfers[1].blocksAcked = 2;
        transfers[1].totalBytes = 4096;
        transfers[1].priority = 7;
        transfers[1].transferThroughputRate = 8.0;
        // The record carries its metrics with it, so they must follow the changed fields. Progress
        // stays at one half, 2048 of 4096 bytes after 1024 of 2048, while the time left grows with
        // the lower rate.
        transfers[1].metrics = monitor::transferMetrics(transfers[1]);
        poll(transfers);

        QCOMPARE(inserted.count(), 0);
        QCOMPARE(removed.count(), 0);
        QCOMPARE(refreshed.count(), 1);
        // One signal spans the row from the first changed column to the last. Cells in between
        // that kept their value, such as the owner, fall within the span too.
        QCOMPARE(changed.count(), 1);
        const auto topLeft = changed.at(0).at(0).value<QModelIndex>();
        const auto bottomRight = changed.at(0).at(1).value<QModelIndex>();
        QCOMPARE(topLeft.row(), row);
        QCOMPARE(bottomRight.row(), row);
        QCOMPARE(topLeft.column(), int(TransfersModel::Column_Status));
        QCOMPARE(bottomRight.column(), int(TransfersModel::Column_ETA));
        QCOMPARE(b.row(), row);
        QCOMPARE(cell(*mModel, "b", TransfersModel::Column_Status).toString(), QStringLiteral("suspended"));
        // The progress cell carries the status number as well; 4 is Suspended.
        QCOMPARE(cell(*mModel, "b", TransfersModel::Column_Progress, TransfersModel::StatusRole).toInt(), 4);
        QCOMPARE(cell(*mModel, "b", TransfersModel::Column_Percent).toDouble(), 50.0);
        QCOMPARE(cell(*mModel, "b", TransfersModel::Column_Priority).toInt(), 7);
        // 2048 bytes left at 8 kbit/s: two seconds.
        QCOMPARE(cell(*mModel, "b", TransfersModel::Column_Rate).toDouble(), 8.0);
        QCOMPARE(cell(*mModel, "b", TransfersModel::Column_ETA).toLongLong(), 2000);
        QCOMPARE(cell(*mModel, "b", TransfersModel::Column_ETA, Qt::DisplayRole).toString(),
                 formatDuration(2000, 0, QString()));
        // The size stays as first written.
        QCOMPARE(cell(*mModel, "b", TransfersModel::Column_Size).toULongLong(), 2048ull);

        // Nothing shown changed: no signal at all, not even the refresh's own (the
        // counts and filters over the rows stay as they are).
        changed.clear();
        refreshed.clear();
        poll(transfers);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(refreshed.count(), 0);
    }

    // Removal is by absence: what the next list leaves out loses its row. "b" and "c" are rows 1
    // and 2, and once they go "d" moves from row 3 to row 1, so the lookup by id has to follow the
    // shift.
    void goneTransfersLoseTheirRows()
    {
        poll({transfer("a", monitor::Status::Sending, kRequested), transfer("b", monitor::Status::Complete, kRequested + 1),
              transfer("c", monitor::Status::Error, kRequested + 2), transfer("d", monitor::Status::Sending, kRequested + 3)});
        QSignalSpy removed(mModel.get(), &QAbstractItemModel::rowsRemoved);
        poll({transfer("a", monitor::Status::Sending, kRequested), transfer("d", monitor::Status::Sending, kRequested + 3)});
        // Adjacent rows go in one removal.
        QCOMPARE(removed.count(), 1);
        QCOMPARE(idsInOrder(*mModel), (QStringList{"a", "d"}));
        QVERIFY(!mModel->rowIndex(std::string("b")).isValid());
        QCOMPARE(mModel->rowIndex(QStringLiteral("d")).row(), 1);

        // An empty list is a valid answer, meaning that the server has no transfers left, and it
        // empties the table.
        poll({});
        QCOMPARE(mModel->rowCount(), 0);
    }

    // Polls in which transfers come, go and change at once, which reorders the
    // monitor's table between refreshes and the list between merges: the monitor
    // holds each transfer's latest record and every row keeps showing its own.
    void rowsFollowTheirTransfersWhileOthersComeAndGo()
    {
        using S = monitor::Status;
        // The second poll drops "b"; the third puts "f" and "g" among the rest and drops "c"; the
        // fourth drops "d" and "e", brings "b" back and changes the order; the last changes
        // statuses alone.
        const std::vector<std::vector<std::pair<std::string, S>>> polls = {
            {{"a", S::Sending}, {"b", S::Sending}, {"c", S::Complete}, {"d", S::Pending}, {"e", S::Error}},
            {{"a", S::Suspended}, {"c", S::Complete}, {"d", S::Sending}, {"e", S::Error}},
            {{"f", S::Pending}, {"a", S::Suspended}, {"g", S::Sending}, {"d", S::Complete}, {"e", S::Error}},
            {{"g", S::Stalled}, {"f", S::Sending}, {"a", S::Resuming}, {"b", S::Pending}},
            {{"g", S::Stalled}, {"f", S::Complete}, {"a", S::Resuming}, {"b", S::Sending}},
        };
        for (std::size_t round = 0; round < polls.size(); ++round) {
            std::vector<monitor::Transfer> transfers;
            // The first letter of the id sets the request time, 97 microseconds after the base for
            // "a". Each transfer thus has a time of its own and keeps it from poll to poll, even
            // when it goes and returns.
            for (const auto& [id, status] : polls[round])
                transfers.push_back(transfer(id, status, kRequested + static_cast<uint64_t>(id[0])));
            poll(transfers);
            // The equal sizes show that gone transfers were dropped from both the monitor and the
            // table; the loop below looks at listed transfers alone.
            QCOMPARE(mMonitor->transferTable().size(), transfers.size());
            QCOMPARE(mModel->rowCount(), int(transfers.size()));
            for (const monitor::Transfer& t : transfers) {
                // Names the poll and the transfer in a failure message, which the line number of a
                // check inside the loops cannot tell.
                const QString where = QStringLiteral("poll %1, transfer %2").arg(round).arg(QString::fromStdString(t.id));
                // The monitor's record is checked before the row, so a failure tells which of the
                // two lost track.
                QVERIFY2(mMonitor->transfer(t.id).status == t.status, qPrintable(where));
                const QPersistentModelIndex row = mModel->rowIndex(t.id);
                QVERIFY2(row.isValid(), qPrintable(where));
                // The row found for an id must hold that same id; a lookup left stale after a
                // removal would lead to another transfer's row.
                QVERIFY2(row.data(TransfersModel::SortRole).toString() == QString::fromStdString(t.id), qPrintable(where));
                QVERIFY2(cell(*mModel, t.id, TransfersModel::Column_Status, TransfersModel::StatusRole).toInt()
                             == static_cast<int>(t.status),
                         qPrintable(where));
                QVERIFY2(cell(*mModel, t.id, TransfersModel::Column_Percent).toDouble() == t.metrics.progress * 100.0,
                         qPrintable(where));
            }
        }
    }

    void theButtonColumnDoesNotSort()
    {
        // The ids are chosen so that sorting by them in descending order would put "small" first;
        // an unchanged order therefore shows that the button column was left out of sorting.
        auto big = transfer("big", monitor::Status::Sending, kRequested);
        big.totalBytes = 1 << 20;
        poll({big, transfer("small", monitor::Status::Sending, kRequested + 1)});
        QCOMPARE(idsInOrder(*mModel), (QStringList{"big", "small"}));
        mModel->sort(TransfersModel::Column_Button, Qt::DescendingOrder);
        QCOMPARE(idsInOrder(*mModel), (QStringList{"big", "small"}));
        // A real column does reorder the table: 2048 bytes come before 1 MiB.
        mModel->sort(TransfersModel::Column_Size, Qt::AscendingOrder);
        QCOMPARE(idsInOrder(*mModel), (QStringList{"small", "big"}));
    }

    // A server that stops listing its 10,000 transfers, twice (as one that alternates
    // does): with two views shown on sorted proxies, every row goes, the views hold
    // none, and an event posted as the poll came is served within seconds (rows
    // inserted above others made their removal take minutes). A transfer listed
    // afterwards shows with a row of its own.
    void tenThousandRowsGoAtOnce()
    {
        // Declared before the views, so that the views are destroyed first and do not outlive the
        // models they show.
        PanelAndTray proxies(*mModel);
        TransfersProxyModel& panel = proxies.panel;
        TransfersProxyModel& tray = proxies.tray;
        QTreeView panelView;
        QTreeView trayView;
        for (QTreeView* view : {&panelView, &trayView}) {
            // Spares a view from measuring each of the 10,000 rows.
            view->setUniformRowHeights(true);
            view->resize(800, 400);
            view->show();
        }
        panelView.setModel(&panel);
        trayView.setModel(&tray);
        QVERIFY(QTest::qWaitForWindowExposed(&panelView));

        constexpr int kMany = 10000;
        std::vector<monitor::Transfer> many;
        many.reserve(kMany);
        for (int i = 0; i < kMany; ++i) {
            // Half of the transfers are active, which gives the tray 5,000 rows. All belong to the
            // polling user, so the panel shows the full 10,000.
            const auto status = i % 2 ? monitor::Status::Complete : monitor::Status::Sending;
            many.push_back(transfer("t" + std::to_string(i), status, kRequested + static_cast<uint64_t>(i)));
        }
        for (int round = 0; round < 2; ++round) {
            poll(many);
            // One refresh may leave part of a long list for later; the loop repeats it until no
            // rows are pending, as the counts below need the full table.
            while (mModel->rowsPending())
                mModel->refresh(*mMonitor);
            QCOMPARE(mModel->rowCount(), kMany);
            QCOMPARE(panel.rowCount(), kMany);
            QCOMPARE(tray.rowCount(), kMany / 2);
            // A selected row makes the removal deal with the view's selection too, which must be
            // empty afterwards.
            panelView.selectionModel()->select(panel.index(10, 0),
                                               QItemSelectionModel::Select | QItemSelectionModel::Rows);
            // Lets the views finish the work the new rows caused, so that it is not counted in the
            // time measured next.
            QCoreApplication::processEvents();

            QElapsedTimer sincePost;
            qint64 servedAfterMs = -1;
            // Posted before the poll but run when the event loop is next entered, so the time it
            // reads includes all the work the poll does before returning. The clock is started on
            // the next line, still before the callback can run.
            QTimer::singleShot(0, this, [&] { servedAfterMs = sincePost.elapsed(); });
            sincePost.start();
            poll({});
            // The wait is far longer than the allowed time, so that a slow removal is reported by
            // the next check with its measured time and not as a bare timeout.
            QTRY_VERIFY_WITH_TIMEOUT(servedAfterMs >= 0, 600000);
            QVERIFY2(servedAfterMs < kServedWithinMs, qPrintable(QString::number(servedAfterMs)));
            QCOMPARE(mModel->rowCount(), 0);
            QCOMPARE(panel.rowCount(), 0);
            QCOMPARE(tray.rowCount(), 0);
            // A point at the top left of the view, where the first row would be if one were still
            // laid out.
            QVERIFY(!panelView.indexAt(QPoint(5, 5)).isValid());
            QVERIFY(panelView.selectionModel()->selectedRows().isEmpty());
            QVERIFY(!mModel->rowIndex(std::string("t10")).isValid());
        }
        poll({transfer("next", monitor::Status::Sending, kRequested)});
        QCOMPARE(mModel->rowIndex(std::string("next")).row(), 0);
        QCOMPARE(idsInOrder(panel), QStringList{"next"});
        QCOMPARE(cell(*mModel, "next", TransfersModel::Column_Status, TransfersModel::StatusRole).toInt(),
                 int(monitor::Status::Sending));
    }

    // Own transfers: sent from the Local location, or owned by the polling user. The
    // tray's proxy shows every active transfer, whoever owns it.
    void proxiesFilterOwnAndActiveTransfers()
    {
        // Makes bob's transfer count as own by its origin. "mine" counts by its owner, who is the
        // polling user, and bob's other two count by neither.
        mMonitor->addHistory("fromLocal", Location::localId(), QUuid());
        // Start times a second apart: the Start cells hold milliseconds.
        poll({transfer("fromLocal", monitor::Status::Sending, kRequested, "bob"),
              transfer("mine", monitor::Status::Complete, kRequested + 1000000, "alice"),
              transfer("theirs", monitor::Status::Sending, kRequested + 2000000, "bob"),
              transfer("theirsDone", monitor::Status::Complete, kRequested + 3000000, "bob")});
        TransfersProxyModel panel;
        panel.setSourceModel(mModel.get());
        panel.sort(TransfersModel::Column_Start, Qt::AscendingOrder);
        // The proxy sorts by the stored values, not by the shown texts.
        QCOMPARE(panel.sortRole(), 257);
        QCOMPARE(idsInOrder(panel), (QStringList{"fromLocal", "mine"}));

        TransfersProxyModel tray;
        tray.setSourceModel(mModel.get());
        QVERIFY(!tray.activeOnly());
        tray.setActiveOnly(true);
        tray.sort(TransfersModel::Column_Start, Qt::AscendingOrder);
        // "theirs" is in although bob owns it, and "mine" is out because it is complete: with
        // active transfers selected, ownership plays no part.
        QCOMPARE(idsInOrder(tray), (QStringList{"fromLocal", "theirs"}));

        // The tray follows a refresh once it is re-filtered.
        auto done = transfer("theirs", monitor::Status::Complete, kRequested + 2000000, "bob");
        poll({transfer("fromLocal", monitor::Status::Sending, kRequested, "bob"), done});
        tray.invalidate();
        QCOMPARE(idsInOrder(tray), (QStringList{"fromLocal"}));
        // Back to the filter for own transfers, which gives the same list for another reason:
        // "theirs" is now hidden as bob's, not as finished.
        tray.setActiveOnly(false);
        QCOMPARE(idsInOrder(tray), (QStringList{"fromLocal"}));
    }

    // Proxies that watch the model before any row comes place a first batch (more rows
    // than the model had) and a later, smaller one alike, each row by its values.
    void proxiesPlaceEveryBatchOfNewRows()
    {
        // The proxies are attached while the table is empty, so each row reaches them through an
        // insertion and none through the first mapping of a filled source.
        PanelAndTray proxies(*mModel);
        TransfersProxyModel& panel = proxies.panel;
        TransfersProxyModel& tray = proxies.tray;
        tray.sort(TransfersModel::Column_Start, Qt::AscendingOrder);
        QCOMPARE(panel.rowCount(), 0);
        QCOMPARE(tray.rowCount(), 0);

        // Listed in an order that neither the model's rows nor the proxies' follow.
        std::vector<monitor::Transfer> transfers{transfer("b", monitor::Status::Complete, kRequested + 1000000),
                                                 transfer("c", monitor::Status::Sending, kRequested + 2000000),
                                                 transfer("theirs", monitor::Status::Sending, kRequested, "bob"),
                                                 transfer("a", monitor::Status::Sending, kRequested - 1000000)};
        poll(transfers);
        // By start, the latest first: "c" at +2 s, "b" at +1 s, "a" at -1 s. "theirs" belongs to
        // bob and is left out.
        QCOMPARE(idsInOrder(panel), (QStringList{"c", "b", "a"}));
        QCOMPARE(idsInOrder(tray), (QStringList{"a", "theirs", "c"}));

        // Halfway between "b" and "c", so it has to land in the middle of both proxies although
        // the lists run in opposite directions. A pending transfer is active and shows in the tray
        // as well.
        transfers.push_back(transfer("between", monitor::Status::Pending, kRequested + 1500000));
        poll(transfers);
        QCOMPARE(idsInOrder(panel), (QStringList{"c", "between", "b", "a"}));
        QCOMPARE(idsInOrder(tray), (QStringList{"a", "theirs", "between", "c"}));
    }

    // The summary adds what each active transfer has done, at most its size: the last
    // block acknowledged may reach past the end of the data.
    void summaryProgressCapsEachTransferAtItsSize()
    {
        TransfersSummaryWidget summary;
        summary.setModel(mModel.get());
        auto over = transfer("over", monitor::Status::Sending, kRequested);
        over.totalBytes = 1000; // one block of 1024 acknowledged
        // Nothing sent yet, but it is active, so its 3000 bytes count in the total.
        auto waiting = transfer("waiting", monitor::Status::Pending, kRequested + 1);
        waiting.totalBytes = 3000;
        waiting.blocksAcked = 0;
        poll({over, waiting, transfer("done", monitor::Status::Complete, kRequested + 2)});
        const TransfersSummaryWidget::Counts counts = TransfersSummaryWidget::count(*mMonitor);
        QCOMPARE(counts.active, 2);
        QCOMPARE(counts.completed, 1);
        // "over" adds 1000 of its 1024 acknowledged bytes and "waiting" adds 0, out of 1000 +
        // 3000. The completed transfer is counted but its bytes are in neither sum.
        QCOMPARE(counts.done, std::uint64_t(1000));
        QCOMPARE(counts.total, std::uint64_t(4000));
        // 1000 of 4000 is 25.0%; without the cap 1024 of 4000 would show 25.6%. The label is read
        // straight after the poll, with no event loop run in between.
        QCOMPARE(summary.findChild<QLabel*>(QStringLiteral("progressLabel"))->text(), QStringLiteral("25.0%"));
    }

    // The tray popup grows by a row's height per active transfer up to twelve rows;
    // more scroll.
    void trayPopupGrowsUpToTwelveRows()
    {
        TransfersTrayWidget popup;
        popup.setModel(mModel.get());
        // Each call replaces the previous transfers with exactly this many active ones and filters
        // again before the popup's height is read.
        const auto heightWith = [this, &popup](int active) {
            std::vector<monitor::Transfer> transfers;
            for (int i = 0; i < active; ++i)
                transfers.push_back(transfer("t" + std::to_string(i), monitor::Status::Sending, kRequested + i));
            poll(transfers);
            popup.refilter();
            return popup.height();
        };
        // From two rows on: a single row may fit within the popup's least height.
        const int two = heightWith(2);
        // The limit, one row past it and far past it. Measuring against two rows cancels the
        // popup's fixed parts: 12, 13 and 30 transfers must each be ten row heights taller.
        for (const int active : {3, 12, 13, 30}) {
            const int grown = heightWith(active) - two;
            QVERIFY2(grown == TransfersTrayWidget::kRowHeight * (std::min(active, 12) - 2),
                     qPrintable(QStringLiteral("%1 rows: %2 px more than two").arg(active).arg(grown)));
        }
    }

    // A cell without a status must not hide its row, and the proxy must also accept a source that
    // is not a QStandardItemModel, such as the string list below.
    void rowsWithoutAStatusCountAsActive()
    {
        QStandardItemModel plain(0, TransfersModel::Column_MAX);
        plain.appendRow(QList<QStandardItem*>{new QStandardItem(QStringLiteral("x"))});
        TransfersProxyModel tray;
        tray.setSourceModel(&plain);
        tray.setActiveOnly(true);
        QCOMPARE(tray.rowCount(), 1);

        QStringListModel notStandard({QStringLiteral("a"), QStringLiteral("b")});
        TransfersProxyModel proxy;
        proxy.setSourceModel(&notStandard);
        QCOMPARE(proxy.rowCount(), 2);
    }

    // The text comes from the location if there is one; a null location gives the caller's
    // fallback.
    void locationTexts()
    {
        const Location* local = mLocations->find(Location::localId());
        QVERIFY(local);
        QCOMPARE(locationText(local, QStringLiteral("fallback")), QStringLiteral("Local (localhost)"));
        QCOMPARE(locationText(nullptr, QStringLiteral("fallback")), QStringLiteral("fallback"));
    }

    // Qt Test pairs this with the test of the same name without the suffix and runs that once per
    // row. Column names and types must match its QFETCH lines; the kind travels as an int and is
    // cast back there.
    void transferItemsFormatByKind_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<QVariant>("shown");
        QTest::newRow("text") << QVariant(QStringLiteral("alice")) << int(TransferItem::Text) << 0
                              << QVariant(QStringLiteral("alice"));
        QTest::newRow("number") << QVariant(12.345) << int(TransferItem::Number) << 1 << QVariant(QStringLiteral("12.3"));
        QTest::newRow("integer") << QVariant(42) << int(TransferItem::Integer) << 0 << QVariant(42);
        QTest::newRow("byte size") << QVariant::fromValue<quint64>(1536) << int(TransferItem::ByteSize) << 1
                                   << QVariant(formatByteSize(1536, 1));
        // The row asks for 0 decimals but expects the text with 1: for a rate the argument has no
        // effect.
        QTest::newRow("rate") << QVariant(2500.0) << int(TransferItem::Rate) << 0
                              << QVariant(zv::tavrin::formatSendRate(2500.0, 1));
        // 3723000 ms is 1 hour, 2 minutes and 3 seconds.
        QTest::newRow("duration") << QVariant(qint64(3723000)) << int(TransferItem::Duration) << 0
                                  << QVariant(formatDuration(3723000, 0, QString()));
        // -1 stands for an unknown duration and shows as a dash.
        QTest::newRow("no estimate") << QVariant(qint64(-1)) << int(TransferItem::Duration) << 0
                                     << QVariant(QStringLiteral("-"));
    }

    void transferItemsFormatByKind()
    {
        QFETCH(QVariant, value);
        QFETCH(int, kind);
        QFETCH(int, decimals);
        QFETCH(QVariant, shown);
        const TransferItem item(value, static_cast<TransferItem::Kind>(kind), decimals);
        // The value must come back unchanged, type included, because sorting uses it; formatting
        // affects the display role alone.
        QCOMPARE(item.data(TransfersModel::SortRole), value);
        QCOMPARE(item.data(Qt::DisplayRole), shown);
    }
};

// Supplies main() with the application object that the widgets above need. The test class is
// declared in a source file, so the moc output for it has to be included after it.
QTEST_MAIN(TransfersModelTest)

#include "transfersmodel_qtest.moc"
