#include "filebrowsermodel.h"

#include "core/statusrelay.h"

#include <QCoreApplication>

#include <cstdint>

namespace {
constexpr int kSizeColumn = 1;
} // namespace

FileBrowserModel::FileBrowserModel()
{
    setHorizontalHeaderLabels({tr("Path"), tr("Size"), tr("Time"), tr("Access")});
    relayStatus(this);
}

FileBrowserModel::~FileBrowserModel() = default;

void FileBrowserModel::clearItems()
{
    removeRows(0, rowCount());
}

bool FileBrowserModel::setApi(SharedApi api)
{
    mApi = std::move(api);
    bool listed = false;
    try {
        listed = mApi && mApi->connected() && listRoots();
    } catch (const zv::tavrin::APIError&) {
        // Refused like any other failure; the registry keeps the connection and its
        // liveness check decides what happens to it.
    }
    if (listed) {
        mConnectionState = ConnectionReady;
        return true;
    }
    if (mConnectionState != NoConnection) {
        clearItems();
        mConnectionState = NoConnection;
    }
    return false;
}

void FileBrowserModel::setConnectionState(int state)
{
    if (state == mConnectionState)
        return;
    if (state != ConnectionReady)
        clearItems();
    mConnectionState = state;
}

void FileBrowserModel::setNavigationPath(const boost::filesystem::path& path)
{
    mNavigationPath = path;
    refresh();
    emit navigationChanged(mNavigationPath);
    emit navigationHistoryChanged();
}

bool FileBrowserModel::refresh()
{
    if (!mApi || mConnectionState != ConnectionReady)
        return false;
    try {
        return listRoots();
    } catch (const zv::tavrin::APIError& error) {
        emit apiDisconnected(QString::fromUtf8(error.what()));
        return false;
    }
}

bool FileBrowserModel::listRoots()
{
    std::uint64_t requestId = 0;
    ApiResponse response;
    return mApi->lsRootsAsync(&requestId, &response) && mApi->getRequestResult(requestId, &response);
}

void FileBrowserModel::onDirectorySize(const QPersistentModelIndex& index, qulonglong size)
{
    if (index.isValid())
        setData(this->index(index.row(), kSizeColumn, index.parent()), size);
}

void FileBrowserModel::onDirectorySizeError(const QPersistentModelIndex& index)
{
    if (!index.isValid())
        return;
    setData(this->index(index.row(), kSizeColumn, index.parent()), QVariant());
    emit statusWarning(StatusMessage(QStringLiteral("%1: %2").arg(index.data().toString(),
                                                                  tr("Directory size is unavailable."))));
}
