/*
 * Starts one transfer between two servers in a single pass of a request thread. A prepare method
 * must fill the members first; the pass then sets up a destination and a manifest on the sending
 * server, gets a login from the receiving server and has the sender create the transfer. A step
 * that fails leaves its reason in mError and returns false, which ends the pass, and run settles
 * the final message. Meanwhile stop can interrupt both sessions, reaching the receiving one
 * through a pointer guarded by a mutex.
 */
#include "starttransferrequest.h"

#include "core/servertext.h"
#include "core/transferstartswitches.h"
#include "debug.h"
#include "diagnostics/routediscovery.h"
#include "jsonnode.h"
#include "locations/locationmodel.h"
#include "platform.h"
#include "remotepath.h"

#include <QMutexLocker>

#include <set>

namespace {

using zv::tavrin::API;
using zv::tavrin::APIError;

// Sending servers below this API version want "sendRateMax" on new destinations.
constexpr int kSendRateMaxApiVersion = 22;
constexpr double kLegacySendRateMax = 500000.0;
constexpr int kNewSenderPort = -1;
constexpr int kAllTransferFlags = 3;
constexpr int kReadFlag = 1;
constexpr int kWriteFlag = 2;
// How many numbered names a link download tries for its folder before it gives up.
constexpr int kDownloadFolderNames = 100;
const char* const kConflictError = "Conflict";

QString cancelledText()
{
    return StartTransferRequest::tr("Transfer start was cancelled");
}

} // namespace

StartTransferRequest::StartTransferRequest(std::string name, std::string host, int port, LoginCredentials credentials)
    : AsyncAPIRequest(std::move(name), std::move(host), port, std::move(credentials))
{
}

StartTransferRequest::~StartTransferRequest()
{
    // stop reaches members of this class.
    shutdownRequestThread(this);
}

void StartTransferRequest::copyLocations(const Location::ID& source, const Location::ID& destination)
{
    // Locations and switches are copied into members, so a later change in the model or the
    // settings does not reach a pass that is under way.
    mSourceId = source;
    mDestinationId = destination;
    const LocationModel* locations = LocationModel::instance();
    if (const Location* found = locations->find(source))
        mSource = *found;
    if (const Location* found = locations->find(destination))
        mDestination = *found;
    mDisableReads = disableReads;
    mDisableWrites = disableWrites;
    // Checkpoints are left out as soon as either end is the local machine, whatever the switch
    // says.
    mNoCheckpoints = source == Location::localId() || destination == Location::localId() || disableCheckpoints;
}

void StartTransferRequest::prepareFileTransfer(const Location::ID& source, const Location::ID& destination,
                                               const QList<FilesData>& files,
                                               const boost::filesystem::path& destinationPath,
                                               zv::tavrin::CopyLinksFlags symlinkOptions)
{
    copyLocations(source, destination);
    mFromLink = false;
    mFiles = files;
    mDestinationPath = destinationPath;
    mSymlinkOptions = symlinkOptions;
}

void StartTransferRequest::prepareLinkTransfer(const Location::ID& linkLocation, const Location::ID& localLocation,
                                               const boost::filesystem::path& targetFolder)
{
    copyLocations(linkLocation, localLocation);
    mFromLink = true;
    // The items come from the link's own manifest, so files of an earlier preparation must not
    // remain.
    mFiles.clear();
    mDestinationPath = targetFolder;
}

QString StartTransferRequest::downloadFolder() const
{
    // Until makeDownloadFolder succeeds, mDestinationPath is only the folder in which the download
    // folder will be made, so it is not reported.
    return mDownloadFolderMade ? QString::fromStdString(mDestinationPath.string()) : QString();
}

QString StartTransferRequest::downloadFolderName(int n)
{
    // The first name has no number and the second try gives "(2)", so the numbers count the
    // folders of that name.
    return n < 2 ? tr("Shared link download") : tr("Shared link download (%1)").arg(n);
}

QString StartTransferRequest::dropFolder() const
{
    if (!mDestinationPath.empty())
        return QString::fromStdString(mDestinationPath.string());
    if (mFiles.isEmpty())
        return QString();
    // Stricter than targetsFolder: every item must have the same direct parent. "/a/x" with
    // "/a/b/y" gives an empty text here, while targetsFolder gives "/a".
    const boost::filesystem::path folder = mFiles.first().targetPath.parent_path();
    for (const FilesData& item : mFiles) {
        if (item.targetPath.parent_path() != folder)
            return QString();
    }
    return QString::fromStdString(folder.string());
}

int StartTransferRequest::transferFlags() const
{
    // Starts at 3, both bits set: disabled reads leave 2, disabled writes leave 1, and both
    // together leave 0.
    int flags = kAllTransferFlags;
    if (mDisableReads)
        flags &= ~kReadFlag;
    if (mDisableWrites)
        flags &= ~kWriteFlag;
    return flags;
}

void StartTransferRequest::stop()
{
    AsyncAPIRequest::stop();
    mApi.interrupt();
    // registerReceiver takes the same mutex, so clearing the pointer waits until an interrupt in
    // progress has returned.
    QMutexLocker lock(&mReceiverMutex);
    if (mReceiver)
        mReceiver->interrupt();
}

void StartTransferRequest::registerReceiver(API* receiver)
{
    QMutexLocker lock(&mReceiverMutex);
    mReceiver = receiver;
}

void StartTransferRequest::run()
{
    AsyncAPIRequest::run();
    // The pass may have ended before the body ran (no connection to the sending
    // server) or by an error the body did not see: say so.
    if (mSucceeded)
        return;
    // A stop outranks any error text, because an interrupted call may have left a failure message
    // of its own. A transfer that was already created still counts as a success, since that case
    // has returned above.
    if (stopRequested())
        mError = cancelledText();
    else if (mError.isEmpty())
        mError = mLastError.empty() ? tr("Unable to connect to the sending server") : serverText(mLastError);
}

void StartTransferRequest::runRequest(API& sender)
{
    // Cleared for each pass, as run judges the outcome by this flag.
    mSucceeded = false;
    if (!mAuthorized) {
        mError = serverText(mLastError);
        return;
    }
    API receiver;
    registerReceiver(&receiver);
    try {
        startTransfer(sender, receiver);
    } catch (const APIError& error) {
        // Takes the errors of steps that have no handler of their own.
        mError = serverText(error.what());
    }
    // The receiving session closes with `receiver`; stop must not reach it after that.
    registerReceiver(nullptr);
}

void StartTransferRequest::startTransfer(API& sender, API& receiver)
{
    // Checked before any connection is made, with what is known so far. Once the manifest has
    // listed the files inside chosen folders, the same check runs again further down.
    if (!mFromLink && !checkDropSize())
        return;
    if (stopRequested() || !connectReceiver(receiver))
        return;
    // The route starts with the configured address; readReceiver adds the port, and a discovery
    // replaces both.
    DiscoveryResult route;
    route.address = mDestination.mAddress.toStdString();
    Receiver info;
    if (!readReceiver(receiver, route, info) || stopRequested() || !logInToReceiver(receiver))
        return;

    // Only a download from another server to the local machine needs its route discovered;
    // otherwise the configured address is used.
    const bool discovered = mDestinationId == Location::localId() && mSourceId != Location::localId();
    if (discovered && (stopRequested() || !discoverRoute(sender, receiver, route)))
        return;

    int apiVersion = 0;
    ApiResponse created;
    if (stopRequested() || !readSenderApiVersion(sender, apiVersion) ||
        !createDestination(sender, route, info, apiVersion, discovered, created))
        return;
    std::string destinationId;
    created.result.getRequired("destinationId", destinationId);
    checkSendBuffer(created);

    // Has to follow createDestination, whose reply holds the sender port that the packet goes to.
    if (discovered && !sendExtraDiscoveryPacket(receiver, route, created))
        return;

    std::string manifestId;
    if (stopRequested() || !(mFromLink ? manifestOfLink(sender, manifestId) : createManifest(sender, manifestId)))
        return;
    if (manifestId.empty()) {
        mError = (mFromLink ? tr("Failed to retrieve manifest from download link") : tr("Failed to create manifest")) +
            QStringLiteral(": ") + tr("the server gave no manifest id");
        return;
    }
    // A link needs no file list: its login is asked for the new download folder as a whole, not
    // for single targets.
    if (!mFromLink && (stopRequested() || !readManifestTargets(sender, manifestId) || !checkDropSize()))
        return;
    if (stopRequested())
        return;
    // The result can be ignored, because createTransfer records success in mSucceeded and failure
    // in mError.
    createTransfer(sender, receiver, destinationId, manifestId);
}

bool StartTransferRequest::connectReceiver(API& receiver)
{
    try {
        // A failed connection arrives as an exception and is turned into the false that the other
        // steps use.
        receiver.connect(mDestination.mAddress.toStdString(), mDestination.apiControlPort, kKeepAliveSeconds);
    } catch (const std::exception& error) {
        mError = serverText(error.what());
        return false;
    }
    return true;
}

bool StartTransferRequest::readReceiver(API& receiver, DiscoveryResult& route, Receiver& info)
{
    ApiResponse response;
    const bool answered = receiver.getServerInfo(&response) && response.result.isMapping();
    const zv::JsonNode* section = answered ? response.result.find("receiver") : nullptr;
    const zv::JsonNode& receiverInfo = section ? *section : zv::JsonNode::undefinedNode;
    // The three values are needed together: the port for the destination, the key for pinning and
    // the login requirement for the check that follows.
    if (!answered || !receiverInfo.get("receiverPort", route.port) ||
        !receiverInfo.get("authRequired", info.authRequired) || !response.result.get("publicKey", info.publicKey)) {
        mError = tr("Unable to retrieve port, public key, and authorization status.");
        return false;
    }
    if (mDestinationId == Location::localId() && info.authRequired) {
        mError = tr("Security error: Cannot download to Local when running as the administrative/root user");
        return false;
    }
    unsigned int bufferSize = 0;
    // A small buffer only leads to a note later, and a server that does not report its size is
    // passed over. mSlowParty is kept so that checkSendBuffer can combine it with the sender's
    // result.
    if (receiverInfo.get("socketRecvBufferSize", bufferSize) && bufferSize < socketBufferMinimum) {
        mBuffersOk = false;
        mSlowParty = tr("%1 receiver").arg(mDestination.mName);
    }
    return true;
}

bool StartTransferRequest::logInToReceiver(API& receiver)
{
    const std::string user = mDestination.mLogin.user();
    std::string password = mDestination.mLogin.password();
    // Declared after the string it refers to, so it is destroyed first, while that string still
    // exists.
    const zv::WipeOnExit wipe(password);
    ApiResponse response;
    if (receiver.auth(user, password, &response))
        return true;
    mError = tr("Unable to log in to the receiving server: %1").arg(serverText(response.message));
    return false;
}

bool StartTransferRequest::discoverRoute(API& sender, API& receiver, DiscoveryResult& route)
{
    const std::string senderAddress = mSource.mAddress.toStdString();
    // Replaces the whole route, including the port that readReceiver stored.
    route = discoverNetworkRoute(sender, senderAddress, receiver);
    ZV_LOG_DETAIL("Discovery from %s took %d ms (res=%d), IP: %s:%d", senderAddress.c_str(),
                  static_cast<int>(route.elapsedMs), route.success ? 1 : 0, route.address.c_str(),
                  static_cast<int>(route.port));
    if (route.success)
        return true;
    mError = tr("Unable to discover external network route: ") + route.message;
    return false;
}

bool StartTransferRequest::readSenderApiVersion(API& sender, int& apiVersion)
{
    ApiResponse response;
    if (sender.getServerInfo(&response) && response.result.get("apiVersion", apiVersion))
        return true;
    mError = tr("Unable to retrieve API version.");
    return false;
}

bool StartTransferRequest::createDestination(API& sender, const DiscoveryResult& route, const Receiver& info,
                                             int apiVersion, bool discovered, ApiResponse& created)
{
    const double sendRateMax = kLegacySendRateMax;
    const std::uint16_t port = route.port;
    // Pin the receiving server's key whenever it told one.
    const bool authenticate = !info.publicKey.empty();
    const int senderPort = kNewSenderPort;
    const QString failed = tr("Failed to create destination");
    try {
        // The optional arguments go by pointer, with null where one does not apply. Version 21
        // still gets the rate and version 22 does not; the sender port goes along only for a
        // discovered route, and sendExtraDiscoveryPacket later reads the port from the reply.
        if (sender.createDestination(route.address, apiVersion < kSendRateMaxApiVersion ? &sendRateMax : nullptr, &port,
                                     &authenticate, &info.publicKey, discovered ? &senderPort : nullptr, nullptr,
                                     &created))
            return true;
        mError = failed + QStringLiteral(": ") + serverText(created.message);
    } catch (const APIError& error) {
        ZV_LOG_ERROR("createDestination failed: %s", error.what());
        mError = failed + QStringLiteral(": ") + serverText(error.what());
    }
    return false;
}

void StartTransferRequest::checkSendBuffer(const ApiResponse& created)
{
    unsigned int bufferSize = 0;
    if (created.result.get("socketSendBufferSize", bufferSize) && bufferSize < socketBufferMinimum) {
        // mBuffersOk is already false when readReceiver found a small buffer. For a receiver A and
        // a sender B the text then becomes "both A receiver and B sender".
        if (mBuffersOk) {
            mBuffersOk = false;
            mSlowParty = tr("%1 sender").arg(mSource.mName);
        } else {
            mSlowParty = tr("both %1 and %2 sender").arg(mSlowParty, mSource.mName);
        }
    }
    if (!mBuffersOk)
        mNote = tr("Socket buffer on %1 is too small. Transfer may be slow.").arg(mSlowParty);
}

bool StartTransferRequest::sendExtraDiscoveryPacket(API& receiver, const DiscoveryResult& route,
                                                    const ApiResponse& created)
{
    std::uint16_t senderPort = 0;
    created.result.getRequired("senderPort", senderPort);
    if (route.sendDiscoverPacket(mSource.mAddress.toStdString(), senderPort, receiver))
        return true;
    mError = tr("Unable to discover external network route");
    return false;
}

bool StartTransferRequest::manifestOfLink(API& sender, std::string& manifestId)
{
    const QString failed = tr("Failed to retrieve manifest from download link");
    // Only the first manifest is used, so no more than one is requested.
    const unsigned limit = 1;
    try {
        ApiResponse response;
        if (!sender.getManifests(&limit, &response)) {
            mError = failed + QStringLiteral(": ") + serverText(response.message);
            return false;
        }
        response.result.at(0).getRequired("manifestId", manifestId);
        return true;
    } catch (const APIError& error) {
        ZV_LOG_ERROR("getManifests failed: %s", error.what());
        mError = failed + QStringLiteral(": ") + serverText(error.what());
    }
    return false;
}

bool StartTransferRequest::createManifest(API& sender, std::string& manifestId)
{
    const zv::tavrin::ManifestMappings mappings = manifestMappings();
    const auto symlinkOptions = static_cast<std::int16_t>(mSymlinkOptions);
    const QString failed = tr("Failed to create manifest");
    try {
        ApiResponse response;
        if (!sender.createManifest(mappings, &symlinkOptions, &response)) {
            mError = failed + QStringLiteral(": ") + serverText(response.message);
            return false;
        }
        response.result.getRequired("manifestId", manifestId);
        // Returns once the server has built the manifest; a failed build shows in the
        // creation of the transfer.
        sender.waitForManifest(manifestId, nullptr);
        return true;
    } catch (const APIError& error) {
        ZV_LOG_ERROR("createManifest failed: %s", error.what());
        mError = failed + QStringLiteral(": ") + serverText(error.what());
    }
    return false;
}

zv::tavrin::ManifestMappings StartTransferRequest::manifestMappings() const
{
    // One item per target path; a later item with the same target replaces an earlier one.
    zv::tavrin::ManifestMappings mappings;
    for (const FilesData& item : mFiles) {
        ManifestMapping mapping;
        // FilesData's Link, Directory and File have the same values as the FileTypeBits, so the
        // flags can be passed on directly. Source and target get the same form: a folder "/src/a"
        // for "/dst/a" maps "/dst/a/" to "/src/a/", while a link to a folder has no closing slash
        // on either side.
        mapping.source = normalizeApiPath(item.path, item.flags);
        mappings[normalizeApiPath(item.targetPath, item.flags)] = mapping;
    }
    return mappings;
}

std::vector<std::string> StartTransferRequest::receiveTargets() const
{
    // A folder's files come with the folders they need; a folder with nothing in it
    // is listed only when it was chosen itself.
    std::set<std::string> targets;
    // A chosen item can also appear in the manifest's list. itemTargetPath drops the closing
    // slash, so "/d/a/" and "/d/a" become one entry of the set and are counted once.
    for (const auto& mapping : manifestMappings())
        targets.insert(itemTargetPath(mapping.first));
    for (const std::string& target : mManifestTargets)
        targets.insert(itemTargetPath(target));
    return std::vector<std::string>(targets.begin(), targets.end());
}

bool StartTransferRequest::readManifestTargets(API& sender, const std::string& manifestId)
{
    ApiResponse response;
    const bool listed = sender.getManifestFiles(manifestId, &response);
    const zv::JsonNode* files = listed && response.result.isMapping() ? response.result.find("fileMappings") : nullptr;
    if (!files || !files->isSequence()) {
        // A manifest whose build failed says why here.
        mError = tr("Failed to create manifest") + QStringLiteral(": ") +
            (listed ? tr("its file list is not available") : serverText(response.message));
        return false;
    }
    // Emptied only after the answer has proved usable, and before filling, so that targets of an
    // earlier manifest do not mix with these.
    mManifestTargets.clear();
    mManifestTargets.reserve(files->size());
    for (const zv::JsonNode* file : files->mSequence) {
        std::string target;
        // Entries without a target path are skipped and do not fail the listing.
        if (file->get("destPath", target) && !target.empty())
            mManifestTargets.push_back(std::move(target));
    }
    return true;
}

bool StartTransferRequest::checkDropSize()
{
    // Judges the same merged list that requestReceiveCredential sends, so the check and the
    // request cannot disagree about the count.
    const std::vector<std::string> targets = receiveTargets();
    if (API::receiveTargetsFit(targets))
        return true;
    mError = tr("Too many items for one transfer: %1 (at most %2, with %3 MiB of path names in all). "
                "Send them in several transfers.")
                 .arg(targets.size())
                 .arg(API::kMaxReceiveTargets)
                 .arg(API::kMaxReceiveTargetBytes / (1024 * 1024));
    return false;
}

bool StartTransferRequest::prepareTargetFolder(API& receiver)
{
    const std::string folder = mDestinationPath.string();
    // An existing folder is fine: the listing below decides.
    receiver.mkdir(folder, nullptr);
    std::uint64_t requestId = 0;
    ApiResponse response;
    // Both calls must succeed: the first only hands in the listing request, the second brings its
    // outcome.
    if (receiver.lsAsync(folder, true, &requestId, &response) && receiver.getRequestResult(requestId, &response))
        return true;
    mError = tr("Could not create target folder on destination server: '%1'").arg(QString::fromStdString(folder));
    return false;
}

bool StartTransferRequest::makeDownloadFolder(API& receiver)
{
    const boost::filesystem::path chosen = mDestinationPath;
    // The server makes missing parents and refuses a name that is taken, so the first
    // free name is found without a listing that could go stale before the folder is made.
    ApiResponse response;
    for (int n = 1; n <= kDownloadFolderNames; ++n) {
        const boost::filesystem::path folder = chosen / downloadFolderName(n).toStdString();
        if (receiver.mkdir(folder.string(), &response)) {
            // From here on the member names the new folder, which the login, the transfer and a
            // later discard then use. `chosen` keeps the parent, so that further tries are not
            // nested in one another.
            mDestinationPath = folder;
            mDownloadFolderMade = true;
            return true;
        }
        // Only a taken name is worth another try; any other refusal ends the loop. If all 100
        // names are taken, the loop runs out and the message below carries the last answer.
        if (response.errorType != kConflictError)
            break;
    }
    mError = tr("Could not create a folder for the download in '%1': %2")
                 .arg(QString::fromStdString(chosen.string()), serverText(response.message));
    return false;
}

void StartTransferRequest::discardDownloadFolder(API& receiver)
{
    if (!mDownloadFolderMade)
        return;
    // Cleared before the removal, so downloadFolder stops reporting the folder even if the server
    // fails to delete it, and a second call does nothing.
    mDownloadFolderMade = false;
    std::uint64_t requestId = 0;
    // Still empty: nothing was sent into it. A failure leaves an empty folder behind.
    if (receiver.rmAsync(mDestinationPath.string(), &requestId, nullptr))
        receiver.getRequestResult(requestId, nullptr);
}

bool StartTransferRequest::createTransfer(API& sender, API& receiver, const std::string& destinationId,
                                          const std::string& manifestId)
{
    const int flags = transferFlags();
    const unsigned noCheckpoints = 0;
    try {
        // A link always gets a folder of its own. For files an empty destination path means that
        // the items go to their own target paths, so there is nothing to prepare. This comes
        // before the login request, which names the folder made here.
        if (mFromLink ? !makeDownloadFolder(receiver) : !mDestinationPath.empty() && !prepareTargetFolder(receiver))
            return false;
        zv::tavrin::ReceiveCredential credential;
        if (!requestReceiveCredential(receiver, credential)) {
            discardDownloadFolder(receiver);
            return false;
        }
        const std::string destinationPath = mDestinationPath.string();
        std::string password = PrivateString::toStdString(credential.password);
        const zv::WipeOnExit wipe(password);
        ApiResponse response;
        // Null stands for "no common destination folder" and for "checkpoints as usual"; when they
        // are switched off, a pointer to 0 is passed instead.
        if (!sender.createTransfer(destinationId, manifestId, mDestinationPath.empty() ? nullptr : &destinationPath,
                                   &flags, mNoCheckpoints ? &noCheckpoints : nullptr, &credential.userName, &password,
                                   &response)) {
            mError = serverText(response.message);
            // No transfer will ever use it.
            receiver.revokeReceiveCredential(credential.userName);
            discardDownloadFolder(receiver);
            return false;
        }
        response.result.getRequired("transferId", mTransferId);
        mCredentialName = credential.userName;
        // Set last, after the transfer id has been read, so a reply without an id does not pass
        // for a success.
        mSucceeded = true;
        return true;
    } catch (const APIError& error) {
        ZV_LOG_ERROR("createTransfer failed: %s", error.what());
        mError = serverText(error.what());
    }
    return false;
}

std::string StartTransferRequest::targetsFolder() const
{
    std::vector<boost::filesystem::path> targets;
    targets.reserve(static_cast<std::size_t>(mFiles.size()));
    // The closing slash that a folder gets here does not matter, as commonParentFolder skips it:
    // "/d/a/x" and "/d/b/" give "/d".
    for (const FilesData& item : mFiles)
        targets.push_back(normalizeApiPath(item.targetPath, item.flags));
    return commonParentFolder(targets);
}

bool StartTransferRequest::requestReceiveCredential(API& receiver, zv::tavrin::ReceiveCredential& credential)
{
    ApiResponse response;
    // A link's login covers the folder just made. For files it is tied to a folder and the list of
    // targets; without a chosen folder, the deepest one that holds the items is named.
    const bool issued = mFromLink
        ? receiver.createNewFolderReceiveCredential(mDestinationPath.string(), credential, &response)
        : receiver.createReceiveCredential(mDestinationPath.empty() ? targetsFolder() : mDestinationPath.string(),
                                           receiveTargets(), credential, &response);
    if (issued)
        return true;
    mError = tr("The receiving server gave no login for this transfer: %1").arg(serverText(response.message));
    return false;
}
