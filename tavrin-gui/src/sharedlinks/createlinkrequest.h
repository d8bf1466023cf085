#pragma once

#include "api.h"
#include "api/asyncapirequest.h"
#include "privatestring.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <string>

// Makes a download link in one pass: a manifest of the mapped server paths, then a
// token for it with the link's options.
//
// Thread contract: the owner sets the inputs on the GUI thread between construction
// and start, and reads the results only after the thread has ended (QThread::wait or
// `finished`). stop (any thread) also interrupts the connection, so that a server that
// takes long to build the manifest never holds the owner up.
class CreateLinkRequest final : public AsyncAPIRequest
{
    Q_OBJECT

public:
    CreateLinkRequest(std::string host, int port, LoginCredentials credentials);
    ~CreateLinkRequest() override;

    void stop() override;

    QString token() const { return mToken; }
    QString linkHost() const { return mLinkHost; }
    // The manifest the server made for the link; empty until it said so. Without a
    // token it belongs to no link, and the owner has it deleted.
    std::string manifestId() const { return mManifestId; }

    // Why no link was made; empty on success, and also when the connection failed
    // before the body ran (then `token` is empty as well).
    QString error;
    // Inputs.
    zv::tavrin::FileMappings fileMappings;
    PrivateString password; // empty: no passphrase
    std::string description; // empty: none
    uint32_t downloadLimit = 0; // 0: unlimited
    uint32_t timeLimitSeconds = 0; // 0: no time limit
    // Results besides token and linkHost.
    uint16_t linkPort = 0; // 0: the link names no port
    uint64_t expiryTime = 0; // microseconds since the epoch; 0: never
    uint64_t totalSize = 0;
    uint64_t totalFiles = 0;

protected:
    void runRequest(zv::tavrin::API& api) override;

private:
    bool makeManifest(zv::tavrin::API& api, std::string& manifestId);
    bool makeToken(zv::tavrin::API& api, const std::string& manifestId);

    QString mToken; // empty until made
    std::string mManifestId; // empty until made
    QString mLinkHost; // the server's external address, else the host connected to
};
