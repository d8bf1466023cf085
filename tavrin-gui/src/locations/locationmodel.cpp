/*
 * Holds the client's locations as rows of a Qt table model and turns changes to them into signals
 * and store writes. Edits go through setData, where setColumn stores the value and emits the
 * signal of that field, after which setData stamps the row and tells the views. updateLocation
 * sends a whole Location down the same path; accepted dialogs, imports and stored settings end
 * there or in addLocation. mLocations holds the rows and mIdToModel maps ids to row numbers, so
 * the two must change together. Temporary locations from download links sit in a separate hash
 * without rows.
 */
#include "locationmodel.h"

#include "application.h"
#include "core/guihelpers.h"
#include "core/metatypes.h"
#include "core/settingsevents.h"
#include "core/statusrelay.h"
#include "core/tavrinurl.h"
#include "debug.h"
#include "kit/darkenguard.h"
#include "kit/exportsettingsdialog.h"
#include "locationdialog.h"
#include "platform.h"

#include <QApplication>
#include <QBrush>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMainWindow>
#include <QPalette>

namespace {

// Keys for the folders last used by the import and export dialogs, kept apart so that one does not
// move the other.
const QString kImportPathKey = QStringLiteral("application/importLocationsPath");
const QString kExportPathKey = QStringLiteral("application/exportLocationsPath");

// Indexed by Column, so the order must follow the enum: entries 6 to 8 (the bandwidth columns) and
// 11 (symlink options) are null and get an empty header. The macro marks the text for translation
// without translating it; headerData calls tr() on it later.
const char* const kColumnTitles[LocationModel::Column_MAX] = {
    QT_TRANSLATE_NOOP("LocationModel", "Name"),
    QT_TRANSLATE_NOOP("LocationModel", "Host / IP"),
    QT_TRANSLATE_NOOP("LocationModel", "API Control Port"),
    QT_TRANSLATE_NOOP("LocationModel", "Uses Login"),
    QT_TRANSLATE_NOOP("LocationModel", "Created By"),
    QT_TRANSLATE_NOOP("LocationModel", "Create Time"),
    nullptr,
    nullptr,
    nullptr,
    QT_TRANSLATE_NOOP("LocationModel", "Update Time"),
    QT_TRANSLATE_NOOP("LocationModel", "Recipients"),
    nullptr,
};

} // namespace

LocationModel::LocationModel(QObject* parent)
    : QAbstractListModel(parent)
{
    // The Local location must be in row 0 before anything is applied: applyLocal reads
    // mLocations.front() and updates that row through its id.
    const Location local = Location::local();
    mLocations.push_back(local);
    mIdToModel[local.id] = 0;
    emit locationAdded(local.id);

    // Connected before the first load, so that what it reports reaches the log.
    if (SettingsEvents* events = SettingsEvents::instanceOrNull()) {
        // Requested settings are merged into the list, not swapped for it, and the merged result
        // is then written to the application's own store so that it outlasts this run.
        connect(events, &SettingsEvents::importSettingsRequested, this, [this](const QSettings& settings) {
            load(settings);
            saveToApplicationStore();
        });
    }
    relayStatus(this);

    // Read and apply are called separately here, instead of through load(), because the check
    // below needs to know whether the store had a Local group.
    const LocationStore::Contents stored = LocationStore::read(QSettings());
    apply(stored);
    // Without a stored Local group (a first run) nothing above reached the Local
    // server, which starts without caps: it applies what the Local location shows.
    if (!stored.local)
        mLocations.front().sendBandwidthToLocalServer();
}

LocationModel::~LocationModel() = default;

int LocationModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat, so a valid parent has no children.
    return parent.isValid() ? 0 : int(mLocations.size());
}

int LocationModel::columnCount(const QModelIndex&) const
{
    // QAbstractListModel::index() checks the column against this count. With the base class's
    // single column, index(row, Column_Address) would be invalid and setData could not reach that
    // cell.
    return Column_MAX;
}

QVariant LocationModel::data(const QModelIndex& index, int role) const
{
    // An index kept from before a removal can point past the end, so the row is checked against
    // the current size.
    if (!index.isValid() || index.parent().isValid() || index.row() >= int(mLocations.size()))
        return QVariant();
    const Location& location = mLocations[size_t(index.row())];
    const int column = index.column();
    const bool isLocal = location.id == Location::localId();

    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole: {
        // The display role gives text or marks for the view, the edit role the typed value. For
        // some columns the two differ in type, so callers must ask for the role they mean.
        const bool display = role == Qt::DisplayRole;
        switch (column) {
        case Column_Name:
            return location.mName;
        case Column_Address:
            return location.mAddress;
        case Column_ApiControlPort:
            return int(location.apiControlPort);
        // Shows a dash for the Local location, a tick for a complete login and nothing otherwise.
        // The edit role answers a bool, while setColumn takes LoginCredentials, so a value read
        // here cannot be written back.
        case Column_UsesLogin:
            if (display)
                return isLocal ? QStringLiteral("\u2014") : (location.mLogin.isComplete() ? QStringLiteral("\u2713") : QString());
            return isLocal ? QVariant() : QVariant(location.mLogin.isComplete());
        case Column_CreateUser:
            return location.mCreateUser;
        case Column_CreateTime:
            return location.mCreateTime;
        // With the edit role, a remote location answers false whatever its flag is; the display
        // role gives the flag itself.
        case Column_AutoBandwidth:
            return display ? location.autoBandwidth : (isLocal && location.autoBandwidth);
        case Column_IncomingBandwidth:
            return display ? QVariant(zv::tavrin::formatSendRate(location.incomingBandwidth, 1))
                           : QVariant::fromValue(location.incomingBandwidth);
        case Column_OutgoingBandwidth:
            return display ? QVariant(zv::tavrin::formatSendRate(location.outgoingBandwidth, 1))
                           : QVariant::fromValue(location.outgoingBandwidth);
        case Column_UpdateTime:
            return location.mUpdateTime;
        // Displays the number of recipients, or an empty cell instead of 0; the edit role hands
        // out the list itself.
        case Column_Recipients:
            if (display)
                return location.recipients.isEmpty() ? QVariant() : QVariant(location.recipients.size());
            return QVariant::fromValue(location.recipients);
        case Column_SymlinkOptions:
            return display ? QVariant(symlinkOptionName(location.symlinkOptions))
                           : QVariant::fromValue<zv::tavrin::CopyLinksFlags>(location.symlinkOptions);
        default:
            return QVariant();
        }
    }
    case Qt::ToolTipRole:
        // U+2028 is the Unicode line separator, which puts each address on a line of its own in
        // the tooltip.
        if (column == Column_Recipients && !location.recipients.isEmpty())
            return location.recipientEmails().join(QChar(0x2028));
        return QVariant();
    case Qt::TextAlignmentRole:
        return column == Column_UsesLogin ? int(Qt::AlignHCenter | Qt::AlignVCenter)
                                          : int(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::ForegroundRole: {
        // Creator and time columns are drawn in the muted palette colour on every row; address,
        // port and login only on Local and temporary rows. An empty QVariant leaves the view its
        // default colour.
        const bool always = column == Column_CreateUser || column == Column_CreateTime || column == Column_UpdateTime;
        const bool fixed = (isLocal || location.mTemporary)
            && (column == Column_Address || column == Column_ApiControlPort || column == Column_UsesLogin);
        if (always || fixed)
            return QApplication::palette().mid();
        return QVariant();
    }
    // The id and navigation roles ignore the column, so any cell of a row answers them.
    case IdRole:
        return QVariant::fromValue(location.id);
    case NavigationRole:
        return QString::fromStdString(location.mNavigation.string());
    default:
        return QVariant();
    }
}

// Stores one field and emits its own signal, if it has one. True tells setData to stamp the row
// and report the change; false leaves that out. A receiver may change the list and move the rows,
// so no branch uses `location` after its emit, and the id is copied beforehand.
bool LocationModel::setColumn(Location& location, int column, const QVariant& value)
{
    const Location::ID id = location.id;
    switch (column) {
    case Column_Name: {
        const QString name = value.toString();
        // The Local location keeps its name; the rest of the client shows it by it.
        if (id == Location::localId() || name == location.mName || containsName(name))
            return false;
        location.mName = name;
        emit nameChanged(id, name);
        return true;
    }
    case Column_Address: {
        const QString address = value.toString();
        if (address == location.mAddress)
            return false;
        location.mAddress = address;
        emit addressChanged(id, address);
        return true;
    }
    case Column_ApiControlPort: {
        const auto port = Location::port_number(value.toInt());
        if (port == location.apiControlPort)
            return false;
        location.apiControlPort = port;
        emit apiControlPortChanged(id, port);
        return true;
    }
    case Column_UsesLogin: {
        // Only a value of exactly this type is taken; a bool or a string is refused without
        // touching the login.
        if (value.userType() != qMetaTypeId<LoginCredentials>())
            return false;
        const LoginCredentials login = value.value<LoginCredentials>();
        // A change between two incomplete logins means nothing to a server.
        if (login == location.mLogin || !(login.isComplete() || location.mLogin.isComplete()))
            return false;
        location.mLogin = login;
        // A password of its own replaces stored bytes this computer cannot read.
        if (!login.mPassword.empty())
            location.mUndecryptablePassword.clear();
        emit loginChanged(id);
        return true;
    }
    // Creator and create time have no signal of their own; receivers learn of them through
    // locationChanged and dataChanged from setData. They are also stored without comparing, so
    // writing the same value again still stamps the row.
    case Column_CreateUser:
        location.mCreateUser = value.toString();
        return true;
    case Column_CreateTime:
        location.mCreateTime = value.toDateTime();
        return true;
    case Column_AutoBandwidth: {
        const bool on = value.toBool();
        if (on == location.autoBandwidth)
            return false;
        location.setAutoBandwidth(on);
        emit autoBandwidthChanged(id, on);
        return true;
    }
    case Column_IncomingBandwidth:
    case Column_OutgoingBandwidth: {
        const bool incoming = column == Column_IncomingBandwidth;
        const zv::tavrin::SendRate current = incoming ? location.incomingBandwidth : location.outgoingBandwidth;
        const zv::tavrin::SendRate rate = sendRateFromVariant(value, current);
        // Two rates with the same kbps() count as equal, so writing such a rate neither calls the
        // setter nor emits a signal.
        if (rate.kbps() == current.kbps())
            return false;
        if (incoming) {
            location.setIncomingBandwidth(rate);
            emit incomingBandwidthChanged(id, rate);
        } else {
            location.setOutgoingBandwidth(rate);
            emit outgoingBandwidthChanged(id, rate);
        }
        return true;
    }
    case Column_UpdateTime:
        location.mUpdateTime = value.toDateTime();
        return false;
    case Column_Recipients: {
        // The result of withAddresses, not the raw value, is what gets compared, stored and sent
        // to receivers.
        const RecipientList recipients = withAddresses(value.value<RecipientList>());
        if (recipients == location.recipients)
            return false;
        location.recipients = recipients;
        emit recipientsChanged(id, recipients);
        return true;
    }
    case Column_SymlinkOptions: {
        const auto options = zv::tavrin::CopyLinksFlags(value.toUInt());
        if (options == location.symlinkOptions)
            return false;
        // Choosing other options also marks them as custom. Writing the options the location
        // already has returns earlier and leaves that mark as it was.
        location.symlinkOptions = options;
        location.useCustomSymlinkOptions = true;
        emit symlinkOptionsChanged(id, options);
        return true;
    }
    default:
        return false;
    }
}

// The order is: store the value and emit the field's signal, find the row again, touch it, then
// emit locationChanged and dataChanged. A value that changes nothing ends early, with no stamp and
// no signal.
bool LocationModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || index.parent().isValid() || index.row() >= int(mLocations.size()))
        return false;
    Location& location = mLocations[size_t(index.row())];
    const Location::ID id = location.id;

    bool changed = false;
    if (role == Qt::EditRole) {
        changed = setColumn(location, index.column(), value);
    } else if (role == NavigationRole) {
        // The navigation path is no column, so it has a role of its own, which works through an
        // index of any column.
        const boost::filesystem::path path(value.toString().toStdString());
        if (path != location.mNavigation) {
            location.mNavigation = path;
            emit navigationChanged(id, path);
            changed = true;
        }
    }
    if (!changed)
        return false;

    // The signals above may have let a receiver change the list: find the row again.
    const QModelIndex row = indexOf(id, index.column());
    // A receiver removed the location. The change did take place, so the answer is still true, but
    // there is no row left to stamp or report.
    if (!row.isValid())
        return true;
    mLocations[size_t(row.row())].touch();
    emit locationChanged(id);
    emit dataChanged(row, row);
    // touch() affects the Update Time cell as well, so that cell is reported too. It is looked up
    // afresh because receivers have run since the last lookup.
    const QModelIndex updated = indexOf(id, Column_UpdateTime);
    emit dataChanged(updated, updated);
    return true;
}

QVariant LocationModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= Column_MAX)
        return QVariant();
    // The title is translated on each call, so it follows the translator installed at that moment.
    if (role == Qt::DisplayRole)
        return kColumnTitles[section] ? tr(kColumnTitles[section]) : QString();
    if (role == Qt::TextAlignmentRole)
        return section == Column_UsesLogin ? int(Qt::AlignHCenter | Qt::AlignVCenter)
                                           : int(Qt::AlignLeft | Qt::AlignVCenter);
    return QVariant();
}

bool LocationModel::insertRows(int, int, const QModelIndex&)
{
    // A row needs a full Location with an id, which this call cannot supply; rows are added
    // through addLocation.
    return false;
}

// The range is taken whole or refused, never cut to fit. With 5 rows, row 2 and count 3 pass
// because 2 + 3 is 5, while count 4 is refused.
bool LocationModel::removeRows(int row, int count, const QModelIndex& parent)
{
    // Row 0 is the Local location for the whole run; everything else relies on it.
    if (parent.isValid() || row < 1 || count < 1 || row + count > int(mLocations.size()))
        return false;

    beginRemoveRows(QModelIndex(), row, row + count - 1);
    // Going from the last row to the first keeps the numbers of the rows still to be removed
    // valid. Removing rows 2 and 3 of 5 erases row 3, moving the id mapped to 4 down to 3, then
    // erases row 2, moving it to 2, where its location now is.
    for (int r = row + count - 1; r >= row; --r) {
        const Location::ID id = mLocations[size_t(r)].id;
        // find() still returns the location during this signal, but no longer during
        // locationDeleted. Both are emitted between beginRemoveRows and endRemoveRows, so
        // receivers must not add or remove rows.
        emit locationAboutToBeDeleted(id);
        mIdToModel.erase(id);
        mLocations.erase(mLocations.begin() + r);
        for (auto& entry : mIdToModel) {
            if (entry.second > r)
                --entry.second;
        }
        emit locationDeleted(id);
    }
    endRemoveRows();
    saveToApplicationStore();
    return true;
}

// Listed locations are tried first, then the temporary ones from download links; an id in neither
// gives null.
Location* LocationModel::find(const Location::ID& id)
{
    const auto it = mIdToModel.find(id);
    if (it != mIdToModel.end())
        return &mLocations[size_t(it->second)];
    const auto temp = mTemporaryLocations.find(id);
    return temp != mTemporaryLocations.end() ? &temp.value() : nullptr;
}

const Location* LocationModel::find(const Location::ID& id) const
{
    // The cast lets both overloads share one lookup, which changes no location.
    return const_cast<LocationModel*>(this)->find(id);
}

// Covers listed locations only. A temporary location that find() returns has no row and gives an
// invalid index here, which is why editLocation and duplicateLocation do nothing for it.
QModelIndex LocationModel::indexOf(const Location::ID& id, int column) const
{
    const auto it = mIdToModel.find(id);
    return it == mIdToModel.end() ? QModelIndex() : index(it->second, column);
}

// All three values must be equal, and the first such row wins. The port is not compared, so a
// stored entry that differs only in its port updates the listed location instead of adding a
// second one.
QModelIndex LocationModel::matchLocation(const QString& name, const QString& address, const QString& userName) const
{
    const std::string user = userName.toStdString();
    for (size_t r = 0; r < mLocations.size(); ++r) {
        const Location& l = mLocations[r];
        if (l.mName == name && l.mAddress == address && l.mLogin.mUserName == user)
            return index(int(r), 0);
    }
    return QModelIndex();
}

Location::ID LocationModel::currentId(const Location::ID& id) const
{
    if (id.isNull() || mIdToModel.count(id) != 0)
        return id;
    const auto stored = mStoredIds.constFind(id);
    // The location behind a stored id may have been removed since the load, so its present id is
    // checked against the list before it is given out.
    return stored != mStoredIds.cend() && mIdToModel.count(*stored) != 0 ? *stored : id;
}

QStringList LocationModel::locationNames() const
{
    QStringList names;
    for (const Location& l : mLocations)
        names.append(l.mName);
    return names;
}

// The comparison is exact, so names that differ only in case count as different. Temporary
// locations from download links are not searched.
bool LocationModel::containsName(const QString& name) const
{
    for (const Location& l : mLocations) {
        if (l.mName == name)
            return true;
    }
    return false;
}

// Appends a copy as the last row, without checking its name or id and without saving. The caller
// must bring an id that is not listed yet, as mIdToModel holds one row per id, and `location` must
// not be an element of mLocations, since push_back may move those.
void LocationModel::addLocation(const Location& location)
{
    const int row = int(mLocations.size());
    beginInsertRows(QModelIndex(), row, row);
    mLocations.push_back(location);
    // The id is mapped before endInsertRows, so views that react to the new row can already look
    // it up.
    mIdToModel[location.id] = row;
    mLocations.back().touch();
    endInsertRows();
    emit locationAdded(location.id);
}

// The id must be listed. Fields go through setData one by one, so only real changes are signalled,
// and a refused one, such as a name already in use, does not hold back the others. Creator, create
// time and unreadable password bytes are not carried over.
void LocationModel::updateLocation(const Location& location)
{
    const auto itId = mIdToModel.find(location.id);
    ZV_FATAL(itId != mIdToModel.end());
    if (itId == mIdToModel.end())
        return;
    const int row = itId->second;
    static const int kColumns[] = {Column_Name,       Column_Address,           Column_ApiControlPort,
                                   Column_AutoBandwidth, Column_IncomingBandwidth, Column_OutgoingBandwidth,
                                   Column_UsesLogin,  Column_SymlinkOptions,    Column_Recipients};
    for (const int column : kColumns) {
        QVariant value;
        switch (column) {
        case Column_Name: value = location.mName; break;
        case Column_Address: value = location.mAddress; break;
        case Column_ApiControlPort: value = int(location.apiControlPort); break;
        case Column_AutoBandwidth: value = location.autoBandwidth; break;
        case Column_IncomingBandwidth: value = QVariant::fromValue(location.incomingBandwidth); break;
        case Column_OutgoingBandwidth: value = QVariant::fromValue(location.outgoingBandwidth); break;
        // Passes the credentials themselves, the one type setColumn accepts for this column.
        case Column_UsesLogin: value = QVariant::fromValue(location.mLogin); break;
        case Column_SymlinkOptions: value = QVariant::fromValue<zv::tavrin::CopyLinksFlags>(location.symlinkOptions); break;
        case Column_Recipients: value = QVariant::fromValue(location.recipients); break;
        default: break;
        }
        setData(index(row, column), value, Qt::EditRole);
    }
    setData(index(row, 0), QString::fromStdString(location.mNavigation.string()), NavigationRole);
}

bool LocationModel::editLocation(const Location::ID& id)
{
    const QModelIndex row = indexOf(id);
    if (!row.isValid())
        return false;
    const Location current = mLocations[size_t(row.row())];
    Location result;
    int accepted = 0;
    {
        // The braces end the guard once the dialog has returned, before the result is applied and
        // saved.
        DarkenGuard darken;
        accepted = LocationDialog::run(current, current.mName, result, LocationDialog::EditMode, zv::mainWindow());
    }
    if (accepted != 1)
        return false;
    updateLocation(result);
    // Every accepted edit of the Local location sets the Local server's caps, whether
    // or not a value changed: OK makes the server apply what the dialog showed.
    if (const Location* edited = find(id))
        edited->sendBandwidthToLocalServer();
    saveToApplicationStore();
    return true;
}

// A cancelled dialog leaves both the list and the store as they were.
bool LocationModel::newLocation()
{
    Location result;
    int accepted = 0;
    {
        DarkenGuard darken;
        accepted = LocationDialog::run(Location(), QString(), result, LocationDialog::EditMode, zv::mainWindow());
    }
    if (accepted != 1)
        return false;
    addLocation(result);
    saveToApplicationStore();
    return true;
}

void LocationModel::duplicateLocation(const Location::ID& id)
{
    const QModelIndex row = indexOf(id);
    if (!row.isValid() || id == Location::localId())
        return;
    Location copy = mLocations[size_t(row.row())];
    // A copy that kept its id would share one mIdToModel entry with its original, and lookups
    // would then reach only the newer row.
    copy.id = QUuid::createUuid();
    copy.mCreateTime = QDateTime();
    QString name = copy.mName;
    // Repeats until the name is free, since the next name may also be taken by an earlier
    // duplicate.
    while (containsName(name))
        name = zv::nextName(name);
    copy.mName = name;
    addLocation(copy);
    saveToApplicationStore();
}

// Only temporary locations from download links take a session; for a listed id the answer is false
// and nothing changes.
bool LocationModel::setTokenSession(const Location::ID& id, const std::string& session)
{
    const auto itTemp = mTemporaryLocations.find(id);
    if (itTemp == mTemporaryLocations.end())
        return false;
    ZV_FATAL(itTemp->temporary());
    itTemp->mLogin.mTokenSession = session;
    return true;
}

Location LocationModel::urlLocation(const TavrinUrl& url, const PrivateString& password)
{
    Location made;
    made.mTemporary = true;
    made.mName = url.locationName();
    made.mAddress = url.host(QUrl::FullyDecoded);
    const int port = url.port();
    // A port outside 1 to 65535 falls back to the default: 0 and 70000 both do, while 5000 is
    // kept.
    made.apiControlPort = port > 0 && port <= 65535 ? Location::port_number(port) : Location::defaultApiControlPort;
    // A valid token takes precedence over a user name in the URL, and the password goes with
    // whichever login is built.
    if (url.hasValidToken())
        made.mLogin = LoginCredentials(LoginCredentials::Token, url.token().toStdString(), std::string(), password);
    else
        made.mLogin = LoginCredentials(LoginCredentials::UserPassword, url.userName(QUrl::FullyDecoded).toStdString(),
                                       std::string(), password);
    return made;
}

// Returns the id of a temporary, listed or newly added location, or a null id when the URL is of
// no supported form or the user cancels the credentials dialog.
Location::ID LocationModel::locationFromUrl(const TavrinUrl& url, const PrivateString& password)
{
    const bool download = url.isDownloadUrl();
    const bool connectUrl = url.isConnectUrl();
    const bool validToken = url.hasValidToken();
    // A download URL needs a valid token, and a connect URL must have no query; anything else is
    // turned away before a location is made.
    if (!(download && validToken) && !(connectUrl && !url.hasQuery()))
        return Location::ID();
    ZV_LOG_INFO("Location from URL %s", qPrintable(url.toLogString()));

    Location made = urlLocation(url, password);

    if (download) {
        const Location::ID id = made.id;
        // A download location gets no row and no locationAdded; find() and setTokenSession reach
        // it through the returned id.
        mTemporaryLocations.insert(id, made);
        return id;
    }

    const Location* found = nullptr;
    for (const Location& l : mLocations) {
        // The first listed location on the same server is used, with its own name and login; those
        // from the URL are then dropped.
        if (l.sameServer(made)) {
            found = &l;
            break;
        }
    }
    // Copies: the warning's receivers may change the list.
    const Location::ID foundId = found ? found->id : Location::ID();
    const LoginCredentials login = found ? found->mLogin : made.mLogin;
    const QString name = found ? found->mName : made.mName;
    if (!login.isComplete())
        emit statusWarning(StatusMessage(QStringLiteral("'%1' ").arg(name) + tr("requires user name and password")));

    if (found) {
        const Location::ID id = foundId;
        // The result of the edit is not looked at: a user who cancels still gets the listed
        // location's id back.
        if (!login.isComplete())
            editLocation(id);
        // Emitted although no row was added, so receivers must cope with an id they already know.
        emit locationAdded(id);
        return id;
    }
    // A complete login needs no dialog. The location is listed as temporary, and this path does
    // not write the store itself.
    if (login.isComplete()) {
        addLocation(made);
        return made.id;
    }
    Location result;
    int accepted = 0;
    {
        DarkenGuard darken;
        accepted = LocationDialog::run(made, QString(), result, LocationDialog::CredentialsMode, zv::mainWindow());
    }
    if (accepted != 1)
        return Location::ID();
    // The dialog fills a separate Location, so the temporary mark is set again on what it
    // returned.
    result.mTemporary = true;
    addLocation(result);
    return result.id;
}

void LocationModel::warnPasswordKept(const Location& location, bool undecryptable)
{
    // Both texts go into one arg() call, which replaces in a single pass, so a location name
    // containing "%2" is not itself filled in.
    const QString reason = undecryptable ? tr("its stored password cannot be read on this computer")
                                         : tr("it has no stored password");
    emit statusWarning(StatusMessage(tr("'%1': %2; the current password was kept.").arg(location.mName, reason)));
}

// Merges into the present list: locations missing from the settings stay listed, and nothing is
// written back.
void LocationModel::load(const QSettings& settings)
{
    apply(LocationStore::read(settings));
}

// The answer counts the entries read, not the rows changed, so entries equal to listed ones still
// count. importLocationFiles takes 0 to mean that a file held nothing usable.
int LocationModel::apply(const LocationStore::Contents& contents)
{
    if (contents.local)
        applyLocal(contents.local->location);
    for (const LocationStore::Entry& entry : contents.locations)
        applyStored(entry);

    ZV_FATAL(mLocations.size() > 0);
    ZV_FATAL(rowCount() > 0);
    return contents.count();
}

// Name, address, port and login of the Local location come from the Local server
// session; the store keeps only what the user chose.
void LocationModel::applyLocal(const Location& stored)
{
    Location local = Location::local();
    // A store without recipients keeps those already shown in row 0.
    local.recipients = stored.recipients.isEmpty() ? mLocations.front().recipients : stored.recipients;
    local.setAutoBandwidth(stored.autoBandwidth);
    local.setIncomingBandwidth(stored.incomingBandwidth);
    local.setOutgoingBandwidth(stored.outgoingBandwidth);
    local.mNavigation = stored.mNavigation;
    updateLocation(local);
}

// A stored location updates the listed one of the same name, address and user, or
// comes in as a new one under a name of its own. Recipients and custom symlink
// options replace the listed ones only when the entry has them.
void LocationModel::applyStored(const LocationStore::Entry& entry)
{
    const Location& stored = entry.location;
    const std::string& user = stored.mLogin.mUserName;
    const QModelIndex match = matchLocation(stored.mName, stored.mAddress, QString::fromStdString(user));
    const bool found = match.isValid();

    // Starting from the listed location keeps whatever is not overwritten below, such as its id
    // and recipients.
    Location location = found ? mLocations[size_t(match.row())] : stored;
    // The same name with another address or user is a different location. If "Lab" is listed for
    // one host and the store has "Lab" for another, the stored one is added under the next free
    // name.
    if (!found) {
        while (containsName(location.mName))
            location.mName = zv::nextName(location.mName);
    }
    location.apiControlPort = stored.apiControlPort;
    location.mNavigation = stored.mNavigation;
    // passwordFor must see the login that `location` still has, to be able to keep its password;
    // the new login replaces it once the call has returned.
    location.mLogin = LoginCredentials(user, passwordFor(location, entry));
    // Unreadable stored bytes stay with a location that has no password to save in
    // their place; an entry without any keeps what the listed location kept.
    if (!location.mLogin.mPassword.empty())
        location.mUndecryptablePassword.clear();
    else if (entry.passwordUnreadable())
        location.mUndecryptablePassword = stored.mUndecryptablePassword;
    if (stored.useCustomSymlinkOptions) {
        location.symlinkOptions = stored.symlinkOptions;
        location.useCustomSymlinkOptions = true;
    }
    if (!stored.recipients.isEmpty())
        location.recipients = stored.recipients;

    if (found) {
        updateLocation(location);
        // Not a column: the row takes it as it is.
        find(location.id)->mUndecryptablePassword = location.mUndecryptablePassword;
    } else {
        addLocation(location);
    }
    // Lets currentId translate ids that an earlier run wrote into its records.
    if (!entry.storedId.isNull() && entry.storedId != location.id)
        mStoredIds.insert(entry.storedId, location.id);
}

// A stored location always comes back as a user-and-password login. An entry
// without a usable password never takes away the one that works here.
PrivateString LocationModel::passwordFor(const Location& location, const LocationStore::Entry& entry)
{
    // A stored password wins, then the current one, then none. For an entry that matched no listed
    // location, `location` is a copy of the entry, so both are empty together and the warning
    // about a kept password cannot arise.
    const PrivateString& stored = entry.location.mLogin.mPassword;
    const PrivateString& current = location.mLogin.mPassword;
    if (!stored.empty())
        return stored;
    if (!current.empty()) {
        warnPasswordKept(location, entry.passwordUnreadable());
        return current;
    }
    if (entry.passwordUnreadable()) {
        emit statusWarning(StatusMessage(
            tr("'%1': its stored password cannot be read on this computer; enter it again.").arg(location.mName)));
    }
    return PrivateString();
}

void LocationModel::save(QSettings& settings) const
{
    // Only the listed rows are handed over; temporary locations from download links are not among
    // them.
    LocationStore::write(mLocations, settings);
}

QVector<QVariantMap> LocationModel::toVariantMaps() const
{
    return LocationStore::toMaps(mLocations);
}

void LocationModel::saveToApplicationStore() const
{
    QSettings settings;
    save(settings);
}

bool LocationModel::importLocations()
{
    QSettings settings;
    const QString start = settings.value(kImportPathKey, userProfileFolder()).toString();
    const QStringList files = QFileDialog::getOpenFileNames(zv::mainWindow(), tr("Import Locations"), start,
                                                            tr("Settings files (*.ini)"));
    if (files.isEmpty())
        return false;
    // The folder of the first chosen file becomes the next starting point, and it is remembered
    // even if the import then fails.
    const QString folder = QFileInfo(files.first()).absolutePath();
    if (folder != start)
        settings.setValue(kImportPathKey, folder);
    return importLocationFiles(files);
}

// Files are applied independently, so a bad one does not stop the rest. With three files and one
// unreadable, two are merged and saved once, the third is named in an error, and the answer is
// true.
bool LocationModel::importLocationFiles(const QStringList& files)
{
    QStringList failed;
    int imported = 0;
    for (const QString& path : files) {
        // A file that is no settings file, or holds no usable location, is an error.
        const std::optional<LocationStore::Contents> contents = LocationStore::readFile(path);
        if (!contents || apply(*contents) == 0) {
            failed.append(QDir::toNativeSeparators(path));
            continue;
        }
        ++imported;
    }
    if (imported > 0) {
        saveToApplicationStore();
        emit statusMessage(StatusMessage(tr("Locations imported.")));
    }
    if (!failed.isEmpty())
        emit statusError(StatusMessage(tr("Not a readable location file: %1").arg(failed.join(QStringLiteral(", ")))));
    return imported > 0;
}

void LocationModel::exportLocations(const QList<Location::ID>& ids)
{
    // Stays in place until the function returns, so it covers the writing of the files as well as
    // the dialog.
    DarkenGuard darken;
    QSettings settings;
    const QString start = settings.value(kExportPathKey, userProfileFolder()).toString();
    ExportSettingsDialog dialog(zv::mainWindow(), tr("Export Locations"), start);
    if (dialog.exec() != 1)
        return;
    const QString folder = dialog.folder();
    if (folder != start)
        settings.setValue(kExportPathKey, folder);
    exportLocationFiles(folder, dialog.includePasswords() ? WithPasswords : WithoutPasswords, ids);
}

LocationModel::ExportResult LocationModel::exportLocationFiles(const QString& folder, SettingsWriteMode mode,
                                                               const QList<Location::ID>& ids)
{
    std::vector<const Location*> locations;
    for (const Location::ID& id : ids) {
        // Ids that no longer belong to a location are skipped without a message. The collected
        // pointers stay valid because nothing changes the list before exportFiles has used them.
        if (const Location* location = find(id))
            locations.push_back(location);
    }
    const ExportResult result = LocationStore::exportFiles(locations, mode, folder);

    const int written = result.written.size();
    emit statusMessage(StatusMessage(written == 1 ? tr("One location exported.")
                                                  : tr("%1 locations exported.").arg(written)));
    if (!result.failed.isEmpty())
        emit statusError(StatusMessage(tr("Could not write %1 in %2.")
                                           .arg(result.failed.join(QStringLiteral(", ")), QDir::toNativeSeparators(folder))));
    return result;
}
