/*
 * Fetches a server's shared links and emits them as one list, together with the host name for
 * their URLs. runRequest first settles the host from the server info, then asks for the tokens,
 * and readLinks turns each entry into a SharedLinkInfo with a further call for its manifest. A run
 * that is stopped, gets no server info or finds no links emits no list and no error, so the owner
 * has to rely on finished to learn that it is over.
 */
#include "getlinksrequest.h"

#include "core/servertext.h"
#include "jsonnode.h"
#include "serverexternaladdress.h"

GetLinksRequest::GetLinksRequest(IdType id, std::string host, int port, LoginCredentials credentials)
    : AsyncAPIRequest("get links", std::move(host), port, std::move(credentials))
    , requestId(id)
{
    mFixedRate = false;
    requestSuperuser();
    connect(this, &QThread::finished, this, [this] { emit finished(requestId); });
}

GetLinksRequest::~GetLinksRequest()
{
    shutdownRequestThread(this);
}

void GetLinksRequest::runRequest(zv::tavrin::API& api)
{
    if (!mAuthorized) {
        emit linksAvailable(requestId, QString(), nullptr, tr("Authorization failed."));
        return;
    }
    ApiResponse info;
    if (!api.getServerInfo(&info))
        return;
    // The host of the server's download links: its external address, else the
    // address (and port) this request connects to.
    const QString host = QString::fromStdString(serverExternalAddress(info).value_or(hostName()));
    if (stopRequested())
        return;

    ApiResponse response;
    if (!api.getSharedTokens(&response)) {
        emit linksAvailable(requestId, QString(), nullptr, serverText(response.message));
        return;
    }
    if (!response.result.isSequence() || response.result.size() == 0 || stopRequested())
        return;
    auto links = std::make_shared<std::vector<SharedLinkInfo>>();
    if (!readLinks(api, response.result, *links))
        return;
    emit linksAvailable(requestId, host, links, QString());
}

bool GetLinksRequest::readLinks(zv::tavrin::API& api, const zv::JsonNode& tokens, std::vector<SharedLinkInfo>& links)
{
    links.reserve(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
        const zv::JsonNode& object = tokens.at(i);
        SharedLinkInfo link;
        object.getOrDefault("token", link.token, std::string(), std::string());
        object.getOrDefault("description", link.description, std::string(), std::string());
        object.getOrDefault("owner", link.owner, std::string(), std::string());
        object.getOrDefault("creationTime", link.creationTime, 0, 0);
        object.getOrDefault("downloadCount", link.downloadCount, 0, 0);
        object.getOrDefault("downloadLimit", link.downloadLimit, 0, 0);
        object.getOrDefault("expiryTime", link.expiryTime, 0, 0);
        object.get("passwordRequired", link.passwordRequired);
        object.getOrDefault("manifestId", link.manifestId, std::string(), std::string());
        // Each link costs one more server call, 40 links meaning 40 calls, so a stop is checked
        // before each of them. The caller then drops the partial list.
        if (stopRequested())
            return false;
        ApiResponse manifest;
        // When the manifest cannot be fetched, the link is still listed, with totalSize left at
        // its initial value.
        if (api.getManifest(link.manifestId, &manifest))
            manifest.result.getOrDefault("totalSize", link.totalSize, 0, 0);
        // The strings are bounded in place, and only after getManifest, so that the call uses the
        // manifest id just as the server sent it.
        for (std::string* text : {&link.token, &link.description, &link.owner, &link.manifestId})
            boundServerText(*text);
        links.push_back(std::move(link));
    }
    return true;
}
