#include "apiselectionmodel.h"

#include "api/apiconnectionthread.h"
#include "core/statusrelay.h"
#include "filebrowsermodel.h"
#include "locations/locationmodel.h"
#include "serverexchange.h"

#include <QCoreApplication>
#include <QThread>

ApiSelectionModel::ApiSelectionModel(QObject* parent, int reconnectIntervalMs)
    : QObject(parent)
{
    relayStatus(this);
    mReconnectTimer.setInterval(reconnectIntervalMs);
    connect(&mReconnectTimer, &QTimer::timeout, this, &ApiSelectionModel::onReconnectTimer);
    mReconnectTimer.start();
}

ApiSelectionModel::~ApiSelectionModel()
{
    mReconnectTimer.stop();
}

void ApiSelectionModel::setLocationModel(LocationModel* model)
{
    Q_ASSERT(model != nullptr);
    mLocationModel = model;
    connect(model, &LocationModel::modelReset, this, &ApiSelectionModel::resetModels);
    connect(model, &LocationModel::locationAdded, this, &ApiSelectionModel::onLocationAdded);
    connect(model, &LocationModel::locationAboutToBeDeleted, this, &ApiSelectionModel::onLocationAboutToBeDeleted);
    connect(model, &LocationModel::loginChanged, this,
            [this](Location::ID id) { onDisconnected(id, QStringLiteral("Login credentials have changed")); });
    connect(model, &LocationModel::apiControlPortChanged, this,
            [this](Location::ID id) { onDisconnected(id, QStringLiteral("API Control Port has changed")); });
    connect(model, &LocationModel::addressChanged, this,
            [this](Location::ID id) { onDisconnected(id, QStringLiteral("Server address has changed")); });
    resetModels();
}

const Location* ApiSelectionModel::findLocation(const Location::ID& id) const
{
    const Location* location = mLocationModel ? mLocationModel->find(id) : nullptr;
    Q_ASSERT(location);
    return location;
}

Models* ApiSelectionModel::findEntry(const Location::ID& id)
{
    const auto it = mApiMap.find(id);
    Q_ASSERT(it != mApiMap.end());
    return it == mApiMap.end() ? nullptr : &it->second;
}

StatusMessage ApiSelectionModel::stateMessage(const Location& location, Connection state) const
{
    const QString name = QStringLiteral("'%1' ").arg(location.mName);
    switch (state) {
    case Connection::Connected:
        return StatusMessage(name + tr("connected"));
    case Connection::Waiting:
        return StatusMessage(name + tr("waiting for connection..."));
    case Connection::NotConnected:
        break;
    }
    return StatusMessage();
}

bool ApiSelectionModel::setCurrentLocation(const Location::ID& id)
{
    if (id == mCurrentId)
        return false;
    const Location* location = findLocation(id);
    if (!location)
        return false;

    const auto old = mApiMap.find(mCurrentId);
    if (!mCurrentId.isNull() && old != mApiMap.end()) {
        FileBrowserModel* oldModel = old->second.fileBrowserModel();
        disconnect(this, nullptr, oldModel, nullptr);
        disconnect(oldModel, nullptr, this, nullptr);
        old->second.mExpandState.clear();
        emit savingExpandState(old->second.mExpandState);
        old->second.mExpandStateSaved = true;
    }

    Models* entry = findEntry(id);
    if (!entry)
        return false;
    FileBrowserModel* model = entry->fileBrowserModel();
    Q_ASSERT(model);
    connect(model, &FileBrowserModel::navigationChanged, this, &ApiSelectionModel::onNavigationChanged);
    connect(this, &ApiSelectionModel::apiConnectionChanged, model,
            [model](Connection state) { model->setConnectionState(static_cast<int>(state)); });
    connect(model, &FileBrowserModel::apiDisconnected, this, &ApiSelectionModel::onApiDisconnected);
    connect(model, &FileBrowserModel::exchangeGivenUp, this, &ApiSelectionModel::onExchangeGivenUp);

    mCurrentId = id;
    model->refresh();
    emit fileBrowserModelSelected(model);

    const Connection state = entry->state();
    if (state != mConnection) {
        emit apiConnectionChanged(state);
        emit statusMessage(stateMessage(*location, state));
        mConnection = state;
    }
    if (state == Connection::Connected) {
        if (entry->mExpandStateSaved)
            emit restoringExpandState(entry->mExpandState);
        else
            emit expandRootItem();
    }
    return true;
}

void ApiSelectionModel::connectCurrentLocation()
{
    const Location* location = findLocation(mCurrentId);
    Models* entry = findEntry(mCurrentId);
    if (!location || !entry)
        return;

    mConnection = Connection::Waiting;
    emit apiConnectionChanged(Connection::Waiting);

    // Only the entry's latest attempt may install a connection: a result still queued
    // from an older one (say, for the address before a change) is dropped.
    const std::uint64_t attempt = ++mLastAttempt;
    ApiConnectionThread* thread = entry->createConnectionThread(*location, attempt);
    connect(thread, &ApiConnectionThread::connected, this, [this, attempt](Location::ID id, SharedApi api) {
        if (isCurrentAttempt(id, attempt))
            onConnected(id, std::move(api));
    });
    connect(thread, &ApiConnectionThread::disconnected, this, [this, attempt](Location::ID id, QString reason) {
        if (isCurrentAttempt(id, attempt))
            onDisconnected(id, reason);
    });
    emit statusMessage(stateMessage(*location, Connection::Waiting));
    thread->start(QThread::InheritPriority);
}

bool ApiSelectionModel::isCurrentAttempt(const Location::ID& id, std::uint64_t attempt) const
{
    const auto it = mApiMap.find(id);
    return it != mApiMap.end() && it->second.connectionThread() && it->second.attempt() == attempt;
}

SharedApi ApiSelectionModel::currentApi() const
{
    const auto it = mApiMap.find(mCurrentId);
    return it == mApiMap.end() ? SharedApi() : it->second.api();
}

const Models* ApiSelectionModel::models(const Location::ID& id) const
{
    const auto it = mApiMap.find(id);
    return it == mApiMap.end() ? nullptr : &it->second;
}

void ApiSelectionModel::onConnected(const Location::ID& id, SharedApi api)
{
    const Location* location = findLocation(id);
    Models* entry = findEntry(id);
    if (!location || !entry)
        return;
    const Connection before = entry->state();

    mReconnectPending = false;
    entry->setApi(*location, std::move(api));

    if (entry->api() && before != Connection::Connected)
        emit statusMessage(stateMessage(*location, Connection::Connected));
    if (id == mCurrentId && entry->state() != mConnection) {
        emit apiConnectionChanged(entry->state());
        mConnection = entry->state();
    }
    if (!entry->mExpandStateSaved)
        emit expandRootItem();
}

void ApiSelectionModel::onDisconnected(const Location::ID& id, const QString& reason)
{
    const Location* location = findLocation(id);
    Models* entry = findEntry(id);
    if (!location || !entry)
        return;
    const QString name = location->mName;
    const Connection before = entry->state();

    entry->reset();

    if (before == Connection::Waiting || before == Connection::Connected) {
        emit statusWarning(StatusMessage(QStringLiteral("'%1' ").arg(name) + tr("has disconnected")
                                             + QStringLiteral(": %1").arg(reason),
                                         tr("Click to edit Location"),
                                         QStringLiteral("editLocation:%1").arg(id.toString())));
    }
    if (id == mCurrentId && mConnection != Connection::NotConnected) {
        emit apiConnectionChanged(Connection::NotConnected);
        mConnection = Connection::NotConnected;
    }
}

void ApiSelectionModel::onApiDisconnected(const QString& reason)
{
    onDisconnected(mCurrentId, reason);
}

void ApiSelectionModel::onExchangeGivenUp(const QString& what, bool byUser)
{
    const Location* location = findLocation(mCurrentId);
    Models* entry = findEntry(mCurrentId);
    if (!location || !entry)
        return;
    // What the user cancelled is no failure. Neither text says the connection is made
    // again: a shown warning outlives that, and the panel says it while it lasts.
    if (byUser)
        emit statusMessage(StatusMessage(QStringLiteral("'%1': %2").arg(location->mName, what)));
    else
        emit statusWarning(StatusMessage(QStringLiteral("'%1': %2.").arg(location->mName, what)));
    // Only that exchange failed: the connection it cut is dropped quietly and made
    // again at once, in the background, and shows the folder shown before. Not while
    // the application quits: that connection would hold the process's end until it is
    // made; it is made only if the quit is declined.
    entry->reset();
    if (ServerExchange::quitting())
        ServerExchange::whenQuitDeclined(this, [this] { connectCurrentLocation(); });
    else
        connectCurrentLocation();
}

void ApiSelectionModel::onNavigationChanged(const boost::filesystem::path& path)
{
    if (!mLocationModel)
        return;
    const QModelIndex row = mLocationModel->indexOf(mCurrentId, 0);
    if (row.isValid())
        mLocationModel->setData(row, QString::fromStdString(path.string()), LocationModel::NavigationRole);
}

void ApiSelectionModel::onReconnectTimer()
{
    if (mCurrentId.isNull() || mCurrentId == Location::localId() || mConnection == Connection::Waiting)
        return;
    // A connection in the middle of an exchange is neither idle nor to be touched.
    if (ServerExchange::running())
        return;
    const auto it = mApiMap.find(mCurrentId);
    if (it == mApiMap.end())
        return;

    if (const SharedApi api = it->second.api()) {
        if (api->connected() && api->isAlive()) {
            mReconnectPending = false;
            return;
        }
        mReconnectAttempts = kReconnectAttempts;
        mReconnectPending = true;
    } else if (mConnection == Connection::Connected) {
        mReconnectAttempts = kReconnectAttempts;
        mReconnectPending = true;
    }

    if (!mReconnectPending)
        return;
    if (mReconnectAttempts > 0) {
        --mReconnectAttempts;
        const Location::ID id = mCurrentId;
        onDisconnected(id, QStringLiteral("Reconnect requested"));
        connectCurrentLocation();
    } else {
        mReconnectPending = false;
    }
}

void ApiSelectionModel::resetModels()
{
    mApiMap.clear();
    mCurrentId = Location::ID();
    mConnection = Connection::NotConnected;
    if (!mLocationModel || mLocationModel->rowCount() == 0)
        return;

    const int rows = mLocationModel->rowCount();
    for (int row = 0; row < rows; ++row) {
        const auto id = mLocationModel->index(row, 0).data(LocationModel::IdRole).value<Location::ID>();
        mApiMap.try_emplace(id);
    }
    // The Local location (row 0) is connected like any other, to the port and with the
    // login of the Local server's session, once the panel shows it: its browsing then
    // waits on a helper thread and can be cancelled, and whatever befalls it leaves
    // the session, which decides whether the Local server is still there, alone.
}

void ApiSelectionModel::onLocationAdded(const Location::ID& id)
{
    mApiMap.try_emplace(id);
}

void ApiSelectionModel::onLocationAboutToBeDeleted(const Location::ID& id)
{
    // A result of the attempt stopped here may still be queued; it no longer belongs
    // to the entry and is dropped when it arrives, so no event needs processing here,
    // in the middle of the location model's removal.
    onDisconnected(id, QStringLiteral("Location has been deleted"));
    if (id == mCurrentId) {
        mCurrentId = Location::ID();
        mConnection = Connection::NotConnected;
        setCurrentLocation(Location::localId());
    }
    const auto it = mApiMap.find(id);
    Q_ASSERT(it != mApiMap.end());
    if (it != mApiMap.end())
        mApiMap.erase(it);
}
