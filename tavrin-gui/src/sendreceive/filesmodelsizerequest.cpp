#include "filesmodelsizerequest.h"

#include "jsonnode.h"

#include <QMutexLocker>

#include <cstdint>

namespace {
// How long the body waits for a folder before it looks at the stop request again.
constexpr unsigned long kQueueWaitMs = 50;
} // namespace

FilesModelSizeRequest::FilesModelSizeRequest(std::string host, int port, LoginCredentials credentials)
    : AsyncAPIRequest("files model", std::move(host), port, std::move(credentials))
{
    mRepeat = true;
    mFixedRate = false;
}

FilesModelSizeRequest::~FilesModelSizeRequest()
{
    // The body waits on members of this class: stop before they go.
    shutdownRequestThread(this);
}

void FilesModelSizeRequest::addRequest(const boost::filesystem::path& path, const QPersistentModelIndex& index)
{
    {
        QMutexLocker lock(&mQueueMutex);
        mQueue.emplace_back(path, index);
    }
    emit requestAdded();
    mQueued.wakeAll();
}

void FilesModelSizeRequest::stop()
{
    AsyncAPIRequest::stop();
    QMutexLocker lock(&mQueueMutex);
    mQueued.wakeAll();
}

void FilesModelSizeRequest::runRequest(zv::tavrin::API& api)
{
    std::pair<boost::filesystem::path, QPersistentModelIndex> item;
    {
        QMutexLocker lock(&mQueueMutex);
        while (mQueue.empty()) {
            if (stopRequested())
                return;
            mQueued.wait(&mQueueMutex, kQueueWaitMs);
        }
        item = std::move(mQueue.front());
        mQueue.pop_front();
    }

    std::uint64_t requestId = 0;
    ApiResponse response;
    std::uint64_t size = 0;
    if (api.duAsync(zv::tavrin::API::apiPath(item.first), &requestId, &response)
        && api.getRequestResult(requestId, &response) && response.result.get("du", size)) {
        emit directorySize(item.second, size);
    } else {
        emit error(item.second);
    }
}
