#pragma once

#include "api/asyncapirequest.h"
#include "core/location.h"
#include "core/symlinkoptions.h"
#include "filesdata.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>
#include <vector>

struct DiscoveryResult;

// The one-shot thread that turns items chosen on one location, or a shared link, into
// a transfer on the sending server: it checks the receiving server (its receiver port,
// key and login), discovers a route when the Local server receives from another
// server, and creates the destination, the manifest and the transfer. The client moves
// no file data. Nothing it made on the sending server is deleted when a later step
// fails.
//
// Thread contract: the owner constructs it, calls one prepare operation and starts it
// (GUI thread); the body runs once on the request thread with the base's session to
// the sending server and a session of its own to the receiving server; the owner reads
// the results after `finished` and lets go of it with retireRequestThread. stop (any
// thread) interrupts both sessions, so a stop never has to terminate the thread. The
// results are never empty-handed: a start that failed always says why in mError.
class StartTransferRequest final : public AsyncAPIRequest
{
    Q_OBJECT

public:
    // Below this a server's socket buffer makes the start add a slow-transfer note.
    static constexpr std::uint32_t socketBufferMinimum = 0x180000;
    static constexpr int kKeepAliveSeconds = 20;

    // `host`, `port` and `credentials` are the sending location's; `name` is shown as
    // the request's name in the owner's messages.
    StartTransferRequest(std::string name, std::string host, int port, LoginCredentials credentials);
    ~StartTransferRequest() override;

    // A drop: `files` of the source location go to the destination location.
    void prepareFileTransfer(const Location::ID& source, const Location::ID& destination, const QList<FilesData>& files,
                             const boost::filesystem::path& destinationPath, zv::tavrin::CopyLinksFlags symlinkOptions);
    // A download of a shared link's files from the link location into a new folder
    // made for it inside `targetFolder` of the (Local) receiving location.
    void prepareLinkTransfer(const Location::ID& linkLocation, const Location::ID& localLocation,
                             const boost::filesystem::path& targetFolder);

    // Also interrupts both sessions.
    void stop() override;

    // "transferFlags": reads on the sender (bit 0) and writes on the receiver (bit 1)
    // unless switched off when prepared.
    int transferFlags() const;
    // Checkpoints are off for this transfer.
    bool noCheckpoints() const { return mNoCheckpoints; }

    // Results, read after `finished`; each under both of the names the owners use.
    bool succeeded() const { return mSucceeded; }
    std::string transferId() const { return mTransferId; }
    QString errorText() const { return mError; }
    Location::ID sourceId() const { return mSourceId; }
    Location::ID destinationId() const { return mDestinationId; }
    // The folder the receiving location was asked to receive into: the folder made
    // for a link download, or the folder the items were dropped into when they all
    // went into the same one; empty otherwise. This side's own choice, never a
    // server's report.
    QString dropFolder() const;
    // The name of the receive credential the transfer was started with (never its
    // secret): what the receiving location revokes once the transfer has ended.
    std::string credentialName() const { return mCredentialName; }
    // A link download's new folder, once made; empty otherwise.
    QString downloadFolder() const;
    // The name of a link download's folder; the n-th (from 2) when those before it
    // are taken.
    static QString downloadFolderName(int n);

    bool mSucceeded = false;
    std::string mTransferId;
    QString mError;
    Location::ID mSourceId;
    Location::ID mDestinationId;
    // False when a socket buffer below socketBufferMinimum was found; mNote says where.
    bool mBuffersOk = true;
    QString mNote;
    std::string mCredentialName;

protected:
    void run() override;
    void runRequest(zv::tavrin::API& sender) override;

private:
    // What the receiving server told about itself.
    struct Receiver final
    {
        std::string publicKey;
        bool authRequired = false;
    };

    void copyLocations(const Location::ID& source, const Location::ID& destination);
    void startTransfer(zv::tavrin::API& sender, zv::tavrin::API& receiver);
    bool connectReceiver(zv::tavrin::API& receiver);
    bool readReceiver(zv::tavrin::API& receiver, DiscoveryResult& route, Receiver& info);
    bool logInToReceiver(zv::tavrin::API& receiver);
    bool discoverRoute(zv::tavrin::API& sender, zv::tavrin::API& receiver, DiscoveryResult& route);
    bool readSenderApiVersion(zv::tavrin::API& sender, int& apiVersion);
    bool createDestination(zv::tavrin::API& sender, const DiscoveryResult& route, const Receiver& info, int apiVersion,
                           bool discovered, ApiResponse& created);
    void checkSendBuffer(const ApiResponse& created);
    bool sendExtraDiscoveryPacket(zv::tavrin::API& receiver, const DiscoveryResult& route, const ApiResponse& created);
    bool createManifest(zv::tavrin::API& sender, std::string& manifestId);
    bool manifestOfLink(zv::tavrin::API& sender, std::string& manifestId);
    bool prepareTargetFolder(zv::tavrin::API& receiver);
    // A link download's own new, empty folder inside the chosen one, which becomes
    // mDestinationPath.
    bool makeDownloadFolder(zv::tavrin::API& receiver);
    // Removes the download folder made for a start that failed after it, while it is
    // still empty.
    void discardDownloadFolder(zv::tavrin::API& receiver);
    // With the target folder made on the receiving server first, when there is one.
    bool createTransfer(zv::tavrin::API& sender, zv::tavrin::API& receiver, const std::string& destinationId,
                        const std::string& manifestId);
    // The drop's items by target path, as the manifest lists them.
    zv::tavrin::ManifestMappings manifestMappings() const;
    // Every target of a drop as the sending server will name it to the receiver: the
    // items chosen and, once the manifest is built, the files it found in the chosen
    // folders.
    std::vector<std::string> receiveTargets() const;
    // The files of the built manifest, for receiveTargets.
    bool readManifestTargets(zv::tavrin::API& sender, const std::string& manifestId);
    // A drop within what one receive credential may list; else mError says why.
    bool checkDropSize();
    // The deepest folder that holds every target of a drop.
    std::string targetsFolder() const;
    // The login the sending server gets for this transfer: issued by the receiving
    // server for exactly the drop's targets, or for a link download's new folder, so
    // that no password or key of ours leaves for another server.
    bool requestReceiveCredential(zv::tavrin::API& receiver, zv::tavrin::ReceiveCredential& credential);
    void registerReceiver(zv::tavrin::API* receiver);

    Location mSource;
    Location mDestination;
    bool mDisableReads = false;
    bool mDisableWrites = false;
    bool mNoCheckpoints = false;
    zv::tavrin::CopyLinksFlags mSymlinkOptions = 1;
    QList<FilesData> mFiles;
    bool mFromLink = false;
    boost::filesystem::path mDestinationPath;
    bool mDownloadFolderMade = false;
    // The target paths of the built manifest's files, as the sending server gave them.
    std::vector<std::string> mManifestTargets;
    // Whose socket buffer is too small, for mNote; kept between the two buffer checks.
    QString mSlowParty;

    // Guards mReceiver, which stop reaches from another thread.
    QMutex mReceiverMutex;
    zv::tavrin::API* mReceiver = nullptr;
};
