/*
 * Makes the link on the request thread: it settles which address the link will name, has the
 * server build a manifest, then obtains a token for it. runRequest takes these steps in order and
 * skips the token when the manifest is refused. A refused call and a thrown APIError both end as a
 * text in error.
 */
#include "createlinkrequest.h"

#include "core/servertext.h"
#include "jsonnode.h"
#include "platform.h"
#include "serverexternaladdress.h"

CreateLinkRequest::CreateLinkRequest(std::string host, int port, LoginCredentials credentials)
    : AsyncAPIRequest("Create Link", std::move(host), port, std::move(credentials))
{
}

CreateLinkRequest::~CreateLinkRequest()
{
    // stop reaches this class's connection handling.
    shutdownRequestThread(this);
}

void CreateLinkRequest::stop()
{
    AsyncAPIRequest::stop();
    mApi.interrupt();
}

void CreateLinkRequest::runRequest(zv::tavrin::API& api)
{
    // Defaults for a server that reports no external address.
    mLinkHost = QString::fromStdString(mHost);
    linkPort = static_cast<uint16_t>(mPort);
    error.clear();
    try {
        ApiResponse info;
        api.getServerInfo(&info);
        if (const auto external = serverExternalAddress(info)) {
            mLinkHost = QString::fromStdString(*external);
            // The external address replaces host and port together, so the port connected to no
            // longer applies.
            linkPort = 0;
        }
        std::string manifestId;
        if (makeManifest(api, manifestId))
            makeToken(api, manifestId);
    } catch (const zv::tavrin::APIError& e) {
        error = QStringLiteral("Failed to create shared link: %1").arg(serverText(e.what()));
    }
}

bool CreateLinkRequest::makeManifest(zv::tavrin::API& api, std::string& manifestId)
{
    ApiResponse response;
    if (!api.createManifest(fileMappings, &response)) {
        error = QStringLiteral("Failed to create manifest: %1").arg(serverText(response.message));
        return false;
    }
    response.result.getRequired("manifestId", manifestId);
    // Stored before the wait: if that is interrupted or throws, the owner can still have the
    // manifest deleted.
    mManifestId = manifestId;
    ApiResponse built;
    api.waitForManifest(manifestId, &built);
    built.result.getRequired("totalSize", totalSize);
    built.result.getRequired("totalFiles", totalFiles);
    return true;
}

bool CreateLinkRequest::makeToken(zv::tavrin::API& api, const std::string& manifestId)
{
    std::string passphrase = PrivateString::decrypt(password);
    // Clears the plain passphrase on every way out, exceptions included.
    const zv::WipeOnExit wipe(passphrase);
    // Never a link without the passphrase the user asked for.
    if (!password.empty() && passphrase.empty()) {
        error = QStringLiteral("Failed to create shared link: the passphrase cannot be read");
        return false;
    }
    // Local copies to point at; a null pointer tells the call that an option is not set, so 0
    // becomes null.
    const unsigned limit = downloadLimit;
    const unsigned seconds = timeLimitSeconds;
    ApiResponse response;
    if (!api.createSharedToken(manifestId, passphrase.empty() ? nullptr : &passphrase, limit != 0 ? &limit : nullptr,
                               seconds != 0 ? &seconds : nullptr, description.empty() ? nullptr : &description,
                               &response)) {
        error = QStringLiteral("Failed to create shared link: %1").arg(serverText(response.message));
        return false;
    }
    std::string made;
    response.result.getRequired("token", made);
    mToken = QString::fromStdString(made);
    // Falls back to 0, which readers take as never expiring.
    response.result.getOrDefault("expiryTime", expiryTime, 0, 0);
    return true;
}
