/*
 * Fetches the file list of one manifest per request and delivers it by signal. requestManifest
 * leaves an id for the request thread; runRequest waits for it, asks the server and converts each
 * file mapping into an item. A failed call is delivered through the same signal, as a list with
 * one special item.
 */
#include "manifestfilesrequest.h"

#include "core/servertext.h"
#include "jsonnode.h"

ManifestFilesRequest::ManifestFilesRequest(std::string host, int port, LoginCredentials credentials)
    : WaitingRequest("manifest files", std::move(host), port, std::move(credentials))
{
}

ManifestFilesRequest::~ManifestFilesRequest() = default;

void ManifestFilesRequest::requestManifest(const std::string& manifestId)
{
    // A later id replaces one not yet taken.
    handOver([&] { mPendingManifestId = manifestId; });
}

void ManifestFilesRequest::runRequest(zv::tavrin::API& api)
{
    const Wait wait = takeWork([this] { return !mPendingManifestId.empty(); },
                               [this] {
                                   mManifestId.swap(mPendingManifestId);
                                   // The swap has put the previous manifest's id into the pending
                                   // slot; without clearing it, that manifest would count as new
                                   // work and be fetched again.
                                   mPendingManifestId.clear();
                               });
    if (wait != Wait::Taken)
        return;

    ApiResponse response;
    if (!api.getManifestFiles(mManifestId, &response)) {
        auto failure = std::make_shared<std::vector<monitor::ManifestItem>>(1);
        // The size marks this single item as a failure, and its path carries the message to show
        // in place of a file name.
        failure->front().size = monitor::kFailedManifestItemSize;
        failure->front().path = QStringLiteral("%1 %2.").arg(tr("File list not available for manifest"),
                                                              QString::fromStdString(mManifestId));
        emit manifestFilesAvailable(mManifestId, failure);
        return;
    }
    const zv::JsonNode* mappings = response.result.find("fileMappings");
    // An empty list says nothing new: the details panel keeps what it shows.
    if (!mappings || !mappings->isSequence() || mappings->size() == 0)
        return;
    auto files = std::make_shared<std::vector<monitor::ManifestItem>>();
    files->reserve(mappings->size());
    for (const zv::JsonNode* element : mappings->mSequence) {
        monitor::ManifestItem item;
        std::string path;
        // A missing key is reported, but the item is still added, so the list keeps one entry per
        // mapping.
        if (!element->get("destPath", path))
            element->requiredKeyNotFound("destPath", false);
        if (!element->get("fileSize", item.size))
            element->requiredKeyNotFound("fileSize", false);
        item.path = serverText(path);
        files->push_back(std::move(item));
    }
    emit manifestFilesAvailable(mManifestId, files);
}
