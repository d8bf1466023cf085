/*
 * Turns the polls of sending servers into revocations on the receiving ones. keep() and load()
 * fill mKept; each polled list passes through markEnded, which flags entries, and then
 * revokeEnded, which groups the flagged ones by receiving location and starts a thread for each
 * group. onRevokeFinished removes what was taken back, sets a retry time when names are left over,
 * and calls revokeEnded again. An entry stays in the settings until its removal is saved, so an
 * interrupted revocation is taken up by the next run.
 */
#include "receivecredentialkeeper.h"

#include "locations/locationmodel.h"
#include "revokecredentialrequest.h"
#include "transfersmonitor.h"

#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>

namespace {

const QString kSettingsArray = QStringLiteral("receiveCredentials");
const QString kSendKey = QStringLiteral("sendId");
const QString kTransferKey = QStringLiteral("transferId");
const QString kRecvKey = QStringLiteral("recvId");
const QString kNameKey = QStringLiteral("name");

} // namespace

ReceiveCredentialKeeper::ReceiveCredentialKeeper()
{
    if (TransfersMonitor* monitor = TransfersMonitor::instanceOrNull())
        connect(monitor, &TransfersMonitor::serverListed, this, &ReceiveCredentialKeeper::onServerListed);
}

ReceiveCredentialKeeper::~ReceiveCredentialKeeper()
{
    for (const auto& running : mRevoking) {
        // Cut off first, so that a thread that ends later no longer reports here. Its entries stay
        // in the settings as last saved.
        running.second->disconnect(this);
        retireRequestThread(running.second);
    }
}

void ReceiveCredentialKeeper::keep(const Location::ID& sendId, const std::string& transferId,
                                   const Location::ID& recvId, const std::string& credentialName)
{
    // Without a name there is nothing to revoke, and without a transfer id no list could show the
    // end.
    if (credentialName.empty() || transferId.empty())
        return;
    // The front is the oldest entry. It may go even while a thread is revoking it, since
    // onRevokeFinished looks entries up by name and not by place.
    if (mKept.size() >= kMaxKept)
        mKept.erase(mKept.begin());
    mKept.push_back({Entry{sendId, transferId, recvId, credentialName, false}, false});
    saveNow();
}

std::vector<ReceiveCredentialKeeper::Entry> ReceiveCredentialKeeper::entries() const
{
    std::vector<Entry> entries;
    entries.reserve(mKept.size());
    for (const Kept& kept : mKept)
        entries.push_back(kept.entry);
    return entries;
}

void ReceiveCredentialKeeper::onServerListed(monitor::MonitorId id, const monitor::TransfersRef& transfers)
{
    // A null list says nothing about the transfers and is ignored, while an empty one counts: it
    // ends the entries of that server that were listed before.
    if (transfers && markEnded(id, *transfers))
        revokeEnded();
}

bool ReceiveCredentialKeeper::markEnded(monitor::MonitorId id, const std::vector<monitor::Transfer>& transfers)
{
    const LocationModel* locations = LocationModel::instanceOrNull();
    std::unordered_map<std::string_view, monitor::Status> listed;
    bool anyEnded = false;
    for (Kept& kept : mKept) {
        if (kept.ended)
            continue;
        const Location* sender = locations ? locations->find(kept.entry.sendId) : nullptr;
        if (!sender) {
            // Its transfer can no longer be watched.
            kept.ended = true;
            anyEnded = true;
            continue;
        }
        if (monitor::monitorId(*sender) != id)
            continue;
        // Built at the first entry that belongs to this server, so polls of servers without open
        // entries cost no table. The keys are views into `transfers` and must not outlive it.
        if (listed.empty()) {
            for (const monitor::Transfer& transfer : transfers)
                listed.emplace(transfer.id, transfer.status);
        }
        const auto found = listed.find(kept.entry.transferId);
        if (found != listed.end())
            kept.entry.listed = true;
        // A listed transfer goes by its status. An absent one has ended only if it was listed
        // before: a poll answered before a new transfer showed up leaves its entry waiting, while
        // the same absence after one sighting means deletion.
        kept.ended = found != listed.end() ? monitor::isFinished(found->second) : kept.entry.listed;
        anyEnded = anyEnded || kept.ended;
    }
    return anyEnded;
}

void ReceiveCredentialKeeper::revokeEnded()
{
    const LocationModel* locations = LocationModel::instanceOrNull();
    const auto now = Clock::now();
    std::map<Location::ID, std::vector<std::string>> byReceiver;
    bool dropped = false;
    for (auto it = mKept.begin(); it != mKept.end();) {
        // Refers into the entry, so it must not be used once the entry is erased below.
        const Location::ID& recvId = it->entry.recvId;
        if (!it->ended || mRevoking.count(recvId)) {
            ++it;
            continue;
        }
        if (!locations || !locations->find(recvId)) {
            // Nothing left to revoke it with; it ends on its server when idle.
            it = mKept.erase(it);
            dropped = true;
            continue;
        }
        // A location still within its retry interval is left out. Its entries keep their ended
        // flag, so a later call picks them up.
        const auto retry = mRetryAfter.find(recvId);
        if (retry == mRetryAfter.end() || retry->second <= now)
            byReceiver[recvId].push_back(it->entry.credentialName);
        ++it;
    }
    if (dropped)
        saveNow();
    for (auto& [recvId, names] : byReceiver) {
        // Cannot be null: byReceiver holds only ids that find() returned in the loop above.
        const Location& receiver = *locations->find(recvId);
        auto* request = new RevokeCredentialRequest(receiver.mAddress.toStdString(), receiver.apiControlPort,
                                                    receiver.mLogin, std::move(names));
        // The lambda runs after byReceiver is gone, so it needs its own copy.
        const Location::ID id = recvId;
        // Connected and entered in mRevoking before the start, so that even a thread that ends at
        // once is handled. With `this` as context the lambda runs in the GUI thread, which is why
        // the maps need no lock.
        connect(request, &QThread::finished, this, [this, request, id] { onRevokeFinished(request, id); });
        mRevoking.emplace(recvId, request);
        request->start(QThread::LowPriority);
    }
}

void ReceiveCredentialKeeper::onRevokeFinished(RevokeCredentialRequest* request, const Location::ID& recvId)
{
    mRevoking.erase(recvId);
    // Copied, and compared with names(), before the request is let go of, as it may not be used
    // after that. If two of three names were revoked, two entries go, the third stays flagged and
    // `all` is false.
    const std::vector<std::string> revoked = request->revoked();
    const bool all = revoked.size() == request->names().size();
    retireRequestThread(request);
    const std::set<std::string> gone(revoked.begin(), revoked.end());
    // Matches the receiver too, so that an equal name issued by another location is left alone.
    mKept.erase(std::remove_if(mKept.begin(), mKept.end(),
                               [&](const Kept& kept) {
                                   return kept.entry.recvId == recvId && gone.count(kept.entry.credentialName);
                               }),
                mKept.end());
    if (all) {
        mRetryAfter.erase(recvId);
    } else {
        // Holds back calls made for other reasons: a transfer that ends 5 seconds from now starts
        // no new thread for this location, as 25 seconds are still to go.
        mRetryAfter[recvId] = Clock::now() + kRetryInterval;
        QTimer::singleShot(kRetryInterval, this, &ReceiveCredentialKeeper::revokeEnded);
    }
    if (!revoked.empty())
        saveNow();
    // Emitted after removal and saving, so a listener that reads entries() no longer finds the
    // name.
    for (const std::string& name : revoked)
        emit credentialRevoked(name);
    // Those that ended while this location's thread ran.
    revokeEnded();
}

void ReceiveCredentialKeeper::load(QSettings& settings)
{
    const LocationModel* locations = LocationModel::instanceOrNull();
    const auto currentId = [locations](const Location::ID& id) { return locations ? locations->currentId(id) : id; };
    const int size = settings.beginReadArray(kSettingsArray);
    std::set<Location::ID> senders;
    for (int i = 0; i < size && mKept.size() < kMaxKept; ++i) {
        settings.setArrayIndex(i);
        Entry entry{currentId(settings.value(kSendKey).toUuid()),
                    settings.value(kTransferKey).toString().toStdString(),
                    currentId(settings.value(kRecvKey).toUuid()), settings.value(kNameKey).toString().toStdString(),
                    true};
        if (entry.transferId.empty() || entry.credentialName.empty())
            continue;
        senders.insert(entry.sendId);
        // The ended flag is not saved. As `listed` is true here, the first list from the sending
        // server settles the entry, even when the transfer is no longer in it.
        mKept.push_back({std::move(entry), false});
    }
    settings.endArray();
    // Their sending servers are watched again, so that their ends are seen.
    if (TransfersMonitor* monitor = TransfersMonitor::instanceOrNull()) {
        for (const Location::ID& sender : senders)
            monitor->startMonitoring(sender, TransfersMonitor::NormalUser);
    }
}

void ReceiveCredentialKeeper::save(QSettings& settings) const
{
    // Removed first, because writing a shorter array would leave the keys of the surplus elements
    // behind.
    settings.remove(kSettingsArray);
    if (mKept.empty())
        return;
    settings.beginWriteArray(kSettingsArray, static_cast<int>(mKept.size()));
    int index = 0;
    for (const Kept& kept : mKept) {
        settings.setArrayIndex(index++);
        settings.setValue(kSendKey, kept.entry.sendId);
        settings.setValue(kTransferKey, QString::fromStdString(kept.entry.transferId));
        settings.setValue(kRecvKey, kept.entry.recvId);
        settings.setValue(kNameKey, QString::fromStdString(kept.entry.credentialName));
    }
    settings.endArray();
}

void ReceiveCredentialKeeper::saveNow() const
{
    QSettings settings;
    save(settings);
}
