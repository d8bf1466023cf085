/*
 * Ties one server's receiver, UDP socket and transfer engine to the server's start and stop hooks.
 * Starting makes the key first, then opens the TCP listener and the UDP socket on one port number,
 * publishes the port and public key in the server's receiver info, and launches a housekeeping
 * thread. That thread polls the bandwidth limits into the two rate limiters and prunes the event
 * log until stopping wakes it. The mutex guards the stop flag that the thread and the stop path
 * share.
 */
#include "transferservice.h"

#include "debug.h"
#include "requestregistry.h"
#include "serverstate.h"

namespace zv::tavrin::server {

TransferService::TransferService(ServerState& server)
    : mServer(server),
      mUdp(mLog, mDestinations, server.serverId()),
      mEngine(std::make_unique<TransferEngine>(mLog, mDestinations, mManifests, mOutgoing, server.serverId())) {}

TransferService::~TransferService() {
    stop();
}

// A token session never counts as raised, even with both flags set.
bool TransferService::raised(const Session::Identity& who) {
    return who.raised && who.superuserAllowed && who.kind != Session::Kind::Token;
}

bool TransferService::sees(const Session::Identity& who, const std::string& owner, const std::string& tokenSession) {
    // Tokens see by session alone, never by owner name. The empty check keeps a token without a
    // session from matching items whose session is empty too.
    if (who.kind == Session::Kind::Token) {
        return !who.tokenSession.empty() && tokenSession == who.tokenSession;
    }
    return raised(who) || owner == who.userName;
}

bool TransferService::start(std::string* error) {
    const ServerConfig& config = mServer.config();
    // The receiver presents the server's certificate when it has one; otherwise
    // a key of its own (kept in the state folder, so its fingerprint stays).
    const bool fromFiles = !config.isLocal() && !config.tlsCert.empty() && !config.tlsKey.empty();
    const bool keyOk = fromFiles ? mKey.loadFiles(config.tlsCert, config.tlsKey, error)
                                 : mKey.makeSelfSigned(config.isLocal() ? std::string() : config.stateDir, error);
    if (!keyOk) {
        return false;
    }

    auto authenticate = [this](const std::string& user, const std::string& password) {
        return mServer.users().authenticate(user, password);
    };
    const std::string bindHost = config.isLocal() ? std::string("0.0.0.0") : config.recvAddress;
    NetAddress address;
    // The TCP data listener and the UDP socket share one port number; with port
    // 0 the system picks the TCP port and UDP follows, retrying on a clash.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Each attempt needs a new receiver, because the previous one is discarded when UDP cannot
        // bind to its port.
        mReceiver = std::make_unique<DataReceiver>(authenticate, mKey, mServer.serverId(), mIncoming);
        mReceiver->setTrace(config.tracePackets);
        if (!lookupNetHostByName(bindHost, config.recvPort, &address, error) || !mReceiver->listen(address, error)) {
            mReceiver.reset();
            return false;
        }
        NetAddress udpAddress;
        lookupNetHostByName(bindHost, mReceiver->port(), &udpAddress, nullptr);
        std::string udpError;
        if (mUdp.bind(udpAddress, &udpError)) {
            break;
        }
        mReceiver.reset();
        // A configured port gets a single try, since another round would ask for the same number.
        // With port 0 the system may pick another, for up to 20 attempts.
        if (config.recvPort != 0 || attempt == 19) {
            *error = udpError;
            return false;
        }
    }
    mUdp.setTrace(config.tracePackets);

    // Reading the current info first keeps the fields that are not set here.
    ServerState::ReceiverInfo info = mServer.receiverInfo();
    info.port = mReceiver->port();
    info.publicKey = mKey.publicKey();
    info.encryptionEnabled = true;
    mServer.setReceiverInfo(info);
    ZV_LOG_INFO("Receiver listening on port %u\n", static_cast<unsigned>(info.port));

    std::lock_guard<std::mutex> lock(mMutex);
    mStarted = true;
    mHousekeeping = std::thread([this] { housekeeping(); });
    return true;
}

void TransferService::stop() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping) {
            return;
        }
        mStopping = true;
        // Ends the thread's wait early, so the join need not sit out the 500 ms. The lock is
        // released before joining because the thread must take it again to leave its wait.
        mWake.notify_all();
    }
    if (mHousekeeping.joinable()) {
        mHousekeeping.join();
    }
    mEngine->pauseAll();
    if (mReceiver) {
        mReceiver->stop();
    }
    mUdp.stop();
}

void TransferService::housekeeping() {
    ServerState::BandwidthLimits applied{};
    applied.incomingRate = applied.outgoingRate = -2; // forces the first update
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mStopping) {
        const ServerState::BandwidthLimits now = mServer.bandwidthLimits();
        // -1 stands for an inactive limit. An active rate of 500 is passed on once, and -1 follows
        // when the limit is switched off; unchanged values cause no call.
        const double in = now.incomingActive ? now.incomingRate : -1;
        const double out = now.outgoingActive ? now.outgoingRate : -1;
        if (in != applied.incomingRate) {
            mIncoming.setRate(in);
            applied.incomingRate = in;
        }
        if (out != applied.outgoingRate) {
            mOutgoing.setRate(out);
            applied.outgoingRate = out;
        }
        mLog.prune();
        // The mutex is free only during this wait, so a stop request gets in between rounds, not
        // during one.
        mWake.wait_for(lock, std::chrono::milliseconds(500));
    }
}

namespace {

const RequestRegistry::Registrar hooks(
    [](ServerState& server) {
        std::string error;
        if (!server.component<TransferService>().start(&error)) {
            ZV_LOG_ERROR("Cannot start the receiver: %s\n", error.c_str());
        }
    },
    [](ServerState& server) { server.component<TransferService>().stop(); });

} // namespace

} // namespace zv::tavrin::server
