#pragma once

#include "api.h"
#include "core/location.h"

#include <QMetaType>
#include <QObject>
#include <QStringList>

#include <cstdint>

class ApiConnectionThread;
class FileBrowserModel;
class FilesModelSizeRequest;

// How a location's connection stands in one panel side.
enum class Connection : int
{
    NotConnected = 0,
    Waiting = 1,  // an attempt is running
    Connected = 2,
};

Q_DECLARE_METATYPE(Connection)

// One location's entry in a panel side's connection registry: its connection, the
// attempt that makes it, its file browser model with that model's folder-size
// thread, and the view's expanded folders saved while the location is not shown.
// Owns all of them.
class Models final : public QObject
{
    Q_OBJECT

public:
    Models();
    ~Models() override;

    Models(const Models&) = delete;
    Models& operator=(const Models&) = delete;

    SharedApi api() const { return mApi; }
    // Connected with a connection, else Waiting with an attempt, else NotConnected.
    Connection state() const;
    FileBrowserModel* fileBrowserModel() const { return mFileBrowserModel; }
    ApiConnectionThread* connectionThread() const { return mApiConnectionThread; }
    // Tells the results of the entry's current attempt from those of older ones.
    std::uint64_t attempt() const { return mAttempt; }

    // A new, unstarted attempt for `location`; there must be none yet.
    ApiConnectionThread* createConnectionThread(const Location& location, std::uint64_t attempt);
    // Takes a connected connection over and hands it to the file browser model; when
    // the model can list the server, it also starts the folder-size thread.
    void setApi(const Location& location, SharedApi api);
    // Drops the connection, the attempt and the folder-size thread.
    void reset();

    QStringList mExpandState;
    bool mExpandStateSaved = false;

private:
    void deleteConnectionThread();
    void deleteFilesModelSizeRequest();

    SharedApi mApi;
    ApiConnectionThread* mApiConnectionThread = nullptr;
    FilesModelSizeRequest* mFilesModelSizeRequest = nullptr;
    FileBrowserModel* mFileBrowserModel = nullptr;
    std::uint64_t mAttempt = 0;
};
