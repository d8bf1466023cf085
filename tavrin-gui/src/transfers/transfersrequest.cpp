#include "transfersrequest.h"

#include "api/localserver.h"
#include "core/servertext.h"
#include "jsonnode.h"
#include "debug.h"
#include "heldjsonerrors.h"
#include "timer.h"

#include <QScopeGuard>

#include <algorithm>

namespace {

// How many records ahead of the one it works on the join asks for their memory.
constexpr std::size_t kPrefetchAhead = 2;
constexpr std::size_t kCacheLineBytes = 64;

// Asks for the memory of a record the join reaches soon, to be written: the join
// touches each record all over, and a list of thousands is far larger than the
// caches, so without this it would wait on memory record after record.
void prefetchRecord(const monitor::Transfer& record)
{
    const char* bytes = reinterpret_cast<const char*>(&record);
    for (std::size_t offset = 0; offset < sizeof(monitor::Transfer); offset += kCacheLineBytes)
        __builtin_prefetch(bytes + offset, 1);
}

// Under a token session, once its download has finished there is little left to see.
constexpr unsigned int kFinishedTokenIntervalUs = 5000000;
// The first API version that reports the user under "userName".
constexpr int32_t kUserNameKeyVersion = 19;

template <typename Record, typename Read>
PolledTable<Record> readTable(const zv::JsonNode& result, Read read, std::string Record::*id)
{
    std::vector<Record> records;
    if (result.isSequence()) {
        records.resize(result.size());
        auto record = records.begin();
        for (const zv::JsonNode* element : result.mSequence)
            read(*element, *record++);
    }
    return PolledTable<Record>(std::move(records), id);
}

// The elements of a send.getTransfers result that become records, in the server's
// order: all of them, or, past TransfersRequest::kMaxTransfersPerServer, the active
// transfers first and then the finished ones by request time, the latest first.
std::vector<const zv::JsonNode*> keptElements(const zv::JsonNode& result)
{
    if (!result.isSequence())
        return {};
    const zv::JsonNode::Elements& elements = result.mSequence;
    if (elements.size() <= TransfersRequest::kMaxTransfersPerServer)
        return std::vector<const zv::JsonNode*>(elements.begin(), elements.end());
    struct Rank final
    {
        bool finished;
        std::uint64_t requestTime;
        std::size_t index;
    };
    std::vector<Rank> ranks;
    ranks.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
        std::string status;
        std::uint64_t requestTime = 0;
        // Read without logging: a refused value here is logged when the record is read.
        const zv::HeldJsonErrors quiet;
        elements[i]->get("status", status);
        elements[i]->get("requestTime", requestTime);
        ranks.push_back(Rank {monitor::isFinished(monitor::statusFromWord(status)), requestTime, i});
    }
    const auto first = [](const Rank& a, const Rank& b) {
        if (a.finished != b.finished)
            return !a.finished;
        return a.requestTime != b.requestTime ? a.requestTime > b.requestTime : a.index < b.index;
    };
    const auto kept = ranks.begin() + static_cast<std::ptrdiff_t>(TransfersRequest::kMaxTransfersPerServer);
    std::nth_element(ranks.begin(), kept, ranks.end(), first);
    std::sort(ranks.begin(), kept, [](const Rank& a, const Rank& b) { return a.index < b.index; });
    std::vector<const zv::JsonNode*> chosen;
    chosen.reserve(TransfersRequest::kMaxTransfersPerServer);
    for (auto rank = ranks.begin(); rank != kept; ++rank)
        chosen.push_back(elements[rank->index]);
    return chosen;
}

// Fills `transfers`, one record per element of `elements` (as many as it has). Every
// record is overwritten whole: a record left over from an earlier list keeps the memory
// of its strings, which the new values mostly fit in.
void fillTransfers(const std::vector<const zv::JsonNode*>& elements, const monitor::Server& server,
                   std::vector<monitor::Transfer>& transfers)
{
    // Stamped once here rather than in each record after its reset.
    monitor::Transfer fresh;
    fresh.server = server;
    // Each record filled while its memory is at hand: a list of thousands reset first
    // and filled after would be brought in from memory twice.
    auto transfer = transfers.begin();
    for (const zv::JsonNode* element : elements) {
        *transfer = fresh;
        monitor::readTransfer(*element, *transfer);
        ++transfer;
    }
}

} // namespace

TransfersRequest::TransfersRequest(monitor::MonitorId monitorId, std::string host, int port,
                                   LoginCredentials credentials)
    : AsyncAPIRequest("transfer monitor", std::move(host), port, std::move(credentials))
    , mMonitorId(monitorId)
{
    mRepeat = true;
    // QThread::finished comes from the ending thread; the owner hears it in its own.
    connect(this, &QThread::finished, this, [this] { emit finished(mMonitorId); });
}

TransfersRequest::~TransfersRequest()
{
    // The body works on members of this class: stop before they go.
    shutdownRequestThread(this);
}

std::vector<monitor::Transfer> TransfersRequest::readTransfers(const zv::JsonNode& result,
                                                               const monitor::Server& server)
{
    const std::vector<const zv::JsonNode*> elements = keptElements(result);
    std::vector<monitor::Transfer> transfers(elements.size());
    fillTransfers(elements, server, transfers);
    return transfers;
}

monitor::TransfersRef TransfersRequest::readTransfers(const zv::JsonNode& result, const monitor::Server& server,
                                                      TransferListPool& lists)
{
    const std::vector<const zv::JsonNode*> elements = keptElements(result);
    monitor::TransfersRef transfers = lists.take(elements.size());
    fillTransfers(elements, server, *transfers);
    return transfers;
}

TransfersRequest::DestinationTable TransfersRequest::readDestinations(const zv::JsonNode& result)
{
    return readTable<monitor::Destination>(result, monitor::readDestination, &monitor::Destination::destinationId);
}

TransfersRequest::ManifestTable TransfersRequest::readManifests(const zv::JsonNode& result)
{
    return readTable<monitor::Manifest>(result, monitor::readManifest, &monitor::Manifest::manifestId);
}

void TransfersRequest::joinBlocks(std::vector<monitor::Transfer>& transfers, const DestinationTable& destinations,
                                  const ManifestTable& manifests)
{
    std::size_t destinationCursor = 0;
    std::size_t manifestCursor = 0;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        if (i + kPrefetchAhead < transfers.size())
            prefetchRecord(transfers[i + kPrefetchAhead]);
        monitor::Transfer& transfer = transfers[i];
        if (const monitor::Destination* destination =
                destinations.find(transfer.destination.destinationId, destinationCursor)) {
            transfer.destination = *destination;
            // The destination's average belongs to the transfers that are sending.
            if (transfer.status != monitor::Status::Sending)
                transfer.destination.sendRateAverage = 0.0;
        }
        if (const monitor::Manifest* manifest = manifests.find(transfer.manifest.manifestId, manifestCursor))
            transfer.manifest = *manifest;
        transfer.metrics = monitor::transferMetrics(transfer);
    }
}

bool TransfersRequest::readServerInfo(zv::tavrin::API& api)
{
    if (const LocalServer* local = LocalServer::instanceOrNull())
        mLocalServerId = local->serverId();
    ApiResponse info;
    if (!api.getServerInfo(&info))
        return false;
    info.result.get("apiVersion", mApiVersion);
    info.result.get("serverId", mServerId);
    info.result.get("serverName", mServerName);
    if (const zv::JsonNode* user = info.result.find("user"))
        user->get(mApiVersion < kUserNameKeyVersion ? "username" : "userName", mUserName);
    // Stamped on every record, which is bounded.
    for (std::string* text : {&mServerId, &mServerName, &mUserName})
        boundServerText(*text);
    mServerInfoRead = true;
    return true;
}

monitor::Server TransfersRequest::serverBlock() const
{
    monitor::Server server;
    server.serverId = mServerId;
    server.apiVersion = mApiVersion;
    server.host = mHost;
    server.serverName = mServerName;
    server.userName = mUserName;
    server.port = static_cast<uint16_t>(mPort);
    server.monitorId = mMonitorId;
    return server;
}

void TransfersRequest::runRequest(zv::tavrin::API& api)
{
    // A refused login ends the thread after this pass; the monitor reports it.
    if (status() == AuthorizationFailed)
        return;
    if (!mServerInfoRead && !readServerInfo(api))
        return;

    ApiResponse response;
    // A failed call, or an answer that is not a list, keeps the last list the monitor has.
    if (!api.getTransfers(&response) || !response.result.isSequence())
        return;
    // A value the records refuse comes again at every poll: logged when it is new.
    const zv::HeldJsonErrors refused;
    const auto logRefused = qScopeGuard([this, &refused] { logNewRefusals(refused.messages()); });
    monitor::TransfersRef transfers = readTransfers(response.result, serverBlock(), mLists);
    reportLeftOut(response.result.size(), transfers->size());
    if (transfers->empty()) {
        emit transfersUpdate(mMonitorId, transfers);
        // A link's session has nothing more to show once its transfer is gone.
        if (!mTokenSession.empty())
            requestInterruption();
        return;
    }
    if (stopRequested())
        return;

    api.getDestinations(&response);
    const DestinationTable destinations = readDestinations(response.result);
    if (stopRequested())
        return;
    api.getManifests(nullptr, &response);
    joinBlocks(*transfers, destinations, readManifests(response.result));
    watchDestinations(api, *transfers, destinations);

    if (!mTokenSession.empty() && monitor::isFinished(transfers->front().status))
        mInterval = kFinishedTokenIntervalUs;
    emit transfersUpdate(mMonitorId, transfers);
}

void TransfersRequest::logNewRefusals(const std::vector<std::string>& messages)
{
    for (const std::string& message : messages) {
        if (std::find(mLoggedRefusals.begin(), mLoggedRefusals.end(), message) == mLoggedRefusals.end())
            ZV_LOG_ERROR("Transfers of %s:%d: %s", mHost.c_str(), mPort, message.c_str());
    }
    mLoggedRefusals = messages;
}

void TransfersRequest::reportLeftOut(std::size_t listed, std::size_t kept)
{
    const std::size_t leftOut = listed - kept;
    if (leftOut == mLeftOut)
        return;
    mLeftOut = leftOut;
    emit transfersLeftOut(mMonitorId, monitor::serverText(serverBlock()), leftOut);
}

void TransfersRequest::watchDestinations(zv::tavrin::API& api, std::vector<monitor::Transfer>& transfers,
                                         const DestinationTable& destinations)
{
    mDestinationWatch.beginStep();
    for (const monitor::Destination& destination : destinations.records())
        mDestinationWatch.noteDestination(destination);
    for (const monitor::Transfer& transfer : transfers)
        mDestinationWatch.noteTransfer(transfer, mLocalServerId);
    mDestinationWatch.sweep(
        transfers, [] { return zv::nowMicrosecondsExact(); },
        [&api](const std::string& destinationId) {
            std::uint64_t requestId = 0;
            api.schedulePingAsync(destinationId, 1, &requestId, nullptr);
        });
}
