#include "transfersmonitor.h"

#include "core/statusrelay.h"
#include "debug.h"
#include "locations/locationmodel.h"
#include "monitorconnection.h"

#include <QSettings>
#include <QThread>

#include <algorithm>

namespace {

// How long the end of the process waits for the interrupted request threads before it
// names the late ones in the log; they end within a few tens of milliseconds once
// interrupted.
constexpr qint64 kShutdownWaitMs = 1000;

bool sendingOrPending(monitor::Status status)
{
    return status == monitor::Status::Sending || status == monitor::Status::Pending;
}

} // namespace

TransfersMonitor::TransfersMonitor()
{
    relayStatus(this);
}

TransfersMonitor::~TransfersMonitor()
{
    shutdown();
}

bool TransfersMonitor::startMonitoring(const Location::ID& location, UserMode mode)
{
    const Location* found = LocationModel::instance()->find(location);
    if (!found)
        return false;
    return startMonitoringServer(found->id, found->mAddress.toStdString(), found->apiControlPort, found->mLogin, mode);
}

bool TransfersMonitor::startMonitoringServer(const Location::ID&, const std::string& host, int port,
                                             const LoginCredentials& login, UserMode mode)
{
    const monitor::MonitorId key = monitor::monitorId(host, static_cast<uint16_t>(port), login);
    const auto existing = mConnections.find(key);
    if (existing != mConnections.end()) {
        if (mode == SuperUser)
            existing->second->requestSuperuser();
        return true;
    }

    auto created = std::make_unique<MonitorConnection>(
        key, host, port, login, [this](const std::string& transferId) { return transfer(transferId); });
    if (mode == SuperUser)
        created->requestSuperuser();
    // A list that was under way when its server stopped being monitored would bring
    // back rows that no later list removes.
    connect(&created->transfers(), &TransfersRequest::transfersUpdate, this,
            [this](monitor::MonitorId id, monitor::TransfersRef transfers) {
                if (connection(id))
                    onTransfersUpdate(id, std::move(transfers));
            });
    connect(&created->transfers(), &TransfersRequest::transfersLeftOut, this,
            [this](monitor::MonitorId id, const QString& server, quint64 count) {
                if (connection(id))
                    onTransfersLeftOut(id, server, count);
            });
    // Queued: the end is handled after the polling thread's own signal has returned,
    // since handling it deletes that thread's object.
    connect(&created->transfers(), &TransfersRequest::finished, this, &TransfersMonitor::onMonitorFinished,
            Qt::QueuedConnection);
    connect(&created->manifestFiles(), &ManifestFilesRequest::manifestFilesAvailable, this,
            &TransfersMonitor::manifestFilesAvailable);
    connect(&created->eventLog(), &EventLogRequest::eventLogUpdate, this, &TransfersMonitor::eventLogUpdate);
    created->start();
    mConnections.emplace(key, std::move(created));
    return true;
}

bool TransfersMonitor::stopMonitoring(const Location::ID& location)
{
    const Location* found = LocationModel::instance()->find(location);
    if (!found)
        return false;
    const monitor::MonitorId key = monitor::monitorId(*found);
    const auto it = mConnections.find(key);
    if (it != mConnections.end()) {
        removeServerTransfers(key);
        dropConnection(it);
    }
    return true;
}

void TransfersMonitor::removeServerTransfers(monitor::MonitorId id)
{
    mLeftOut.erase(id);
    {
        QMutexLocker lock(&mMutex);
        mMergeWalks.erase(id);
        for (auto it = mTransfers.begin(); it != mTransfers.end();) {
            if (it->second->server.monitorId == id)
                it = eraseTransfer(it);
            else
                ++it;
        }
    }
    emit transfersUpdate();
}

std::vector<monitor::Transfer> TransfersMonitor::transfers() const
{
    QMutexLocker lock(&mMutex);
    std::vector<monitor::Transfer> copy;
    copy.reserve(mTransfers.size());
    for (const auto& entry : mTransfers)
        copy.push_back(*entry.second);
    return copy;
}

const TransfersMonitor::TransferTable& TransfersMonitor::transferTable() const
{
    ZV_ASSERT(QThread::currentThread() == thread());
    return mTransfers;
}

monitor::Transfer TransfersMonitor::transfer(const zv::tavrin::TransferId& transferId) const
{
    QMutexLocker lock(&mMutex);
    const auto it = mTransfers.find(transferId);
    return it == mTransfers.end() ? monitor::Transfer() : *it->second;
}

std::pair<Location::ID, Location::ID> TransfersMonitor::transferLocations(
    const zv::tavrin::TransferId& transferId) const
{
    const auto it = mTransferLocations.find(transferId);
    return it == mTransferLocations.end() ? std::pair<Location::ID, Location::ID>() : it->second;
}

std::vector<TransfersMonitor::HistoryEntry> TransfersMonitor::history() const
{
    return std::vector<HistoryEntry>(mHistory.begin(), mHistory.end());
}

MonitorConnection* TransfersMonitor::connection(monitor::MonitorId id) const
{
    const auto it = mConnections.find(id);
    return it == mConnections.end() ? nullptr : it->second.get();
}

void TransfersMonitor::requestDetails(const zv::tavrin::TransferId& transferId)
{
    const monitor::Transfer held = transfer(transferId);
    MonitorConnection* server = held.id.empty() ? nullptr : connection(held.server.monitorId);
    if (!server)
        return;
    server->eventLog().requestTransfer(transferId);
    server->manifestFiles().requestManifest(held.manifest.manifestId);
}

void TransfersMonitor::watchTransfer(const Location::ID& location, const zv::tavrin::TransferId& transferId)
{
    mWatchList.emplace(transferId, location);
}

void TransfersMonitor::addHistory(const zv::tavrin::TransferId& transferId, const Location::ID& sendId,
                                  const Location::ID& recvId, const QString& dropFolder)
{
    mTransferLocations[transferId] = {sendId, recvId};
    mHistory.push_back(HistoryEntry{transferId, sendId, recvId, dropFolder});
    while (mHistory.size() > kHistoryLimit)
        mHistory.pop_front();
}

QString TransfersMonitor::dropFolder(const zv::tavrin::TransferId& transferId) const
{
    // The latest entry: a server may give an id again after a restart.
    const auto it = std::find_if(mHistory.rbegin(), mHistory.rend(),
                                 [&transferId](const HistoryEntry& entry) { return entry.transferId == transferId; });
    return it == mHistory.rend() ? QString() : it->dropFolder;
}

MonitorConnection* TransfersMonitor::commandConnection(monitor::MonitorId id)
{
    const auto it = mConnections.find(id);
    if (it == mConnections.end() || !it->second->commands().isFinished())
        return it == mConnections.end() ? nullptr : it->second.get();

    MonitorConnection& stopped = *it->second;
    const std::string host = stopped.host();
    const int port = stopped.port();
    const LoginCredentials login = stopped.login();
    const UserMode mode = stopped.superuser() ? SuperUser : NormalUser;
    emit statusError(StatusMessage(tr("Commands could not be sent to server %1; connecting to it again.")
                                       .arg(QString::fromStdString(stopped.commands().hostName()))));
    // Its transfers stay listed: the new connection's first poll brings them up to date.
    mConnections.erase(it);
    startMonitoringServer(Location::ID(), host, port, login, mode);
    return nullptr;
}

MonitorConnection* TransfersMonitor::activeTransferConnection(const zv::tavrin::TransferId& transferId)
{
    const monitor::Transfer held = transfer(transferId);
    if (held.id.empty() || !monitor::isActive(held.status))
        return nullptr;
    return commandConnection(held.server.monitorId);
}

void TransfersMonitor::suspendTransfer(const zv::tavrin::TransferId& transferId)
{
    if (MonitorConnection* server = activeTransferConnection(transferId))
        server->commands().suspendTransfer(transferId);
}

void TransfersMonitor::resumeTransfer(const zv::tavrin::TransferId& transferId)
{
    if (MonitorConnection* server = activeTransferConnection(transferId))
        server->commands().resumeTransfer(transferId);
}

void TransfersMonitor::cancelTransfer(const zv::tavrin::TransferId& transferId)
{
    if (MonitorConnection* server = activeTransferConnection(transferId))
        server->commands().cancelTransfer(transferId);
}

void TransfersMonitor::setSendRate(const zv::tavrin::TransferId& transferId, double rate)
{
    if (MonitorConnection* server = activeTransferConnection(transferId))
        server->commands().setSendRate(transferId, rate);
}

void TransfersMonitor::setPriority(const zv::tavrin::TransferId& transferId, int priority, const std::string& lane)
{
    if (MonitorConnection* server = activeTransferConnection(transferId))
        server->commands().setPriority(transferId, priority, lane);
}

void TransfersMonitor::deleteTransfer(const zv::tavrin::TransferId& transferId)
{
    const auto it = mTransfers.find(transferId);
    MonitorConnection* server = it == mTransfers.end() ? nullptr : commandConnection(it->second->server.monitorId);
    if (!server)
        return;
    if (!sendingOrPending(it->second->status)) {
        server->commands().deleteTransfer(transferId);
        return;
    }
    // Deleting a transfer that is sending would abort it mid-block: suspend it first,
    // hidden meanwhile; processPendingDeletes sends the delete once it has stopped.
    server->commands().suspendTransfer(transferId);
    {
        QMutexLocker lock(&mMutex);
        const auto now = Clock::now();
        mPendingDeletes[transferId] = PendingDelete{it->second, now, now};
        eraseTransfer(it);
    }
    emit transfersUpdate();
}

void TransfersMonitor::onTransfersUpdate(monitor::MonitorId id, monitor::TransfersRef transfers)
{
    if (!transfers)
        return;
    mergeList(id, transfers);
    processPendingDeletes();
    announceNewArrivals();
    emit transfersUpdate();
    announceFinishedTransfers();
    emit serverListed(id, transfers);
}

void TransfersMonitor::onTransfersLeftOut(monitor::MonitorId id, const QString& server, quint64 count)
{
    if (count == 0)
        mLeftOut.erase(id);
    else
        mLeftOut[id] = LeftOut {server, count};
}

std::vector<TransfersMonitor::LeftOut> TransfersMonitor::leftOutTransfers() const
{
    std::vector<LeftOut> servers;
    servers.reserve(mLeftOut.size());
    for (const auto& entry : mLeftOut)
        servers.push_back(entry.second);
    return servers;
}

void TransfersMonitor::mergeList(monitor::MonitorId id, const monitor::TransfersRef& transfers)
{
    QMutexLocker lock(&mMutex);
    std::size_t seen = 0;
    // Of the records written to the table, those stamped with this server.
    std::size_t seenOwn = 0;
    std::size_t seenPending = 0;
    MergeWalk& lastWalk = mMergeWalks[id];
    MergeWalk walk;
    walk.reserve(transfers->size());
    // Mostly none: then no id of the list is looked up there.
    const bool anyPending = !mPendingDeletes.empty();
    for (const monitor::Transfer& transfer : *transfers) {
        // Shares the list instead of copying the record.
        TransferRecord record(transfers, &transfer);
        const auto pending = anyPending ? mPendingDeletes.find(transfer.id) : mPendingDeletes.end();
        if (pending != mPendingDeletes.end()) {
            pending->second.transfer = std::move(record);
            walk.push_back(nullptr);
            ++seenPending;
        } else {
            TransferTable::value_type* const entry = tableEntry(lastWalk, walk.size(), transfer.id);
            entry->second = std::move(record);
            walk.push_back(entry);
            ++seen;
            if (transfer.server.monitorId == id)
                ++seenOwn;
            if (!mNewerStartHeld)
                mNewerStartHeld = startsAfterNewest(transfer);
        }
    }
    lastWalk = std::move(walk);
    // The list holds every transfer of its server: when the tables hold no more of
    // them than the list did, none is gone (the usual case, which needs no set). The
    // entries this list has just written are counted above, in list order: the table's
    // order would visit the list's records at random, waiting on memory for each.
    const auto heldElsewhere = std::count_if(mTransfers.begin(), mTransfers.end(), [&](const auto& entry) {
        const bool fromThisList = !entry.second.owner_before(transfers) && !transfers.owner_before(entry.second);
        return !fromThisList && entry.second->server.monitorId == id;
    });
    const auto held = static_cast<std::ptrdiff_t>(seenOwn) + heldElsewhere;
    const auto heldPending = std::count_if(mPendingDeletes.begin(), mPendingDeletes.end(), [id](const auto& entry) {
        return entry.second.transfer->server.monitorId == id;
    });
    if (held == static_cast<std::ptrdiff_t>(seen) && heldPending == static_cast<std::ptrdiff_t>(seenPending))
        return;
    IdSet listed;
    listed.reserve(transfers->size());
    for (const monitor::Transfer& transfer : *transfers)
        listed.insert(transfer.id);
    pruneTransfers(id, listed);
}

TransfersMonitor::TransferTable::value_type* TransfersMonitor::tableEntry(const MergeWalk& lastWalk,
                                                                         std::size_t position,
                                                                         const std::string& transferId)
{
    if (position < lastWalk.size()) {
        TransferTable::value_type* const walked = lastWalk[position];
        if (walked && walked->first == transferId)
            return walked;
    }
    return &*mTransfers.try_emplace(transferId).first;
}

TransfersMonitor::TransferTable::iterator TransfersMonitor::eraseTransfer(TransferTable::iterator it)
{
    mMergeWalks.clear();
    return mTransfers.erase(it);
}

void TransfersMonitor::pruneTransfers(monitor::MonitorId id, const IdSet& listed)
{
    for (auto it = mTransfers.begin(); it != mTransfers.end();) {
        if (it->second->server.monitorId == id && !listed.count(it->first)) {
            mWatchList.erase(it->first);
            mTransferLocations.erase(it->first);
            it = eraseTransfer(it);
        } else {
            ++it;
        }
    }
    for (auto it = mPendingDeletes.begin(); it != mPendingDeletes.end();) {
        if (it->second.transfer->server.monitorId == id && !listed.count(it->first))
            it = mPendingDeletes.erase(it);
        else
            ++it;
    }
}

void TransfersMonitor::processPendingDeletes()
{
    struct Command {
        monitor::MonitorId server;
        std::string transferId;
    };
    std::vector<Command> deletes;
    std::vector<Command> suspends;
    std::vector<std::string> givenUp;
    {
        QMutexLocker lock(&mMutex);
        const auto now = Clock::now();
        for (auto it = mPendingDeletes.begin(); it != mPendingDeletes.end();) {
            PendingDelete& pending = it->second;
            const monitor::MonitorId server = pending.transfer->server.monitorId;
            if (!connection(server)) {
                it = mPendingDeletes.erase(it);
                continue;
            }
            if (!sendingOrPending(pending.transfer->status)) {
                // Again at every merge, until the server no longer lists it.
                deletes.push_back({server, it->first});
            } else if (now - pending.requested >= mDeleteGiveUp) {
                // Its suspend was refused or lost: show it again rather than let it go
                // on sending unseen.
                mTransfers[it->first] = pending.transfer;
                mNewerStartHeld = mNewerStartHeld || startsAfterNewest(*pending.transfer);
                givenUp.push_back(it->first);
                it = mPendingDeletes.erase(it);
                continue;
            } else if (now - pending.lastSuspend >= kSuspendRetry) {
                suspends.push_back({server, it->first});
                pending.lastSuspend = now;
            }
            ++it;
        }
    }
    // The command threads' locks are taken only after the monitor's is released.
    for (const Command& command : deletes) {
        if (MonitorConnection* server = commandConnection(command.server))
            server->commands().deleteTransfer(command.transferId);
    }
    for (const Command& command : suspends) {
        if (MonitorConnection* server = commandConnection(command.server))
            server->commands().suspendTransfer(command.transferId);
    }
    for (const std::string& transferId : givenUp) {
        emit statusWarning(StatusMessage(
            tr("Transfer %1 did not stop sending and was not deleted.").arg(QString::fromStdString(transferId))));
    }
}

bool TransfersMonitor::startsAfterNewest(const monitor::Transfer& transfer) const
{
    const QDateTime& start = transfer.metrics.start;
    return start.isValid() && (!mNewestStart.isValid() || start > mNewestStart);
}

void TransfersMonitor::announceNewArrivals()
{
    // Every transfer the table held before started no later than the newest one: only
    // a record written since can be newer, and the merge noted whether one was.
    if (!mNewerStartHeld)
        return;
    mNewerStartHeld = false;
    // Collected first: a receiver may change the table.
    std::vector<std::string> arrivals;
    for (const auto& entry : mTransfers) {
        if (startsAfterNewest(*entry.second)) {
            mNewestStart = entry.second->metrics.start;
            mNewestId = entry.first;
            arrivals.push_back(entry.first);
        }
    }
    for (const std::string& transferId : arrivals)
        emit newTransferArrival(transferId);
}

void TransfersMonitor::announceFinishedTransfers()
{
    std::vector<std::pair<std::string, monitor::Status>> finished;
    for (auto it = mWatchList.begin(); it != mWatchList.end();) {
        const monitor::Transfer held = transfer(it->first);
        if (!held.id.empty() && monitor::isFinished(held.status)) {
            finished.emplace_back(it->first, held.status);
            it = mWatchList.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& [transferId, status] : finished) {
        const auto locations = transferLocations(transferId);
        emit transferFinished(transferId, status, locations.first, locations.second);
    }
}

void TransfersMonitor::onMonitorFinished(monitor::MonitorId id)
{
    const auto it = mConnections.find(id);
    // The end was queued: by now the key may belong to a newer connection.
    if (it == mConnections.end() || !it->second->transfers().isFinished())
        return;
    MonitorConnection& ended = *it->second;
    if (ended.errorState() != AsyncAPIRequest::Ok) {
        {
            QMutexLocker lock(&mMutex);
            pruneTransfers(id, IdSet());
        }
        emit statusError(StatusMessage(
            tr("Could not monitor server: %1").arg(QString::fromStdString(ended.transfers().hostName()))));
        emit transfersUpdate();
    }
    dropConnection(it);
}

void TransfersMonitor::dropConnection(Connections::iterator it)
{
    // Its threads end on their own, later: what they still send is not for this object.
    it->second->disconnectFrom(this);
    // A later connection to the server counts afresh.
    mLeftOut.erase(it->first);
    mConnections.erase(it);
}

void TransfersMonitor::shutdown()
{
    if (mConnections.empty())
        return;
    // Every thread of every server interrupted at once, then waited for together: the
    // event log's threads look transfers up in this object, which is about to go. Once
    // interrupted, none of them waits on a server any more; one that is late (and
    // named in the log) is still waited for, as it may yet reach this object.
    for (auto& entry : mConnections)
        entry.second->interrupt();
    const QDeadlineTimer deadline(kShutdownWaitMs);
    for (auto& entry : mConnections) {
        if (!entry.second->waitForEnd(deadline))
            entry.second->waitForEnd(QDeadlineTimer(QDeadlineTimer::Forever));
        entry.second->disconnectFrom(this);
    }
    mConnections.clear();
}

void TransfersMonitor::loadHistory(QSettings& settings)
{
    // The history names locations by the ids of the run that recorded it; remote
    // locations have new ones in this run, which the location list knows them by.
    const LocationModel* locations = LocationModel::instanceOrNull();
    const auto currentId = [locations](const Location::ID& id) { return locations ? locations->currentId(id) : id; };
    const int size = settings.beginReadArray(QStringLiteral("history"));
    for (int i = 0; i < size; ++i) {
        settings.setArrayIndex(i);
        addHistory(settings.value(QStringLiteral("id")).toString().toStdString(),
                   currentId(settings.value(QStringLiteral("sendId")).toUuid()),
                   currentId(settings.value(QStringLiteral("recvId")).toUuid()),
                   settings.value(QStringLiteral("dropFolder")).toString());
    }
    settings.endArray();
}

void TransfersMonitor::saveHistory(QSettings& settings) const
{
    settings.remove(QStringLiteral("history"));
    if (mHistory.empty())
        return;
    settings.beginWriteArray(QStringLiteral("history"), static_cast<int>(mHistory.size()));
    int index = 0;
    for (const HistoryEntry& entry : mHistory) {
        settings.setArrayIndex(index++);
        settings.setValue(QStringLiteral("id"), QString::fromStdString(entry.transferId));
        settings.setValue(QStringLiteral("sendId"), entry.sendId);
        settings.setValue(QStringLiteral("recvId"), entry.recvId);
        if (!entry.dropFolder.isEmpty())
            settings.setValue(QStringLiteral("dropFolder"), entry.dropFolder);
    }
    settings.endArray();
}
