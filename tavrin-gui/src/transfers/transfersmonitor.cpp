#include "transfersmonitor.h"

#include "core/statusrelay.h"
#include "locations/locationmodel.h"

#include <QSettings>

namespace {
constexpr std::size_t kHistoryLimit = 100;
} // namespace

TransfersMonitor::TransfersMonitor()
{
    relayStatus(this);
}

TransfersMonitor::~TransfersMonitor() = default;

bool TransfersMonitor::startMonitoring(const Location::ID& location, UserMode)
{
    return LocationModel::instance()->find(location) != nullptr;
}

bool TransfersMonitor::stopMonitoring(const Location::ID& location)
{
    return LocationModel::instance()->find(location) != nullptr;
}

void TransfersMonitor::addHistory(const std::string& transferId, const Location::ID& sendId,
                                  const Location::ID& recvId)
{
    mTransferLocations.insert(QString::fromStdString(transferId), qMakePair(sendId, recvId));
    mHistory.push_back(HistoryEntry{transferId, sendId, recvId});
    while (mHistory.size() > kHistoryLimit)
        mHistory.pop_front();
}

std::vector<TransfersMonitor::HistoryEntry> TransfersMonitor::history() const
{
    return std::vector<HistoryEntry>(mHistory.begin(), mHistory.end());
}

std::pair<Location::ID, Location::ID> TransfersMonitor::transferLocations(
    const std::string& transferId) const
{
    const auto it = mTransferLocations.constFind(QString::fromStdString(transferId));
    if (it == mTransferLocations.constEnd())
        return {};
    return {it->first, it->second};
}

void TransfersMonitor::watchTransfer(const Location::ID& location, const std::string& transferId)
{
    const QString id = QString::fromStdString(transferId);
    if (!mWatchList.contains(id))
        mWatchList.insert(id, location);
}

monitor::Transfer TransfersMonitor::transfer(const std::string& transferId) const
{
    return mTransfers.value(QString::fromStdString(transferId));
}

std::vector<monitor::Transfer> TransfersMonitor::transfers() const
{
    return std::vector<monitor::Transfer>(mTransfers.cbegin(), mTransfers.cend());
}

void TransfersMonitor::onTransfersUpdate(monitor::MonitorId id, monitor::TransfersRef transfers)
{
    for (auto it = mTransfers.begin(); it != mTransfers.end();) {
        if (it->server.monitorId == id)
            it = mTransfers.erase(it);
        else
            ++it;
    }
    if (transfers) {
        for (const monitor::Transfer& transfer : *transfers)
            mTransfers.insert(QString::fromStdString(transfer.id), transfer);
    }
    emit transfersUpdate();
}

void TransfersMonitor::loadHistory(QSettings& settings)
{
    const int size = settings.beginReadArray(QStringLiteral("history"));
    for (int i = 0; i < size; ++i) {
        settings.setArrayIndex(i);
        addHistory(settings.value(QStringLiteral("id")).toString().toStdString(),
                   settings.value(QStringLiteral("sendId")).toUuid(),
                   settings.value(QStringLiteral("recvId")).toUuid());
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
    }
    settings.endArray();
}
