#pragma once
// Servers played by script for the client's tests, where a real one cannot send what a
// test needs: a sending server whose transfer list the test sets (read by a polling
// thread of the monitor's own kind into the application's monitor), and a file server
// with one root and one listing.

#include "jsonreader.h"
#include "serversessions.h"
#include "testpeer.h"
#include "transfers/transfersmonitor.h"
#include "transfers/transfersrequest.h"

#include <QObject>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace scripted {

// The name of a request as the client writes it.
inline std::string requestName(const std::string& request)
{
    zv::JsonReader reader;
    std::string name;
    if (reader.parse(request) && reader.root())
        reader.root()->get("request", name);
    return name;
}

// The request id a request names in its parameters, or 0.
inline std::uint64_t requestIdOf(const std::string& request)
{
    zv::JsonReader reader;
    std::uint64_t id = 0;
    if (reader.parse(request) && reader.root()) {
        if (const zv::JsonNode* parameters = reader.root()->find("parameters"))
            parameters->get("requestId", id);
    }
    return id;
}

// One finished transfer record of a scripted server's list.
inline std::string finishedRecord(int index, const std::string& destinationPath = "/srv/in")
{
    return "{\"transferId\": \"T" + std::to_string(index) + "\", \"status\": \"complete\", \"destinationId\": \"D\","
        " \"requestTime\": " + std::to_string(1700000000000000ull + static_cast<std::uint64_t>(index) * 1000000ull)
        + ", \"totalBytes\": 65536, \"owner\": \"alice\", \"destinationPath\": \"" + destinationPath + "\"}";
}

inline std::string transferList(int count, const std::string& destinationPath = "/srv/in")
{
    std::string list = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            list += ", ";
        list += finishedRecord(i, destinationPath);
    }
    return list + "]";
}

// A sending server played by script: logs anyone in and lists what `transfers`
// holds at each poll (a whole JSON array). A polling thread of the monitor's own kind
// reads it and hands its lists to the application's monitor, as a monitored server's
// thread does.
class ScriptedSender final
{
public:
    static constexpr monitor::MonitorId kMonitorId = 4242;

    explicit ScriptedSender(std::string transfers)
    {
        setTransfers(std::move(transfers));
    }

    ~ScriptedSender()
    {
        if (mPolling)
            shutdownRequestThread(mPolling.get());
        TransfersMonitor::instance()->removeServerTransfers(kMonitorId);
    }

    void start()
    {
        mPeer.serve([this](const std::string& request) {
            const std::string name = requestName(request);
            if (name == "authAsync")
                return std::vector<std::string> {testpeer::reply(true, "", "{\"requestId\": 1}")};
            if (name == "getServerInfo") {
                return std::vector<std::string> {testpeer::reply(
                    true, "", "{\"apiVersion\": 27, \"serverId\": \"SCRIPTED\", \"user\": {\"userName\": \"alice\"}}")};
            }
            if (name == "send.getTransfers")
                return std::vector<std::string> {*std::atomic_load(&mReply)};
            return std::vector<std::string> {testpeer::reply(true, "", "[]")};
        });
        mPolling = std::make_unique<TransfersRequest>(kMonitorId, "127.0.0.1", mPeer.port(), connectiontest::userLogin());
        QObject::connect(mPolling.get(), &TransfersRequest::transfersUpdate, TransfersMonitor::instance(),
                         &TransfersMonitor::onTransfersUpdate);
        QObject::connect(mPolling.get(), &TransfersRequest::transfersLeftOut, TransfersMonitor::instance(),
                         &TransfersMonitor::onTransfersLeftOut);
        mPolling->start();
    }

    void setTransfers(const std::string& transfers)
    {
        std::atomic_store(&mReply, std::make_shared<const std::string>(testpeer::reply(true, "", transfers)));
    }

private:
    std::shared_ptr<const std::string> mReply;
    testpeer::ScriptedPeer mPeer;
    std::unique_ptr<TransfersRequest> mPolling;
};

// A file server played by script: one root "/in" whose listing holds `names` (as
// JSON string literals), files of 1 byte.
inline testpeer::ScriptedPeer::Handler scriptedListing(const std::vector<std::string>& names)
{
    std::string files;
    for (const std::string& name : names) {
        if (!files.empty())
            files += ", ";
        files += "{\"name\": " + name + ", \"type\": 4, \"size\": 1, \"mtime\": 1700000000, \"access\": 6}";
    }
    const std::string roots = "{\"lsRoots\": {\"path\": \"\", \"files\": [{\"name\": \"/in\", \"type\": 8}]}}";
    const std::string listing = "{\"ls\": {\"path\": \"/in/\", \"files\": [" + files + "]}}";
    return [roots, listing](const std::string& request) {
        const std::string name = requestName(request);
        if (name == "authAsync")
            return std::vector<std::string> {testpeer::reply(true, "", "{\"requestId\": 1}")};
        if (name == "getServerInfo")
            return std::vector<std::string> {testpeer::reply(true, "", "{\"apiVersion\": 27}")};
        if (name == "lsRootsAsync")
            return std::vector<std::string> {testpeer::reply(true, "", "{\"requestId\": 2}")};
        if (name == "lsAsync")
            return std::vector<std::string> {testpeer::reply(true, "", "{\"requestId\": 3}")};
        if (name == "getRequestResult") {
            const std::uint64_t id = requestIdOf(request);
            return std::vector<std::string> {testpeer::reply(true, "", id == 2 ? roots : id == 3 ? listing : "")};
        }
        return std::vector<std::string> {testpeer::reply(true, "")};
    };
}

} // namespace scripted
