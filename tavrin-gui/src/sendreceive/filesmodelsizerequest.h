#pragma once

#include "api/asyncapirequest.h"

#include <QMutex>
#include <QPersistentModelIndex>
#include <QWaitCondition>

#include <boost/filesystem/path.hpp>

#include <list>
#include <string>
#include <unordered_set>

// The sizes of remote folders on one server, measured one after another on a thread
// of its own ("duAsync", then its result) with a connection of its own. Folders are
// queued with the persistent index of the cell that shows the size; the newest queued
// folder is measured next. Each answer (`directorySize` or `error`) carries that index
// back. Repeats its pass until stopped; a pass waits for work without a time limit.
// When the thread gives up by itself (its login refused, or its retries spent), every
// folder still waiting, and every folder queued after, is answered with `error`.
//
// Thread contract: addRequest, clearRequests, stop and destruction on the GUI thread;
// the body on the request thread. The mutex guards the queue. The persistent indexes
// are created, copied and destroyed on the GUI thread only: the request thread moves
// one out of the queue and hands it back to the GUI thread, which emits the answer
// there (a persistent index is not safe to release on another thread).
class FilesModelSizeRequest final : public AsyncAPIRequest
{
    Q_OBJECT

public:
    FilesModelSizeRequest(std::string host, int port, LoginCredentials credentials);
    ~FilesModelSizeRequest() override;

    // Puts the folder at the front of the queue; a folder queued already keeps its
    // place and its first index.
    void addRequest(const boost::filesystem::path& path, const QPersistentModelIndex& idx);
    // Drops every queued folder; one being measured still gets its answer.
    void clearRequests();

    // Also wakes a pass that waits for work.
    void stop() override;

signals:
    void requestAdded();
    void directorySize(QPersistentModelIndex idx, qulonglong size);
    void error(QPersistentModelIndex idx);

protected:
    void run() override;
    void runRequest(zv::tavrin::API& api) override;

private:
    struct Queued final
    {
        boost::filesystem::path path;
        QPersistentModelIndex index;
    };

    // False when the thread was asked to stop while waiting.
    bool takeNext(Queued& next);
    // The folder's size on the server; false when the server refused.
    static bool measure(zv::tavrin::API& api, const boost::filesystem::path& folder, qulonglong& size);
    void answer(QPersistentModelIndex&& idx, bool measured, qulonglong size);

    QMutex mQueueMutex;
    QWaitCondition mQueued;
    std::list<Queued> mQueue; // newest first
    std::unordered_set<std::string> mQueuedPaths; // the queue's paths as text
    bool mGaveUp = false; // under mQueueMutex
};
