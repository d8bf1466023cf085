#pragma once

#include "api/asyncapirequest.h"

#include <QMutex>
#include <QPersistentModelIndex>
#include <QWaitCondition>

#include <boost/filesystem/path.hpp>

#include <deque>
#include <string>
#include <utility>

// The file browser's folder sizes: a request thread that waits for queued folders
// and asks the server for the size of each ("duAsync", then its result).
class FilesModelSizeRequest final : public AsyncAPIRequest
{
    Q_OBJECT

public:
    FilesModelSizeRequest(std::string host, int port, LoginCredentials credentials);
    ~FilesModelSizeRequest() override;

    // Queues a folder; any thread.
    void addRequest(const boost::filesystem::path& path, const QPersistentModelIndex& index);

    void stop() override;

signals:
    void requestAdded();
    void directorySize(QPersistentModelIndex idx, qulonglong size);
    void error(QPersistentModelIndex idx);

protected:
    void runRequest(zv::tavrin::API& api) override;

private:
    QMutex mQueueMutex;
    QWaitCondition mQueued;
    std::deque<std::pair<boost::filesystem::path, QPersistentModelIndex>> mQueue;
};
