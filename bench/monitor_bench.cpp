// One poll of a server's N transfers on the client side, as the GUI thread pays for
// it: the three list responses (transfers, destinations, manifests) parsed as the API
// connection parses them, the records built and joined, merged into the monitor, the
// shared model's rows written (added in one batch or updated in place), and the three
// views' proxies brought up to date (the manager's, sorted by start time; the summary
// bar's; the tray's, re-filtered once per refresh).
//
// Per size: the first poll, which inserts every row, then polls of a steady state in
// which a few percent of the transfers move (the active ones). An absolute time says
// little across machines, so each is set against the parse floor: RapidJSON's DOM
// parse of the same three responses, timed on the same thread in the same run, the
// least any client that reads these lists pays. Goal: the steady-state poll at most
// 3x the floor at 10,000 and 50,000 transfers (of which a poll keeps 10,000, the cap
// per server).
//
// Then the longest the GUI thread is held at a stretch while a server's first poll
// lists 100,000 transfers: the merge into the monitor and each batch of new rows with
// the proxies' work, timed one by one (the records are read on the polling thread).
// Goal: 200 ms.
//
// Last the longest the GUI thread is held at a stretch when a server that listed
// 10,000 transfers stops listing them (a poll of none), with the manager's and the
// tray's tree views shown on the proxies, and again when it lists them once more and
// drops them again (a server that alternates). Goal: 200 ms.
//
//   bin/monitor_bench            for N = 1000, 10000, 50000 prints
//                                "poll N transfers: X ms" (median of the steady-state polls),
//                                "parse floor N transfers: X ms" (median) and the ratios;
//                                then "longest GUI step, first poll of 100000 transfers: X ms"
//                                and "longest GUI step, server dropping 10000 transfers: X ms"

#include "rapidjsonconfig.h"

#include "api.h"
#include "core/metatypes.h"
#include "locations/locationmodel.h"
#include "transfers/transferlistpool.h"
#include "transfers/transfersmodel.h"
#include "transfers/transfersmonitor.h"
#include "transfers/transfersproxymodel.h"
#include "transfers/transfersrequest.h"

#include <benchmark/benchmark.h>

#include <rapidjson/document.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTreeView>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr monitor::MonitorId kServerKey = 42;
constexpr int kSteadyPolls = 8;
// The goal: a steady-state poll costs at most this many parse floors.
constexpr double kFloorRatioGoal = 3.0;
// The transfers of the GUI-step run, and the goal for its longest step.
constexpr int kManyTransfers = 100000;
constexpr double kGuiStepGoalMs = 200.0;
// The transfers a server lists and then drops, and how often it does.
constexpr int kDroppedTransfers = 10000;
constexpr int kDropRounds = 2;
// One transfer in this many is active and moves from poll to poll.
constexpr int kActiveEvery = 25;
constexpr int kTransfersPerDestination = 100;
constexpr uint64_t kStartUs = 1700000000000000ull;
constexpr uint64_t kPollUs = 1000000;
constexpr uint64_t kBlockSize = 262144;

std::string envelope(const std::string& result)
{
    return "{\"success\":true,\"message\":\"\",\"errorType\":\"\",\"return\":" + result + "}";
}

void appendString(std::string& out, const char* key, const std::string& value)
{
    out += '"';
    out += key;
    out += "\":\"";
    out += value;
    out += "\",";
}

void appendNumber(std::string& out, const char* key, uint64_t value)
{
    out += '"';
    out += key;
    out += "\":";
    out += std::to_string(value);
    out += ',';
}

// The shortest text that reads back as the value, as the server's writer makes it
// ("0.0", "81234.5").
void appendDouble(std::string& out, const char* key, double value)
{
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out += '"';
    out += key;
    out += "\":";
    out.append(text, end);
    if (std::find_if(text, end, [](char c) { return c == '.' || c == 'e'; }) == end)
        out += ".0";
    out += ',';
}

// The server's three list answers at poll number `poll`: what the real server writes
// for each record, with the active transfers one poll further along.
struct Responses {
    std::string transfers;
    std::string destinations;
    std::string manifests;
};

// Ids as the server issues them: serial numbers.
std::string transferId(int i)
{
    return std::to_string(100000 + i);
}

Responses makeResponses(int count, int poll)
{
    const uint64_t snapshot = kStartUs + 3600 * kPollUs + static_cast<uint64_t>(poll) * kPollUs;
    Responses responses;
    std::string& t = responses.transfers;
    t.reserve(static_cast<std::size_t>(count) * 760);
    t += '[';
    for (int i = 0; i < count; ++i) {
        const bool active = i % kActiveEvery == 0;
        const bool failed = !active && i % 97 == 0;
        const uint64_t totalBlocks = 400 + static_cast<uint64_t>(i % 300);
        const uint64_t acked = active ? std::min<uint64_t>(totalBlocks - 1, 10 + static_cast<uint64_t>(poll) * 3)
                                      : totalBlocks;
        const uint64_t request = kStartUs + static_cast<uint64_t>(i) * 1000;
        t += '{';
        appendString(t, "transferId", transferId(i));
        appendString(t, "owner", i % 10 == 0 ? "bob" : "alice");
        appendString(t, "status", active ? "sending" : failed ? "error" : "complete");
        appendString(t, "errorMessage", failed ? "Receiver refused the connection" : "");
        appendNumber(t, "blockSize", kBlockSize);
        appendNumber(t, "blocksAcked", acked);
        appendNumber(t, "blocksSent", acked + 2);
        appendNumber(t, "blocksRetransmitted", active ? static_cast<uint64_t>(poll % 3) : 0);
        appendNumber(t, "bytesSent", acked * kBlockSize);
        appendNumber(t, "bytesRecv", acked * 64);
        appendNumber(t, "totalBytes", totalBlocks * kBlockSize);
        appendNumber(t, "totalBlocks", totalBlocks);
        appendString(t, "destinationPath", "/srv/incoming/project-" + std::to_string(i % 50));
        appendNumber(t, "requestTime", request);
        appendNumber(t, "startTime", request + 20000);
        if (!active)
            appendNumber(t, "endTime", request + 20000 + 60 * kPollUs);
        appendNumber(t, "snapshotTime", snapshot);
        appendDouble(t, "sendRateMax", -1.0);
        appendNumber(t, "priority", 100);
        appendString(t, "priorityLane", "normal");
        appendDouble(t, "transferThroughputRate", active ? 81234.5 + poll : 0.0);
        appendDouble(t, "transferSendRate", active ? 82000.25 + poll : 0.0);
        appendDouble(t, "transferFileReadRate", active ? 90000.0 : 0.0);
        appendString(t, "destinationId", std::to_string(1 + i / kTransfersPerDestination));
        t += "\"manifestId\":\"" + std::to_string(200000 + i) + "\"}";
        if (i + 1 < count)
            t += ',';
    }
    t += ']';

    std::string& d = responses.destinations;
    d += '[';
    const int destinations = (count + kTransfersPerDestination - 1) / kTransfersPerDestination;
    for (int i = 0; i < destinations; ++i) {
        d += '{';
        appendString(d, "destinationId", std::to_string(1 + i));
        appendString(d, "destinationAddress", "receiver-" + std::to_string(i) + ".example.org");
        appendString(d, "destinationIP", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
        appendNumber(d, "destinationPort", 8887);
        appendString(d, "lastDestinationServerId", "srv-" + std::to_string(i));
        appendNumber(d, "snapshotTime", snapshot);
        appendNumber(d, "lastSendTime", snapshot - 1000);
        appendNumber(d, "lastRecvTime", snapshot - 2000);
        appendDouble(d, "sendRateAverage", 80000.0);
        d += "\"encryptionEnabled\":true,\"priorityLanes\":{\"high\":1,\"low\":10,\"normal\":5}}";
        if (i + 1 < destinations)
            d += ',';
    }
    d += ']';

    std::string& m = responses.manifests;
    m += '[';
    for (int i = 0; i < count; ++i) {
        m += "{\"manifestId\":\"" + std::to_string(200000 + i) + "\",\"totalFiles\":" + std::to_string(3 + i % 40)
             + ",\"totalSize\":" + std::to_string((400 + static_cast<uint64_t>(i % 300)) * kBlockSize)
             + ",\"state\":\"ready\"}";
        if (i + 1 < count)
            m += ',';
    }
    m += ']';

    responses.transfers = envelope(responses.transfers);
    responses.destinations = envelope(responses.destinations);
    responses.manifests = envelope(responses.manifests);
    return responses;
}

// As API::sendRequest turns a response frame into an ApiResponse.
ApiResponse parse(const std::string& payload)
{
    ApiResponse response;
    zv::tavrin::API::parseResponse(payload, response);
    return response;
}

monitor::Server polledServer()
{
    monitor::Server server;
    server.serverId = "srv-sender";
    server.apiVersion = zv::tavrin::API::kApiVersion;
    server.host = "sender.example.org";
    server.serverName = "sender";
    server.userName = "alice";
    server.port = 8886;
    server.monitorId = kServerKey;
    return server;
}

// The GUI thread's own time: the figure does not depend on what else the machine runs.
double threadMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1000000.0;
}

// The client side of one monitored server with the views that read the shared model.
class Client final
{
public:
    Client()
    {
        mPanel.setSourceModel(&mModel);
        mPanel.sort(TransfersModel::Column_Start, Qt::DescendingOrder);
        mSummary.setSourceModel(&mModel);
        mTray.setSourceModel(&mModel);
        mTray.setActiveOnly(true);
        // The panel writes the rows on every monitor update; the tray re-filters once
        // per refresh.
        QObject::connect(&mMonitor, &TransfersMonitor::transfersUpdate, &mModel, [this] {
            mModel.refresh(mMonitor);
            // The panel's later turns bring the rest; here they follow at once.
            while (mFollowBatches && mModel.rowsPending())
                mModel.refresh(mMonitor);
        });
        QObject::connect(&mModel, &TransfersModel::refreshed, &mTray, [this] { mTray.invalidate(); });
        showProxies();
    }

    // What the views do after a change: ask their proxies for the rows, which makes
    // the proxies map (and, after the tray's invalidation, filter) every row.
    void showProxies() const
    {
        mPanel.rowCount();
        mSummary.rowCount();
        mTray.rowCount();
    }

    // What the polling thread makes of the three responses.
    monitor::TransfersRef read(const Responses& responses)
    {
        const ApiResponse transfers = parse(responses.transfers);
        const ApiResponse destinations = parse(responses.destinations);
        const ApiResponse manifests = parse(responses.manifests);
        const monitor::TransfersRef list = TransfersRequest::readTransfers(transfers.result, mServer, mLists);
        TransfersRequest::joinBlocks(*list, TransfersRequest::readDestinations(destinations.result),
                                     TransfersRequest::readManifests(manifests.result));
        return list;
    }

    void poll(const Responses& responses)
    {
        mMonitor.onTransfersUpdate(kServerKey, read(responses));
        showProxies();
    }

    // The longest the GUI thread works at a stretch on a poll of `responses` into a
    // client without rows: the merge with the first batch, then each later batch.
    double longestGuiStep(const Responses& responses)
    {
        const monitor::TransfersRef list = read(responses);
        mFollowBatches = false;
        double start = threadMilliseconds();
        mMonitor.onTransfersUpdate(kServerKey, list);
        showProxies();
        double longest = threadMilliseconds() - start;
        while (mModel.rowsPending()) {
            start = threadMilliseconds();
            mModel.refresh(mMonitor);
            showProxies();
            longest = std::max(longest, threadMilliseconds() - start);
        }
        mFollowBatches = true;
        return longest;
    }

    // Shows the manager's and the tray's rows in tree views, as the window does.
    void showViews()
    {
        for (auto& [view, proxy] : {std::pair(&mPanelView, &mPanel), std::pair(&mTrayView, &mTray)}) {
            *view = std::make_unique<QTreeView>();
            (*view)->setUniformRowHeights(true);
            (*view)->setModel(proxy);
            (*view)->resize(1000, 600);
            (*view)->show();
        }
        QCoreApplication::processEvents();
    }

    // The longest the GUI thread is held at once (wall time, the views' own work that
    // follows on later turns included) by a poll of `responses` and the turns of the
    // event loop after it, until they have settled.
    double longestWallStep(const Responses& responses)
    {
        const monitor::TransfersRef list = read(responses);
        QElapsedTimer step;
        step.start();
        mMonitor.onTransfersUpdate(kServerKey, list);
        showProxies();
        double longest = static_cast<double>(step.nsecsElapsed()) / 1e6;
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < kSettleMs) {
            step.restart();
            QCoreApplication::processEvents();
            longest = std::max(longest, static_cast<double>(step.nsecsElapsed()) / 1e6);
        }
        return longest;
    }

    int rows() const { return mModel.rowCount(); }
    int panelRows() const { return mPanel.rowCount(); }
    int trayRows() const { return mTray.rowCount(); }

private:
    const monitor::Server mServer = polledServer();
    TransferListPool mLists;
    TransfersMonitor mMonitor;
    TransfersModel mModel;
    TransfersProxyModel mPanel;
    TransfersProxyModel mSummary;
    TransfersProxyModel mTray;
    std::unique_ptr<QTreeView> mPanelView;
    std::unique_ptr<QTreeView> mTrayView;
    bool mFollowBatches = true;
    static constexpr qint64 kSettleMs = 300;
};

struct Timings {
    double first = 0.0;
    std::vector<double> steady;
    std::vector<double> floor;
};
std::map<int, Timings> gTimings;

double milliseconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

// The parse floor of one poll: the three responses parsed into RapidJSON DOMs. Each
// DOM is built in memory that earlier polls have already brought in (as the reader's
// own is), so that the floor does not pay for the allocator.
double floorMilliseconds(const Responses& responses)
{
    // Room for the largest DOM of these lists: about twice its text.
    constexpr std::size_t kDomBytesPerTextByte = 3;
    static std::vector<char> memory;
    double total = 0.0;
    for (const std::string* text : {&responses.transfers, &responses.destinations, &responses.manifests}) {
        if (memory.size() < text->size() * kDomBytesPerTextByte)
            memory.assign(text->size() * kDomBytesPerTextByte, 0);
        const double start = threadMilliseconds();
        {
            rapidjson::MemoryPoolAllocator<> pool(memory.data(), memory.size());
            rapidjson::Document document(&pool);
            document.Parse(text->c_str(), text->size());
            benchmark::DoNotOptimize(document.HasParseError());
        }
        total += threadMilliseconds() - start;
    }
    return total;
}

void BM_Poll(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    Timings& timings = gTimings[count];
    timings = Timings();
    Client client;
    int poll = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const Responses responses = makeResponses(count, poll);
        state.ResumeTiming();
        const double start = threadMilliseconds();
        client.poll(responses);
        const double ms = threadMilliseconds() - start;
        state.SetIterationTime(ms / 1000.0);
        if (poll == 0)
            timings.first = ms;
        else
            timings.steady.push_back(ms);
        state.PauseTiming();
        timings.floor.push_back(floorMilliseconds(responses));
        state.ResumeTiming();
        ++poll;
    }
    const int kept = std::min(count, static_cast<int>(TransfersRequest::kMaxTransfersPerServer));
    if (client.rows() != kept || client.panelRows() == 0 || client.trayRows() == 0)
        state.SkipWithError("the model does not hold the polled transfers");
}

BENCHMARK(BM_Poll)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Iterations(1 + kSteadyPolls)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The lines of the summary are the output; the library's own table is left out.
class SilentReporter final : public benchmark::BenchmarkReporter
{
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred)
                std::fprintf(stderr, "%s: %s\n", run.benchmark_name().c_str(), run.error_message.c_str());
        }
    }
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("monitor_bench"));
    registerMetaTypes();
    LocationModel locations;

    benchmark::Initialize(&argc, argv);
    SilentReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [count, timings] : gTimings) {
        if (timings.steady.empty())
            continue;
        const double steady = median(timings.steady);
        const double floor = median(timings.floor);
        std::printf("poll %d transfers: %.1f ms\n", count, steady);
        std::printf("parse floor %d transfers: %.1f ms\n", count, floor);
        std::printf("  steady-state poll / parse floor: %.2f (goal <= %.1f)\n", steady / floor, kFloorRatioGoal);
        std::printf("  first poll (inserting every row, %.1f ms) / parse floor: %.2f\n", timings.first,
                    timings.first / floor);
    }
    {
        Client client;
        const double longest = client.longestGuiStep(makeResponses(kManyTransfers, 0));
        std::printf("longest GUI step, first poll of %d transfers: %.1f ms (goal <= %.0f ms), %d rows\n",
                    kManyTransfers, longest, kGuiStepGoalMs, client.rows());
    }

    Client dropping;
    dropping.showViews();
    const Responses many = makeResponses(kDroppedTransfers, 0);
    const Responses none = makeResponses(0, 1);
    double longestDrop = 0;
    int rowsLeft = 0;
    for (int round = 0; round < kDropRounds; ++round) {
        dropping.longestWallStep(many);
        if (dropping.rows() != kDroppedTransfers)
            std::fprintf(stderr, "the model does not hold the polled transfers\n");
        longestDrop = std::max(longestDrop, dropping.longestWallStep(none));
        rowsLeft = std::max(rowsLeft, dropping.rows() + dropping.panelRows() + dropping.trayRows());
    }
    std::printf("longest GUI step, server dropping %d transfers (%d times, views shown): %.1f ms (goal <= %.0f ms), "
                "%d rows left\n",
                kDroppedTransfers, kDropRounds, longestDrop, kGuiStepGoalMs, rowsLeft);
    benchmark::Shutdown();
    return 0;
}
