#pragma once

#include "api.h"
#include "core/statusmessage.h"

#include <QPersistentModelIndex>
#include <QStandardItemModel>
#include <QString>

#include <boost/filesystem/path.hpp>

#include <string>

// The remote file tree of one location, used synchronously on the GUI thread through
// the location's connection. Connection states: 0 none, 1 connecting, 2 connected.
//
// This holds what the connection registry relies on: the connection, its state,
// the current folder and the signals the registry connects. Listing, caching and the
// tree itself belong to the send-and-receive page.
class FileBrowserModel final : public QStandardItemModel
{
    Q_OBJECT

public:
    enum ConnectionState : int
    {
        NoConnection = 0,
        Connecting = 1,
        ConnectionReady = 2,
    };

    FileBrowserModel();
    ~FileBrowserModel() override;

    // Removes every row below the invisible root.
    void clearItems();

    // Keeps the connection (an empty one too). True when it is open and the server's
    // roots can be listed; the state is then 2.
    bool setApi(SharedApi api);
    SharedApi api() const { return mApi; }
    int connectionState() const { return mConnectionState; }

    // The current folder becomes `path`.
    void setNavigationPath(const boost::filesystem::path& path);
    boost::filesystem::path navigationPath() const { return mNavigationPath; }

    // Lists the current folder again through the connection; false when that failed.
    bool refresh();

    // Entries the server lists without access are shown too.
    bool mShowInaccessible = false;

public slots:
    void setConnectionState(int state);
    void onDirectorySize(const QPersistentModelIndex& index, qulonglong size);
    void onDirectorySizeError(const QPersistentModelIndex& index);

signals:
    // A call on the connection failed.
    void apiDisconnected(QString reason);
    void navigationChanged(boost::filesystem::path path);
    void navigationHistoryChanged();
    void directorySizeRequested(std::string path, QPersistentModelIndex index);
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);

private:
    // Throws zv::tavrin::APIError when the connection breaks.
    bool listRoots();

    SharedApi mApi;
    int mConnectionState = NoConnection;
    boost::filesystem::path mNavigationPath;
};
