/*
 * Measures queued folders one at a time on the request thread and hands the answers to the GUI
 * thread. addRequest stores a folder with its cell index and wakes takeNext; runRequest takes one
 * folder, measures it and posts the outcome through answer. run wraps the base class loop and,
 * when that loop ends without a stop, fails whatever still waits and makes later requests fail at
 * once.
 */
#include "filesmodelsizerequest.h"

#include "jsonnode.h"
#include "transferstart/filetypebits.h"
#include "transferstart/remotepath.h"

#include <QMutexLocker>

#include <cstdint>

FilesModelSizeRequest::FilesModelSizeRequest(std::string host, int port, LoginCredentials credentials)
    : AsyncAPIRequest("files model", std::move(host), port, std::move(credentials))
{
    mRepeat = true;
    mFixedRate = false;
}

FilesModelSizeRequest::~FilesModelSizeRequest()
{
    // The body waits on members of this class: the thread ends before they go.
    shutdownRequestThread(this);
}

void FilesModelSizeRequest::addRequest(const boost::filesystem::path& path, const QPersistentModelIndex& idx)
{
    {
        QMutexLocker lock(&mQueueMutex);
        if (mGaveUp) {
            // answer only posts an event, so no slot runs while the mutex is held.
            answer(QPersistentModelIndex(idx), false, 0);
            return;
        }
        const std::string key = path.generic_string();
        if (mQueuedPaths.count(key) != 0)
            return;
        mQueue.push_front(Queued{path, idx});
        mQueuedPaths.insert(key);
        mQueued.wakeAll();
    }
    // Emitted after the lock is released: a slot that calls back into this class would otherwise
    // block on the mutex.
    emit requestAdded();
}

void FilesModelSizeRequest::clearRequests()
{
    QMutexLocker lock(&mQueueMutex);
    mQueuedPaths.clear();
    mQueue.clear();
}

void FilesModelSizeRequest::stop()
{
    AsyncAPIRequest::stop();
    QMutexLocker lock(&mQueueMutex);
    // Waking under the mutex means the pass is either before its check or already waiting, so the
    // wake cannot fall between the two.
    mQueued.wakeAll();
}

bool FilesModelSizeRequest::takeNext(Queued& next)
{
    QMutexLocker lock(&mQueueMutex);
    while (mQueue.empty() && !stopRequested())
        mQueued.wait(&mQueueMutex);
    if (stopRequested())
        return false;
    // Moved, not copied: the index's reference count does not change on this thread.
    next.path = std::move(mQueue.front().path);
    next.index = std::move(mQueue.front().index);
    // The key must be built as in addRequest, or the folder could not be queued again.
    mQueuedPaths.erase(next.path.generic_string());
    mQueue.pop_front();
    return true;
}

void FilesModelSizeRequest::run()
{
    AsyncAPIRequest::run();
    if (stopRequested())
        return;
    // Ended by itself: nothing is left to measure what waits.
    QMutexLocker lock(&mQueueMutex);
    mGaveUp = true;
    for (Queued& waiting : mQueue)
        answer(std::move(waiting.index), false, 0);
    // The loop has moved the indexes out, so clearing here releases none of them on this thread.
    mQueue.clear();
    mQueuedPaths.clear();
}

void FilesModelSizeRequest::runRequest(zv::tavrin::API& api)
{
    Queued next;
    if (!takeNext(next))
        return;
    qulonglong size = 0;
    bool measured = false;
    try {
        measured = measure(api, next.path, size);
    } catch (const zv::tavrin::APIError&) {
        // This folder fails; the next pass tries the next one over the same connection.
    }
    // A refusal and an APIError both arrive here with measured still false.
    answer(std::move(next.index), measured, size);
}

bool FilesModelSizeRequest::measure(zv::tavrin::API& api, const boost::filesystem::path& folder, qulonglong& size)
{
    std::uint64_t requestId = 0;
    ApiResponse response;
    const std::string path = normalizeApiPath(folder, FileTypeBits::Folder).generic_string();
    if (!api.duAsync(path, &requestId, &response) || !api.getRequestResult(requestId, &response))
        return false;
    const zv::JsonNode* du = response.result.find("du");
    size = (du ? *du : zv::JsonNode::undefinedNode).asUInt64();
    return true;
}

void FilesModelSizeRequest::answer(QPersistentModelIndex&& idx, bool measured, qulonglong size)
{
    // The lambda owns the index and runs in this object's thread, so the index is released there
    // too.
    QMetaObject::invokeMethod(
        this,
        [this, idx = std::move(idx), measured, size] {
            if (measured)
                emit directorySize(idx, size);
            else
                emit error(idx);
        },
        Qt::QueuedConnection);
}
