// Listing a large remote folder into the file browser model as the window shows it:
// a sorted proxy and a tree view on top, the real server program serving a folder of
// N files on 127.0.0.1. Reports, per listing, how long the GUI thread is blocked at
// once until the first rows are in (the listing call waits on a helper thread; the
// first batch of rows is added on the GUI thread), how long until then, the longest
// single turn of the event loop while the remaining rows are added (rows
// and repaints), and the time until every row is in. At the end it prints where the
// time of the first rows of the largest folder goes, each step timed alone with the
// code that runs it (server listing, reply text, compression, the rest of the call:
// transfer and inflating, client parse, then the client's entries in the order they
// are shown), and the first GUI block against its goal, for the remote location and
// for the Local location (the Local server program launched as start-up launches it,
// the file browser on a connection of its own as the Local panels have it).
//
// BM_LoadWholeFolder loads folders of 100,000 and 1,000,000 entries whole into the
// file browser's own view and prints, beside their goals, the longest GUI block over
// the whole load, the time from the first row to the last, and the longest GUI block
// while the folder is left for a small one (its rows freed).
//
// Run from the build tree (the server is bin/server/tavrin-embedded-server beside
// this program), in the test environment so that the Local server's login can be
// kept: TAVRIN_BUILD_DIR=build/release scripts/testenv build/release/bin/browser_bench
// [--benchmark_filter=...]

#include "api.h"
#include "apisecuritycontext.h"
#include "core/metatypes.h"
#include "files/filesystemservice.h"
#include "files/pathconfinement.h"
#include "framecodec.h"
#include "jsonreader.h"
#include "net/apiconnection.h"
#include "requests/listingreply.h"
#include "sendreceive/filebrowsermodel.h"
#include "sendreceive/filebrowsertreeview.h"
#include "sendreceive/lsentry.h"
#include "serversessions.h"
#include "standaloneserver.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QSortFilterProxyModel>
#include <QTimer>
#include <QTreeView>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using boost::filesystem::path;

connectiontest::StandaloneServer& server()
{
    static connectiontest::StandaloneServer instance;
    static const bool started = instance.start();
    if (!started)
        std::abort();
    return instance;
}

// A folder of `count` empty files, made once per count.
QString folderOf(int count)
{
    static std::map<int, QString> made;
    auto it = made.find(count);
    if (it != made.end())
        return it->second;
    const QString folder = server().rootPath() + QStringLiteral("/many%1").arg(count);
    QDir().mkpath(folder);
    const QByteArray base = QFile::encodeName(folder) + "/entry-";
    for (int i = 0; i < count; ++i) {
        const QByteArray name = base + QByteArray::number(i).rightJustified(7, '0') + ".dat";
        const int fd = ::open(name.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::close(fd);
    }
    return made.emplace(count, folder).first->second;
}

SharedApi logIn()
{
    auto api = std::make_shared<zv::tavrin::API>();
    api->connect("127.0.0.1", server().port(), 20);
    return api->auth(connectiontest::kUser, connectiontest::kPassword, nullptr) ? api : nullptr;
}

double milliseconds(const QElapsedTimer& timer)
{
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

constexpr int kLargest = 100000;
constexpr double kFirstRowsGoalMs = 300;

// The first GUI block of every listing of the largest folder shown in a view, on
// the remote location and on the Local one.
std::vector<double>& firstBlocks()
{
    static std::vector<double> all;
    return all;
}

std::vector<double>& localFirstBlocks()
{
    static std::vector<double> all;
    return all;
}

// The Local server and the client's session with it, started at first use and ended
// before the application object.
struct LocalRun final
{
    connectiontest::LocalServerProcess process;
    std::unique_ptr<LocalServer> session;
};

std::unique_ptr<LocalRun>& localRun()
{
    static std::unique_ptr<LocalRun> run;
    return run;
}

LocalServer* localSession()
{
    std::unique_ptr<LocalRun>& run = localRun();
    if (!run) {
        run = std::make_unique<LocalRun>();
        run->session = run->process.launch();
    }
    return run->session.get();
}

// A connection of the Local panels' kind: to the Local server's port with its login.
SharedApi logInLocal()
{
    const LocalServer* session = localSession();
    if (!session)
        return nullptr;
    const LoginCredentials login = session->loginCredentials();
    auto api = std::make_shared<zv::tavrin::API>();
    api->connect("localhost", session->apiControlPort(), 20);
    return api->auth(login.mUserName, login.password(), nullptr) ? api : nullptr;
}

// The longest the GUI thread went without turning its event loop while alive (the
// running gap included): a timer that asks to tick every millisecond.
class GapProbe final
{
public:
    GapProbe()
    {
        mTimer.setTimerType(Qt::PreciseTimer);
        mTimer.setInterval(1);
        QObject::connect(&mTimer, &QTimer::timeout, [this] {
            mWorst = std::max(mWorst, milliseconds(mSince));
            mSince.restart();
        });
        mSince.start();
        mTimer.start();
    }
    GapProbe(const GapProbe&) = delete;
    GapProbe& operator=(const GapProbe&) = delete;

    double worst() const { return std::max(mWorst, milliseconds(mSince)); }

private:
    QTimer mTimer;
    QElapsedTimer mSince;
    double mWorst = 0;
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Third argument: 0 the remote location, 1 the Local one.
void BM_ListLargeFolder(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const path folder(folderOf(count).toStdString());
    const path root(server().rootPath().toStdString());
    const bool local = state.range(2) == 1;

    FileBrowserModel model;
    model.setShowInaccessible(true);
    if (!model.setApi(local ? logInLocal() : logIn())) {
        state.SkipWithError("no connection");
        return;
    }
    const int layers = static_cast<int>(state.range(1));
    QSortFilterProxyModel proxy;
    QTreeView view;
    if (layers > 0) {
        proxy.setSourceModel(&model);
        proxy.sort(0);
    }
    if (layers > 1) {
        view.setModel(&proxy);
        view.resize(900, 600);
        view.show();
    }

    double firstBlock = 0;
    double firstRows = 0;
    double longestTurn = 0;
    double total = 0;
    for (auto _ : state) {
        model.jumpTo(root);
        QCoreApplication::processEvents();

        QElapsedTimer all;
        all.start();
        std::optional<GapProbe> probe(std::in_place);
        model.jumpTo(folder);
        // The call waits for the server on a helper thread while the GUI thread turns
        // its loop: the block is the longest the thread went without a turn.
        const double block = probe->worst();
        probe.reset();
        const double first = milliseconds(all);
        double longest = 0;
        while (model.isLoading()) {
            QElapsedTimer turn;
            turn.start();
            QCoreApplication::processEvents();
            longest = std::max(longest, milliseconds(turn));
        }
        const double elapsed = milliseconds(all);
        if (model.rowCount() != count) {
            state.SkipWithError("rows missing");
            return;
        }
        state.SetIterationTime(elapsed / 1000.0);
        if (count == kLargest && layers > 1)
            (local ? localFirstBlocks() : firstBlocks()).push_back(block);
        firstBlock = std::max(firstBlock, block);
        firstRows = std::max(firstRows, first);
        longestTurn = std::max(longestTurn, longest);
        total = std::max(total, elapsed);
    }
    state.counters["first_block_ms"] = firstBlock;
    state.counters["first_rows_ms"] = firstRows;
    state.counters["longest_turn_ms"] = longestTurn;
    state.counters["all_rows_ms"] = total;
}

// Second argument: 0 the model alone, 1 with a sorted proxy, 2 with the proxy and a view.
BENCHMARK(BM_ListLargeFolder)
    ->Args({10000, 2, 0})
    ->Args({100000, 0, 0})
    ->Args({100000, 1, 0})
    ->Args({100000, 2, 0})
    ->Args({100000, 2, 1})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The whole load of a folder into the file browser's own view (its sorting proxy
// included), as a user meets it: the longest the GUI thread is blocked at once from
// the listing's start until every row is in, and the time from the first rows to the
// last. Arguments: entries; 0 the remote location, 1 the Local one; the column the view
// sorts by (ascending; 3 stands for the Name column descending).
constexpr double kWholeLoadBlockGoalMs = 300;
constexpr double kLeaveBlockGoalMs = 300;
constexpr double kFirstToLastGoalMs = 10000;
// How long the loop keeps turning after the last rows are in, so that the view's
// own layout of them falls inside the measured load.
constexpr qint64 kSettleMs = 1000;

struct WholeLoad final
{
    int count = 0;
    bool local = false;
    int sortColumn = 0;
    bool descending = false;
    double longestBlock = 0;
    double firstToLast = 0;
    double leaveBlock = 0;
};

std::vector<WholeLoad>& wholeLoads()
{
    static std::vector<WholeLoad> all;
    return all;
}

void BM_LoadWholeFolder(benchmark::State& state)
{
    WholeLoad load;
    load.count = static_cast<int>(state.range(0));
    load.local = state.range(1) == 1;
    load.sortColumn = state.range(2) == 3 ? 0 : static_cast<int>(state.range(2));
    load.descending = state.range(2) == 3;
    const path folder(folderOf(load.count).toStdString());
    const path root(server().rootPath().toStdString());

    FileBrowserModel model;
    model.setShowInaccessible(true);
    if (!model.setApi(load.local ? logInLocal() : logIn())) {
        state.SkipWithError("no connection");
        return;
    }
    FileBrowserTreeView view;
    view.setModel(&model);
    view.header()->setSortIndicator(load.sortColumn, load.descending ? Qt::DescendingOrder : Qt::AscendingOrder);
    view.resize(900, 600);
    view.show();

    for (auto _ : state) {
        model.jumpTo(root);
        QCoreApplication::processEvents();
        QElapsedTimer all;
        all.start();
        GapProbe probe;
        model.jumpTo(folder);
        const double firstRows = milliseconds(all);
        while (model.isLoading())
            QCoreApplication::processEvents();
        const double lastRow = milliseconds(all);
        // The view lays out the last rows just after they are in: that pass is part
        // of the load a user waits through.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < kSettleMs)
            QCoreApplication::processEvents();
        if (model.rowCount() != load.count) {
            state.SkipWithError("rows missing");
            return;
        }
        state.SetIterationTime(lastRow / 1000.0);
        load.longestBlock = std::max(load.longestBlock, probe.worst());
        load.firstToLast = std::max(load.firstToLast, lastRow - firstRows);

        // Leaving it: the rows go (the small folder's come), and the loop turns on until
        // whatever follows has run.
        const GapProbe leaving;
        model.jumpTo(root);
        settle.restart();
        while (settle.elapsed() < kSettleMs)
            QCoreApplication::processEvents();
        load.leaveBlock = std::max(load.leaveBlock, leaving.worst());
    }
    state.counters["longest_block_ms"] = load.longestBlock;
    state.counters["first_to_last_ms"] = load.firstToLast;
    state.counters["leave_block_ms"] = load.leaveBlock;
    wholeLoads().push_back(load);
}

BENCHMARK(BM_LoadWholeFolder)
    ->Args({100000, 0, 0})
    ->Args({100000, 1, 0})
    ->Args({100000, 0, 1})
    ->Args({100000, 0, 3})
    ->Args({1000000, 0, 0})
    ->Args({1000000, 1, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void printWholeLoads()
{
    static const char* const kColumns[] = {"name", "size", "time", "access"};
    for (const WholeLoad& load : wholeLoads()) {
        const double block = load.longestBlock / kWholeLoadBlockGoalMs;
        const double rows = load.firstToLast / kFirstToLastGoalMs;
        std::printf("Whole load of %d entries, %s location, sorted by %s%s: longest GUI block %.1f ms: %.2f of the "
                    "goal %.0f ms (ratio goal <= 1.0): %s; first to last row %.0f ms: %.2f of the goal %.0f ms "
                    "(ratio goal <= 1.0): %s; leaving it: longest GUI block %.1f ms: %.2f of the goal %.0f ms "
                    "(ratio goal <= 1.0): %s\n",
                    load.count, load.local ? "Local" : "remote", kColumns[load.sortColumn],
                    load.descending ? " descending" : "", load.longestBlock, block, kWholeLoadBlockGoalMs,
                    block <= 1.0 ? "met" : "missed", load.firstToLast, rows, kFirstToLastGoalMs,
                    rows <= 1.0 ? "met" : "missed", load.leaveBlock, load.leaveBlock / kLeaveBlockGoalMs,
                    kLeaveBlockGoalMs, load.leaveBlock <= kLeaveBlockGoalMs ? "met" : "missed");
    }
}

void printFirstBlock(const char* where, const std::vector<double>& blocks, int location)
{
    if (blocks.empty()) {
        std::printf("First GUI block on the %s location (until rows are on screen): not measured, BM_ListLargeFolder/%d/2/%d "
                    "did not run\n",
                    where, kLargest, location);
        return;
    }
    const double first = median(blocks);
    std::printf("First GUI block on the %s location (until rows are on screen), median %.1f ms: %.2f of the goal %.0f ms "
                "(ratio goal <= 1.0): %s\n",
                where, first, first / kFirstRowsGoalMs, kFirstRowsGoalMs, first <= kFirstRowsGoalMs ? "met" : "missed");
}

// Each step of the first rows of the largest folder, the median of a few runs.
void printStages()
{
    namespace srv = zv::tavrin::server;
    const std::string folder = folderOf(kLargest).toStdString();
    const srv::PathConfinement roots({server().rootPath().toStdString()});
    const SharedApi api = logIn();
    if (!api)
        return;
    std::vector<double> listing, text, compression, call, inflating, parse, rows;
    double replyMb = 0;
    double bodyMb = 0;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer timer;
        timer.start();
        std::vector<srv::FileSystemService::Entry> entries;
        srv::FileSystemService(roots, false).list(folder, false, entries);
        listing.push_back(milliseconds(timer));

        timer.restart();
        std::uint64_t requestId = 0;
        ApiResponse response;
        if (!api->lsAsync(folder, false, &requestId, &response) || !api->getRequestResult(requestId, &response))
            return;
        call.push_back(milliseconds(timer));

        // The reply as the server writes it, from the same entries.
        timer.restart();
        const std::string reply = srv::ApiConnection::envelope(srv::listingReply({}, "ls", folder, entries));
        text.push_back(milliseconds(timer));

        timer.restart();
        zv::tavrin::FrameCodec::Encoded encoded;
        zv::tavrin::FrameCodec::encode(reply, true, encoded);
        compression.push_back(milliseconds(timer));
        replyMb = static_cast<double>(reply.size()) / 1e6;
        bodyMb = static_cast<double>(encoded.bodySize) / 1e6;

        timer.restart();
        std::string inflated;
        zv::tavrin::FrameCodec::decodeBody(encoded.compressed, std::string(encoded.body, encoded.bodySize), {},
                                           &inflated);
        inflating.push_back(milliseconds(timer));

        timer.restart();
        zv::JsonReader reader;
        reader.parse(inflated);
        parse.push_back(milliseconds(timer));

        timer.restart();
        LsEntries listed;
        parseLsResult("ls", listed, response);
        orderAsShown(listed);
        rows.push_back(milliseconds(timer));
    }
    const double rest = median(call) - median(listing) - median(text) - median(compression) - median(parse);
    std::printf(
        "\nFirst rows of %d entries, medians (ms): server listing %.1f, reply text %.1f, compression %.1f "
        "(%.1f MB to %.1f MB), transfer and the rest of the call %.1f (inflating alone %.1f), client parse %.1f; "
        "whole call %.1f; then the client's entries in their order %.1f\n",
        kLargest, median(listing), median(text), median(compression), replyMb, bodyMb, rest, median(inflating),
        median(parse), median(call), median(rows));
    printFirstBlock("remote", firstBlocks(), 0);
    printFirstBlock("Local", localFirstBlocks(), 1);
}

} // namespace

int main(int argc, char** argv)
{
    // The server program lives in bin/server beside this program's folder.
    if (!std::getenv("TAVRIN_BUILD_DIR")) {
        char self[4096] = {};
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        const path build = path(std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0)).parent_path().parent_path();
        ::setenv("TAVRIN_BUILD_DIR", build.c_str(), 1);
    }
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    registerMetaTypes();
    zv::initNetworking();
    zv::tavrin::ApiSecurityContext::initialize();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printStages();
    printWholeLoads();
    localRun().reset();
    benchmark::Shutdown();
    zv::tavrin::ApiSecurityContext::cleanup();
    return 0;
}
