/*
 * Takes one location's entry from unconnected through an attempt to a connection and back, keeping
 * its file browser model in step. createConnectionThread fills in an attempt and returns it
 * unstarted, setApi trades that attempt for the finished connection, and reset goes back from
 * either. The state is not stored but read from which pointers are set, so retiring a thread and
 * clearing its pointer belong together.
 */
#include "models.h"

#include "api/apiconnectionthread.h"
#include "filebrowsermodel.h"
#include "filesmodelsizerequest.h"

#include <QThread>

namespace {
// Servers older than this lack requests the client relies on.
constexpr int kMinApiVersion = 13;
constexpr int kBrowserNotConnected = FileBrowserModel::NoConnection;
constexpr int kBrowserConnecting = FileBrowserModel::Connecting;
constexpr int kBrowserConnected = FileBrowserModel::ConnectionReady;
} // namespace

Models::Models()
    : mFileBrowserModel(new FileBrowserModel())
{
    mFileBrowserModel->setShowInaccessible(true);
    mFileBrowserModel->setApi(SharedApi());
}

Models::~Models()
{
    deleteFilesModelSizeRequest();
    deleteConnectionThread();
    delete mFileBrowserModel;
}

Connection Models::state() const
{
    if (mApi)
        return Connection::Connected;
    if (mApiConnectionThread)
        return Connection::Waiting;
    return Connection::NotConnected;
}

ApiConnectionThread* Models::createConnectionThread(const Location& location, std::uint64_t attempt)
{
    Q_ASSERT(!mApiConnectionThread);
    mApiConnectionThread = new ApiConnectionThread();
    mApiConnectionThread->mMinApiVersion = kMinApiVersion;
    mApiConnectionThread->mId = location.id;
    mApiConnectionThread->mHost = location.mAddress;
    mApiConnectionThread->mPort = location.apiControlPort;
    mApiConnectionThread->mCredentials = location.mLogin;
    // Neither setApi nor reset clears this number; it stays until the next attempt replaces it.
    mAttempt = attempt;
    mFileBrowserModel->setConnectionState(kBrowserConnecting);
    return mApiConnectionThread;
}

void Models::setApi(const Location& location, SharedApi api)
{
    Q_ASSERT(nullptr == mApi);
    Q_ASSERT(!mFilesModelSizeRequest);
    Q_ASSERT(api);
    Q_ASSERT(api->connected());

    deleteConnectionThread();
    mApi = std::move(api);
    // On false the connection is kept, so state() still gives Connected, but no folder is opened
    // and no size thread runs.
    if (!mFileBrowserModel->setApi(mApi))
        return;

    mFileBrowserModel->setConnectionState(kBrowserConnected);
    mFileBrowserModel->setNavigationPath(location.mNavigation);
    // The listing there may have found the connection broken and had it dropped.
    if (!mApi)
        return;

    mFilesModelSizeRequest =
        new FilesModelSizeRequest(location.mAddress.toStdString(), location.apiControlPort, location.mLogin);
    FilesModelSizeRequest* request = mFilesModelSizeRequest;
    // The request is the context object: the connection ends with it, and the lambda runs in the
    // thread that object belongs to, not the one it starts.
    connect(mFileBrowserModel, &FileBrowserModel::directorySizeRequested, request,
            [request](const std::string& path, const QPersistentModelIndex& index) {
                request->addRequest(boost::filesystem::path(path), index);
            });
    connect(request, &FilesModelSizeRequest::directorySize, mFileBrowserModel, &FileBrowserModel::onDirectorySize);
    connect(request, &FilesModelSizeRequest::error, mFileBrowserModel, &FileBrowserModel::onDirectorySizeError);
    request->start(QThread::InheritPriority);
}

void Models::reset()
{
    // Emptied before the model is touched, since setApi may be waiting in setNavigationPath and
    // tests this pointer when that call returns.
    mApi.reset();
    mFileBrowserModel->setApi(SharedApi());
    deleteConnectionThread();
    deleteFilesModelSizeRequest();
    mFileBrowserModel->setConnectionState(kBrowserNotConnected);
    mExpandState.clear();
}

void Models::deleteConnectionThread()
{
    if (!mApiConnectionThread)
        return;
    retireConnectionThread(mApiConnectionThread);
    mApiConnectionThread = nullptr;
}

void Models::deleteFilesModelSizeRequest()
{
    if (!mFilesModelSizeRequest)
        return;
    retireRequestThread(mFilesModelSizeRequest);
    mFilesModelSizeRequest = nullptr;
}
