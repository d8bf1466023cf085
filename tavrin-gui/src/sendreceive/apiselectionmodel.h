#pragma once

#include "api.h"
#include "core/location.h"
#include "core/statusmessage.h"
#include "models.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <map>

class FileBrowserModel;
class LocationModel;

// One panel side's registry of location connections: an entry per location of the
// location model, the current location, background connection attempts on request,
// and the hand-over of each new connection to its location's file browser model. It
// reports how the current location's connection stands, reconnects a current
// connection that has died, and drops connections whose location changed its
// address, port or login or was deleted. A connection cut by a cancelled or
// timed-out exchange is made again at once. The Local location's entry has a
// connection of its own to the Local server, made like the others' (see resetModels).
//
// GUI thread only; the attempts run in their own threads and answer with queued
// signals.
class ApiSelectionModel final : public QObject
{
    Q_OBJECT

public:
    static constexpr int kReconnectIntervalMs = 5000;
    static constexpr int kReconnectAttempts = 12;

    // `reconnectIntervalMs`: how often the current connection is checked (shorter in
    // tests).
    explicit ApiSelectionModel(QObject* parent, int reconnectIntervalMs = kReconnectIntervalMs);
    ~ApiSelectionModel() override;

    ApiSelectionModel(const ApiSelectionModel&) = delete;
    ApiSelectionModel& operator=(const ApiSelectionModel&) = delete;

    // Once, by the panel side.
    void setLocationModel(LocationModel* model);
    // False when `id` is current already.
    bool setCurrentLocation(const Location::ID& id);
    // Starts an attempt for the current location.
    void connectCurrentLocation();
    // The current location's connection; empty without one.
    SharedApi currentApi() const;
    // Drops a location's connection (and any attempt) and reports it.
    void onDisconnected(const Location::ID& id, const QString& reason);
    // The current location's exchange was cancelled (`byUser`) or timed out, cutting
    // its connection (see FileBrowserModel::exchangeGivenUp): says so and connects
    // again.
    void onExchangeGivenUp(const QString& what, bool byUser);
    // A location's entry; null when the location has none.
    const Models* models(const Location::ID& id) const;

    Location::ID mCurrentId;

signals:
    void apiConnectionChanged(Connection state);
    void fileBrowserModelSelected(FileBrowserModel* fileBrowserModel);
    void savingExpandState(QStringList& fileBrowserState);
    void restoringExpandState(QStringList fileBrowserState);
    void expandRootItem();
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);

private:
    void onConnected(const Location::ID& id, SharedApi api);
    void onApiDisconnected(const QString& reason);
    void onNavigationChanged(const boost::filesystem::path& path);
    void onReconnectTimer();
    void resetModels();
    void onLocationAdded(const Location::ID& id);
    void onLocationAboutToBeDeleted(const Location::ID& id);

    // Whether a result of attempt `attempt` for `id` still belongs to its entry.
    bool isCurrentAttempt(const Location::ID& id, std::uint64_t attempt) const;
    // The location and its entry; null (after a failed assertion) for an unknown id.
    const Location* findLocation(const Location::ID& id) const;
    Models* findEntry(const Location::ID& id);
    StatusMessage stateMessage(const Location& location, Connection state) const;

    LocationModel* mLocationModel = nullptr;
    std::map<Location::ID, Models> mApiMap;
    Connection mConnection = Connection::NotConnected;
    QTimer mReconnectTimer;
    bool mReconnectPending = false;
    int mReconnectAttempts = 0;
    std::uint64_t mLastAttempt = 0;
};
