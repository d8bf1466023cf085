#pragma once
// Two real server programs on 127.0.0.1 for the transfer monitor's tests: a sender,
// which the monitor polls, and a receiver; transfers are started on the sender through
// an API session of the test's own, as the send and receive panel would.

#include "api.h"
#include "apisecuritycontext.h"
#include "core/location.h"
#include "core/metatypes.h"
#include "core/statusmessage.h"
#include "core/statusrelay.h"
#include "jsonnode.h"
#include "locations/locationmodel.h"
#include "platform.h"
#include "privatestring.h"
#include "serversessions.h"
#include "standaloneserver.h"

#include <QFile>
#include <QSignalSpy>
#include <QStringList>
#include <QThread>

#include <memory>
#include <string>
#include <vector>

namespace monitortest {

using connectiontest::StandaloneServer;
using connectiontest::userLogin;

// A size that keeps a transfer running for minutes through a slow destination.
constexpr std::uint64_t kLongItemSize = 256ull << 20;
// The slow destination's cap: 2 Mbit/s.
constexpr double kSlowRateKbps = 2000.0;

class TransferServers final
{
public:
    bool start()
    {
        return mSender.start() && mReceiver.start() && connectSender() && readReceiver();
    }

    StandaloneServer& sender() { return mSender; }
    StandaloneServer& receiver() { return mReceiver; }
    zv::tavrin::API& senderApi() { return mApi; }

    // After the sender was restarted: a new session and, since destinations do not
    // outlive the server, new destinations.
    bool connectSender()
    {
        mApi.close();
        mFastDestination.clear();
        mSlowDestination.clear();
        for (int attempt = 0; attempt < 100; ++attempt) {
            try {
                mApi.connect("127.0.0.1", mSender.port(), 20);
                return mApi.auth(connectiontest::kUser, connectiontest::kPassword);
            } catch (const zv::tavrin::APIError&) {
                QThread::msleep(100);
            }
        }
        return false;
    }

    // The sender as a location of the location model.
    Location senderLocation(const QString& name, const LoginCredentials& login = userLogin()) const
    {
        Location location;
        location.mName = name;
        location.mAddress = QStringLiteral("127.0.0.1");
        location.apiControlPort = mSender.port();
        location.mLogin = login;
        return location;
    }

    // A file of `size` bytes copied into the receiver's root: finishes at once.
    std::string startQuickTransfer(const std::string& name, std::size_t size = 65536)
    {
        const QString source = mSender.rootPath() + QLatin1Char('/') + QString::fromStdString(name);
        QFile file(source);
        if (!file.open(QIODevice::WriteOnly))
            return std::string();
        file.write(QByteArray(static_cast<int>(size), 'q'));
        file.close();
        zv::tavrin::ManifestMappings mappings;
        mappings[receiverTarget(name)] = ManifestMapping{source.toStdString(), 0, 0, 0};
        return startTransfer(mappings, destination(false), nullptr);
    }

    // One item of kLongItemSize described, not read: sent as zeros through the slow
    // destination and discarded by the receiver, so that it runs for minutes.
    std::string startLongTransfer(const std::string& name)
    {
        zv::tavrin::ManifestMappings mappings;
        mappings[receiverTarget(name)] = ManifestMapping{"/long/" + name, 4, kLongItemSize, 0};
        const int noFiles = 0;
        return startTransfer(mappings, destination(true), &noFiles);
    }

    // A real file of kLongItemSize (sparse) read by the sender and written by the
    // receiver, through the slow destination: runs for minutes and reports its file
    // read and network send rates.
    std::string startLongFileTransfer(const std::string& name)
    {
        const QString source = mSender.rootPath() + QLatin1Char('/') + QString::fromStdString(name);
        QFile file(source);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(static_cast<qint64>(kLongItemSize)))
            return std::string();
        file.close();
        zv::tavrin::ManifestMappings mappings;
        mappings[receiverTarget(name)] = ManifestMapping{source.toStdString(), 0, 0, 0};
        return startTransfer(mappings, destination(true), nullptr);
    }

    // The sender's own record of the transfer; undefined when it no longer lists it.
    zv::JsonNode serverRecord(const std::string& transferId)
    {
        ApiResponse response;
        zv::JsonNode record;
        if (!mApi.getTransfers(&response))
            return record;
        for (const zv::JsonNode* element : response.result.mSequence) {
            const zv::JsonNode* id = element->find("transferId");
            if (id && id->mText == transferId)
                element->copyTo(record);
        }
        return record;
    }

    std::string serverStatus(const std::string& transferId)
    {
        const zv::JsonNode record = serverRecord(transferId);
        const zv::JsonNode* status = record.find("status");
        return status ? status->mText : std::string();
    }

private:
    std::string receiverTarget(const std::string& name) const
    {
        return (mReceiver.rootPath() + QLatin1Char('/') + QString::fromStdString(name)).toStdString();
    }

    bool readReceiver()
    {
        zv::tavrin::API receiver;
        receiver.connect("127.0.0.1", mReceiver.port(), 20);
        ApiResponse info;
        if (!receiver.getServerInfo(&info))
            return false;
        const zv::JsonNode* data = info.result.find("receiver");
        return data && data->get("receiverPort", mReceiverPort) && info.result.get("publicKey", mReceiverKey);
    }

    std::string destination(bool slow)
    {
        std::string& id = slow ? mSlowDestination : mFastDestination;
        if (!id.empty())
            return id;
        const bool authenticate = false;
        const double cap = kSlowRateKbps;
        ApiResponse response;
        if (mApi.createDestination("127.0.0.1", slow ? &cap : nullptr, &mReceiverPort, &authenticate, &mReceiverKey,
                                   nullptr, nullptr, &response))
            response.result.get("destinationId", id);
        return id;
    }

    std::string startTransfer(const zv::tavrin::ManifestMappings& mappings, const std::string& destinationId,
                              const int* flags)
    {
        ApiResponse response;
        std::string manifestId;
        std::string transferId;
        if (!mApi.createManifest(mappings, nullptr, &response) || !response.result.get("manifestId", manifestId)
            || !mApi.waitForManifest(manifestId, &response))
            return transferId;
        // The receiver takes nothing but a credential it issued for exactly these targets.
        const SharedApi receiver = connectiontest::logIn(mReceiver.port());
        std::vector<std::string> targets;
        for (const auto& mapping : mappings)
            targets.push_back(mapping.first.generic_string());
        zv::tavrin::ReceiveCredential credential;
        if (!receiver || !receiver->createReceiveCredential(mReceiver.rootPath().toStdString(), targets, credential))
            return transferId;
        std::string password = PrivateString::decrypt(credential.password);
        const zv::WipeOnExit wipe(password);
        if (mApi.createTransfer(destinationId, manifestId, nullptr, flags, nullptr, &credential.userName, &password,
                                &response))
            response.result.get("transferId", transferId);
        return transferId;
    }

    StandaloneServer mSender;
    StandaloneServer mReceiver;
    zv::tavrin::API mApi;
    std::uint16_t mReceiverPort = 0;
    std::string mReceiverKey;
    std::string mFastDestination;
    std::string mSlowDestination;
};

// What the monitor needs around it in a test process: the registered cross-thread
// types, TLS, the status relay (whose warnings the tests watch), the location model
// with the sender as a location, and the two servers.
class MonitorEnvironment final
{
public:
    MonitorEnvironment() = default;
    ~MonitorEnvironment()
    {
        locations.reset();
        relay.reset();
        if (mSecurityInitialized)
            zv::tavrin::ApiSecurityContext::cleanup();
    }
    MonitorEnvironment(const MonitorEnvironment&) = delete;
    MonitorEnvironment& operator=(const MonitorEnvironment&) = delete;

    bool start()
    {
        connectiontest::initClientNetworking();
        mSecurityInitialized = true;
        relay = std::make_unique<StatusRelay>(nullptr);
        relay->startDelivery();
        locations = std::make_unique<LocationModel>();
        if (!servers.start())
            return false;
        const Location sender = servers.senderLocation(QStringLiteral("sender"));
        senderId = sender.id;
        locations->addLocation(sender);
        return true;
    }

    TransferServers servers;
    std::unique_ptr<StatusRelay> relay;
    std::unique_ptr<LocationModel> locations;
    Location::ID senderId;

private:
    bool mSecurityInitialized = false;
};

// The texts of the status messages a spy caught.
inline QStringList messageTexts(const QSignalSpy& spy)
{
    QStringList list;
    for (const QList<QVariant>& arguments : spy)
        list << arguments.at(0).value<StatusMessage>().text();
    return list;
}

} // namespace monitortest
