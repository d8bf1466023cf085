#pragma once

#include "core/location.h"
#include "core/singleton.h"
#include "core/statusmessage.h"
#include "locationstore.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QSettings>
#include <QStringList>
#include <QVector>

#include <boost/filesystem/path.hpp>

#include <map>
#include <string>
#include <vector>

class TavrinUrl;

// The one list of locations of the running client: the Local location in row 0,
// then the locations the user added, imported or opened from a connect URL, plus a
// side table of temporary locations made from download links. Everything that
// reads or changes a location goes through it. GUI thread only.
class LocationModel final : public QAbstractListModel, public Singleton<LocationModel>
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LocationModel)

public:
    enum Column
    {
        Column_Name = 0,
        Column_Address,
        Column_ApiControlPort,
        Column_UsesLogin,
        Column_CreateUser,
        Column_CreateTime,
        Column_AutoBandwidth,
        Column_IncomingBandwidth,
        Column_OutgoingBandwidth,
        Column_UpdateTime,
        Column_Recipients,
        Column_SymlinkOptions,
        Column_MAX
    };

    enum Role
    {
        IdRole = Qt::UserRole + 1,
        NavigationRole
    };

    // What an export wrote: the files written and the files that failed.
    using ExportResult = LocationStore::ExportResult;

    // The application object makes the one instance; it loads the application's
    // settings store at once.
    explicit LocationModel(QObject* parent = nullptr);
    ~LocationModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool insertRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;
    // Rows are removed only after the user confirmed the deletion; the store
    // follows at once.
    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;

    // Lookup. A returned pointer is valid until the next change of the list.
    Location* find(const Location::ID& id);
    const Location* find(const Location::ID& id) const;
    QModelIndex indexOf(const Location::ID& id, int column = 0) const;
    QModelIndex matchLocation(const QString& name, const QString& address, const QString& userName) const;
    // This run's id of a location that an earlier run knew as `id`: remote locations
    // get new ids in every run, while records such as the transfer history keep the
    // ids of the run that wrote them. `id` itself when a location has it; else the id
    // of the location loaded from the store's entry kept under `id` (so the same
    // address, API port and user name); else `id` unchanged.
    Location::ID currentId(const Location::ID& id) const;
    QStringList locationNames() const;
    bool containsName(const QString& name) const;

    // Changes.
    void addLocation(const Location& location);
    void updateLocation(const Location& location);
    bool editLocation(const Location::ID& id);
    bool newLocation();
    void duplicateLocation(const Location::ID& id);
    bool setTokenSession(const Location::ID& id, const std::string& session);
    Location::ID locationFromUrl(const TavrinUrl& url, const PrivateString& password);
    // The temporary location a connect or download URL stands for, not listed
    // anywhere: a download URL's token logs in with `password` as its passphrase.
    static Location urlLocation(const TavrinUrl& url, const PrivateString& password);

    // The store and the location files (LocationStore reads and writes them; the
    // model merges what was read).
    void load(const QSettings& settings);
    void save(QSettings& settings) const;
    QVector<QVariantMap> toVariantMaps() const;
    bool importLocations();
    void exportLocations(const QList<Location::ID>& ids);

    // The file halves of import and export, without their dialogs.
    bool importLocationFiles(const QStringList& files);
    ExportResult exportLocationFiles(const QString& folder, SettingsWriteMode mode, const QList<Location::ID>& ids);

signals:
    void addressChanged(Location::ID id, QString newAddress);
    void apiControlPortChanged(Location::ID id, zv::NetAddress::port_number newPort);
    void autoBandwidthChanged(Location::ID id, bool enable);
    void incomingBandwidthChanged(Location::ID id, zv::tavrin::SendRate newRate);
    void outgoingBandwidthChanged(Location::ID id, zv::tavrin::SendRate newRate);
    void symlinkOptionsChanged(Location::ID id, zv::tavrin::CopyLinksFlags newOptions);
    void loginChanged(Location::ID id);
    void locationAdded(Location::ID id);
    void locationChanged(Location::ID id);
    void locationAboutToBeDeleted(Location::ID id);
    void locationDeleted(Location::ID id);
    void nameChanged(Location::ID id, QString newName);
    void recipientsChanged(Location::ID id, RecipientList recipients);
    void navigationChanged(Location::ID id, boost::filesystem::path path);
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);

private:
    bool setColumn(Location& location, int column, const QVariant& value);
    // Merges what a store or a file holds, answering how many entries it applied (the
    // Local group counts as one).
    int apply(const LocationStore::Contents& contents);
    void applyLocal(const Location& stored);
    void applyStored(const LocationStore::Entry& entry);
    PrivateString passwordFor(const Location& location, const LocationStore::Entry& entry);
    void warnPasswordKept(const Location& location, bool undecryptable);
    void saveToApplicationStore() const;

    std::vector<Location> mLocations;
    std::map<Location::ID, int> mIdToModel;
    // Ids the store kept for the listed locations -> their ids in this run.
    QHash<Location::ID, Location::ID> mStoredIds;
    QHash<Location::ID, Location> mTemporaryLocations;
};
