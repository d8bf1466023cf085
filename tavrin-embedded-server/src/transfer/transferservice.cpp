#include "transferservice.h"

#include "api/requestregistry.h"
#include "api/serverstate.h"
#include "debug.h"
#include "jsonreader.h"
#include "jsonwriter.h"
#include "state/receivecredentials.h"
#include "state/statefile.h"
#include "util/jsonbuild.h"

#include <cstdio>

#include <unistd.h>

namespace zv::tavrin::server {

namespace {

ManifestCaps manifestCaps(const ServerConfig& config)
{
    ManifestCaps caps;
    caps.items = config.maxManifestItemsPerUser;
    caps.stateBytes = config.maxManifestBytesPerUser;
    return caps;
}

} // namespace

TransferService::TransferService(ServerState& server)
    : mServer(server)
    , mManifests(manifestCaps(server.config()))
    , mUdp(mLog, mDestinations, server.serverId())
    , mEngine(std::make_unique<TransferEngine>(mLog, mDestinations, mManifests, mOutgoing, server.serverId()))
{
}

TransferService::~TransferService()
{
    stop();
}

bool TransferService::raised(const Session::Identity& who)
{
    return who.raised && who.superuserAllowed && who.kind != Session::Kind::Token;
}

bool TransferService::sees(const Session::Identity& who, const std::string& owner, const std::string& tokenSession)
{
    if (who.kind == Session::Kind::Token) {
        return !who.tokenSession.empty() && tokenSession == who.tokenSession;
    }
    return raised(who) || owner == who.userName;
}

std::unique_ptr<DataReceiver> TransferService::makeReceiver(const DataReceiver::Authenticate& authenticate,
                                                            ReceiveCredentials& credentials)
{
    const ServerConfig& config = mServer.config();
    DataReceiver::Timing timing;
    timing.frameDeadlineMs = config.frameDeadlineMs;
    timing.loginDeadlineMs = config.loginDeadlineMs;
    timing.keepPartFiles = std::chrono::seconds(config.keepPartFilesSeconds);
    timing.maxConnectionsPerAddress = static_cast<std::size_t>(config.maxDataConnectionsPerAddress);
    auto receiver = std::make_unique<DataReceiver>(authenticate, mServer.loginThrottle(), mKey, mServer.serverId(),
                                                   mIncoming, timing);
    receiver->setTrace(config.tracePackets);
    receiver->setPasswordChecks(mServer.passwordChecks());
    receiver->setPartFileCap(config.maxPartFileBytesPerUser);
    receiver->setTransferEnded([&credentials](const std::string& userName) { credentials.finished(userName); });
    return receiver;
}

DataReceiver::Authenticate TransferService::receiverLogins()
{
    const ServerConfig& config = mServer.config();
    ReceiveCredentials& credentials = this->credentials();
    // Senders log in with the credentials this server issued, and with nothing
    // else: the local key never leaves this computer, and a user's own password
    // would open all of that user's files to whoever holds it. A user name there
    // is answered as an unknown credential, without a password check, so that
    // the answer tells nothing of the user or the password.
    ReceiveCredentials::Limits limits;
    limits.idle = std::chrono::seconds(config.credentialIdleSeconds);
    limits.firstUse = std::chrono::seconds(config.credentialFirstUseSeconds);
    limits.unknownIsGone = config.isLocal();
    credentials.setLimits(limits);
    return [&credentials](const ReceiveCredentials::Login& login) { return credentials.authenticate(login); };
}

bool TransferService::start(std::string* error)
{
    const ServerConfig& config = mServer.config();
    // The receiver presents the server's certificate when it has one; otherwise
    // a key of its own (kept in the state folder, so its fingerprint stays).
    const bool fromFiles = !config.isLocal() && !config.tlsCert.empty() && !config.tlsKey.empty();
    const bool keyOk = fromFiles ? mKey.loadFiles(config.tlsCert, config.tlsKey, error)
                                 : mKey.makeSelfSigned(config.isLocal() ? std::string() : config.stateDir, error);
    if (!keyOk) {
        return false;
    }

    ReceiveCredentials& credentials = this->credentials();
    const DataReceiver::Authenticate authenticate = receiverLogins();
    // Before the receiver listens: a sender that reconnects at once finds its credential.
    loadCredentials();
    const std::string bindHost = config.isLocal() ? std::string("0.0.0.0") : config.recvAddress;
    NetAddress address;
    // Without a fixed port, the port of the last run when it is free: transfers
    // to this server find it again after a restart. The Local server's port is a
    // wish, not a rule: one still held by the Local server of an earlier run (stuck
    // in a file system) must not leave this run without a receiver, and the client
    // sends to the port getServerInfo reports.
    std::uint16_t port = config.recvPort != 0 ? config.recvPort : lastReceiverPort();
    const bool portFixed = config.recvPort != 0 && !config.isLocal();
    // The TCP data listener and the UDP socket share one port number; with port
    // 0 the system picks the TCP port and UDP follows, retrying on a clash.
    for (int attempt = 0; attempt < 20; ++attempt) {
        mReceiver = makeReceiver(authenticate, credentials);
        if (!lookupNetHostByName(bindHost, port, &address, error)) {
            mReceiver.reset();
            return false;
        }
        std::string udpError;
        if (mReceiver->listen(address, error)) {
            NetAddress udpAddress;
            lookupNetHostByName(bindHost, mReceiver->port(), &udpAddress, nullptr);
            if (mUdp.bind(udpAddress, &udpError)) {
                break;
            }
        } else if (port == 0 || portFixed) {
            mReceiver.reset();
            return false;
        }
        mReceiver.reset();
        if (portFixed || attempt == 19) {
            *error = udpError.empty() ? *error : udpError;
            return false;
        }
        if (port != 0 && port == config.recvPort) {
            ZV_LOG_WARNING("%s; the receiver takes a free port instead\n",
                           (udpError.empty() ? *error : udpError).c_str());
        }
        port = 0;
    }
    rememberReceiverPort(mReceiver->port());
    mUdp.setTrace(config.tracePackets);
    // After the receiver: it takes the part files of the last run.
    loadState();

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

void TransferService::stop()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping) {
            return;
        }
        mStopping = true;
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
    // Paused transfers now hold their last acknowledged counts.
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStarted) {
        saveState(true);
    }
}

void TransferService::loadCredentials()
{
    const ServerConfig& config = mServer.config();
    if (config.isLocal() || config.stateDir.empty()) {
        return;
    }
    // The receive credentials, with what their transfers may write: senders go
    // on with them after a restart.
    mUserStateParts.push_back({"credentials",
                               "credentials",
                               UserStateRole::Received,
                               [this] { return credentials().versions(); },
                               [this](const std::string& user) { return credentials().saveState(user); },
                               [this](const JsonNode& state) { credentials().loadState(state); },
                               {},
                               {},
                               {}});
    loadUserState(config.stateDir, mUserStateParts.back());
}

void TransferService::loadState()
{
    const ServerConfig& config = mServer.config();
    if (config.isLocal() || config.stateDir.empty()) {
        return;
    }
    // Manifests first: links and transfers refer to them.
    mUserStateParts.push_back({"manifests",
                               "manifests",
                               UserStateRole::Manifests,
                               [this] { return mManifests.versions(); },
                               [this](const std::string& user) { return mManifests.saveState(user); },
                               [this](const JsonNode& state) { mManifests.loadState(state); },
                               {},
                               {},
                               {}});
    mUserStateParts.push_back({"links",
                               "links",
                               UserStateRole::RefersToManifests,
                               [this] { return mLinks.versions(); },
                               [this](const std::string& user) { return mLinks.saveState(user); },
                               [this](const JsonNode& state) { mLinks.loadState(state); },
                               {},
                               {},
                               {}});
    // Each receiving user's part-file records; earlier versions kept them all in
    // partfiles.json, which still loads.
    mUserStateParts.push_back({"partfiles",
                               "partFiles",
                               UserStateRole::Received,
                               [this] { return mReceiver->partFileVersions(); },
                               [this](const std::string& user) { return mReceiver->savePartFiles(user); },
                               [this](const JsonNode& state) {
                                   mReceiver->loadPartFiles(state, [this](const std::string& userName) {
                                       const auto account = mServer.users().find(userName);
                                       return account ? account->confinement : nullptr;
                                   });
                               },
                               {},
                               {},
                               {}});
    for (UserStatePart& part : mUserStateParts) {
        if (!part.files) {
            loadUserState(config.stateDir, part);
        }
    }
    // Part files of the recorded transfers that no record names (made just before
    // the last run ended) go now.
    mReceiver->removeUnrecordedPartFiles();
    mStateParts.push_back({"transfers.json",
                           [this](bool now) {
                               return mEngine->saveState(now, [this](const std::string& owner) {
                                   return mManifestsHeldBack.count(owner) != 0;
                               });
                           },
                           [this](const JsonNode& state) { mEngine->loadState(state); },
                           {},
                           false});
    for (StatePart& part : mStateParts) {
        const StateFile file(config.stateDir + "/" + part.fileName);
        std::string text;
        switch (file.load(part.load, &text)) {
        case StateFile::LoadResult::Loaded:
            part.written = std::move(text);
            break;
        case StateFile::LoadResult::Unreadable:
            // Possibly whole: this part of the state is not saved over it in this run.
            part.readOnly = true;
            break;
        case StateFile::LoadResult::Missing:
        case StateFile::LoadResult::Damaged:
            break;
        }
    }
}

namespace {

// The receiver port of a standalone server's last run, in its state folder.
constexpr const char* kReceiverFile = "receiver.json";

} // namespace

std::uint16_t TransferService::lastReceiverPort() const
{
    const ServerConfig& config = mServer.config();
    if (config.isLocal() || config.stateDir.empty()) {
        return 0;
    }
    std::string text;
    std::string error;
    JsonReader reader;
    uint64_t port = 0;
    if (StateFile(config.stateDir + "/" + kReceiverFile).read(&text, &error) != StateFile::ReadResult::Read ||
        !reader.parse(text) || reader.root() == nullptr || !reader.root()->isMapping() ||
        !reader.root()->get("receiverPort", port) || port > UINT16_MAX) {
        return 0;
    }
    return static_cast<std::uint16_t>(port);
}

void TransferService::rememberReceiverPort(std::uint16_t port) const
{
    const ServerConfig& config = mServer.config();
    if (config.isLocal() || config.stateDir.empty() || config.recvPort != 0) {
        return;
    }
    JsonNode state = json::object();
    json::set(state, "receiverPort", static_cast<uint64_t>(port));
    JsonWriter writer;
    writer << state;
    std::string error;
    if (!StateFile(config.stateDir + "/" + kReceiverFile).write(writer.text(), &error)) {
        ZV_LOG_ERROR("Cannot save state: %s", error.c_str());
    }
}

void TransferService::loadUserState(const std::string& folder, UserStatePart& part)
{
    part.files = std::make_unique<UserStateFiles>(folder, part.kind);
    part.files->load(part.load);
    // What came from users' own files is saved already; what came from the
    // single file of earlier versions is not.
    if (!part.files->loadedSingleFile()) {
        part.saved = part.versions();
    }
}

void TransferService::saveUserState(UserStatePart& part, const std::set<std::string>& heldBack,
                                    std::set<std::string>* failed)
{
    bool all = true;
    for (const auto& [user, version] : part.versions()) {
        const auto saved = part.saved.find(user);
        if (saved != part.saved.end() && saved->second == version) {
            continue;
        }
        if (heldBack.count(user) != 0) {
            all = false;
            continue;
        }
        const JsonNode state = part.save(user);
        const JsonNode* list = state.find(part.list);
        std::string text;
        if (list != nullptr && list->size() != 0) {
            // Compact: what a user's state may take is charged by this layout.
            JsonWriter writer(JsonWriter::Layout::Compact);
            writer << state;
            text = writer.text();
        }
        std::string error;
        if (part.files->save(user, text, &error)) {
            part.saved[user] = version;
            part.failing.erase(user);
            continue;
        }
        all = false;
        failed->insert(user);
        // Tried again in every pass: logged when it starts or its reason changes.
        std::string& logged = part.failing[user];
        if (logged != error) {
            ZV_LOG_ERROR("%s\n", error.c_str());
            logged = std::move(error);
        }
    }
    if (all) {
        part.files->retireSingleFile();
    }
}

void TransferService::noteUnsaved(const std::set<std::string>& failed)
{
    // A user whose save failed is tried again in every pass (their state stays
    // changed), so the users of this pass's failures are all that are refused.
    std::lock_guard<std::mutex> lock(mUnsavedMutex);
    for (const std::string& user : failed) {
        if (mUnsaved.count(user) == 0) {
            ZV_LOG_WARNING("Refusing changes of user %s until their state can be saved\n",
                           UserStateFiles::forLog(user).c_str());
        }
    }
    for (const std::string& user : mUnsaved) {
        if (failed.count(user) == 0) {
            ZV_LOG_INFO("The state of user %s is saved again\n", UserStateFiles::forLog(user).c_str());
        }
    }
    mUnsaved = failed;
}

std::string TransferService::unsavedRefusal(const std::string& user) const
{
    std::lock_guard<std::mutex> lock(mUnsavedMutex);
    if (mUnsaved.count(user) == 0) {
        return {};
    }
    return "Cannot save your manifests and links on this server (its state folder is full or cannot be "
           "written); no changes are taken until they can be saved";
}

void TransferService::saveState(bool now)
{
    // Each user's files on their own, so that one user's failure holds back no
    // other user's save. A user's manifests go first, and their links and
    // transfers only while they are saved: after a restart none of them points
    // at a manifest that is not there.
    std::set<std::string> failed;
    std::set<std::string> manifestsFailed;
    for (UserStatePart& part : mUserStateParts) {
        std::set<std::string> partFailed;
        const std::set<std::string> none;
        saveUserState(part, part.role == UserStateRole::RefersToManifests ? manifestsFailed : none, &partFailed);
        if (part.role == UserStateRole::Manifests) {
            manifestsFailed = partFailed;
        }
        if (part.role != UserStateRole::Received) {
            failed.insert(partFailed.begin(), partFailed.end());
        }
    }
    mManifestsHeldBack = manifestsFailed;
    noteUnsaved(failed);
    for (StatePart& part : mStateParts) {
        if (part.readOnly) {
            continue;
        }
        const JsonNode state = part.save(now);
        if (state.isUndefined()) {
            continue;
        }
        JsonWriter writer;
        writer << state;
        std::string text = writer.text();
        if (text == part.written) {
            continue;
        }
        const StateFile file(mServer.config().stateDir + "/" + part.fileName);
        std::string error;
        if (file.write(text, &error)) {
            part.written = std::move(text);
        } else {
            ZV_LOG_ERROR("Cannot save state: %s", error.c_str());
        }
    }
}

ReceiveCredentials& TransferService::credentials()
{
    return mServer.component<ReceiveCredentials>();
}

void TransferService::credentialEnded(const std::string& name)
{
    if (mReceiver) {
        mReceiver->dropLogins({name});
    }
    stateChanged();
}

void TransferService::stateChanged()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSaveSoon = true;
    mWake.notify_all();
}

void TransferService::housekeeping()
{
    ServerState::BandwidthLimits applied {};
    applied.incomingRate = applied.outgoingRate = -2; // forces the first update
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mStopping) {
        const ServerState::BandwidthLimits now = mServer.bandwidthLimits();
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
        // Part files of transfers that never came back go once their time is up,
        // whether or not another transfer arrives.
        if (mReceiver) {
            mReceiver->removeExpiredPartFiles();
            credentials().inUse(mReceiver->liveLogins());
            mReceiver->dropLogins(credentials().takeEnded());
        }
        saveState(false);
        mWake.wait_for(lock, std::chrono::milliseconds(500), [this] { return mStopping || mSaveSoon; });
        mSaveSoon = false;
    }
}

namespace {

const RequestRegistry::Registrar hooks(
    [](ServerState& server, std::string& error) {
        if (server.component<TransferService>().start(&error)) {
            return true;
        }
        error = "Cannot start the receiver: " + error;
        // Nothing listens on the configured port: clients must not be sent there.
        ServerState::ReceiverInfo info = server.receiverInfo();
        info.port = 0;
        server.setReceiverInfo(info);
        return false;
    },
    [](ServerState& server) { server.component<TransferService>().stop(); });

} // namespace

} // namespace zv::tavrin::server
