#include "locationmodel.h"

#include "application.h"
#include "kit/darkenguard.h"
#include "debug.h"
#include "settings/exportsettingsdialog.h"
#include "core/guihelpers.h"
#include "locationdialog.h"
#include "platform.h"
#include "core/settingsevents.h"
#include "core/settingshelpers.h"
#include "core/statusrelay.h"
#include "core/tavrinurl.h"

#include <QApplication>
#include <QBrush>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMainWindow>
#include <QPalette>
#include <QSet>

#include <cstdio>

LocationModel* LocationModel::sSingleton = nullptr;

namespace {

const QString kLocalGroup = QStringLiteral("local");
const QString kLocationsArray = QStringLiteral("locations");
const QString kImportPathKey = QStringLiteral("application/importLocationsPath");
const QString kExportPathKey = QStringLiteral("application/exportLocationsPath");
// File names may have 255 bytes; the settings writer adds a suffix of its own for
// its temporary and lock files beside the target, so leave room for that.
constexpr int kMaxFileNameBytes = 255 - 16;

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

zv::tavrin::SendRate toSendRate(const QVariant& value, zv::tavrin::SendRate fallback)
{
    if (value.userType() == qMetaTypeId<zv::tavrin::SendRate>())
        return value.value<zv::tavrin::SendRate>();
    bool ok = false;
    const double rate = value.toDouble(&ok);
    return ok ? zv::tavrin::SendRate(rate) : fallback;
}

bool decrypts(const PrivateString& bytes)
{
    std::string plain = PrivateString::decrypt(bytes);
    const bool ok = !plain.empty();
    zv::secureWipe(plain);
    return ok;
}

// Reads the settings store by full key paths, so that a store given read-only can
// be read as it is. An array's size is bounded by the entries actually present: a
// damaged or hostile "size" must not make us walk a billion empty entries.
class StoreReader final
{
public:
    StoreReader(const QSettings& settings, const QString& prefix)
        : mSettings(settings)
        , mPrefix(prefix)
        , mKeys(settings.allKeys())
    {
    }
    StoreReader(const StoreReader& parent, const QString& group)
        : mSettings(parent.mSettings)
        , mPrefix(parent.mPrefix + group + QLatin1Char('/'))
        , mKeys(parent.mKeys)
    {
    }

    bool contains(const QString& key) const { return mSettings.contains(mPrefix + key); }
    QVariant value(const QString& key, const QVariant& fallback = QVariant()) const
    {
        return mSettings.value(mPrefix + key, fallback);
    }

    int arraySize(const QString& name) const
    {
        const int declared = value(name + QLatin1String("/size")).toInt();
        if (declared <= 0)
            return 0;
        const QString start = mPrefix + name + QLatin1Char('/');
        int highest = 0;
        for (const QString& key : mKeys) {
            if (!key.startsWith(start))
                continue;
            const int slash = key.indexOf(QLatin1Char('/'), start.size());
            if (slash < 0)
                continue;
            bool ok = false;
            const int index = key.mid(start.size(), slash - start.size()).toInt(&ok);
            if (ok && index > highest)
                highest = index;
        }
        return qMin(declared, highest);
    }

private:
    const QSettings& mSettings;
    QString mPrefix;
    QStringList mKeys;
};

// Reads an array of recipients; entries without an address or of an unknown kind
// are skipped. Returns false when nothing was read.
bool readRecipients(const StoreReader& reader, RecipientList& out)
{
    RecipientList list;
    const int size = reader.arraySize(QStringLiteral("recipients"));
    for (int n = 1; n <= size; ++n) {
        const StoreReader entry(reader, QStringLiteral("recipients/%1").arg(n));
        Recipient r;
        r.email = entry.value(QStringLiteral("email")).toString();
        bool ok = false;
        r.emailType = entry.value(QStringLiteral("emailType"), 0).toInt(&ok);
        if (r.email.isEmpty() || !ok || r.emailType < Recipient::To || r.emailType > Recipient::Bcc)
            continue;
        list.append(r);
    }
    if (list.isEmpty())
        return false;
    out = list;
    return true;
}

QString cleanFileNamePart(const QString& text)
{
    QString out = text;
    for (QChar& c : out) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('_');
    }
    return out;
}

// Cuts `base` so that it and `reserveBytes` more fit one file name, never inside a
// surrogate pair.
QString fitFileName(QString base, int reserveBytes)
{
    while (!base.isEmpty() && base.toUtf8().size() + reserveBytes > kMaxFileNameBytes) {
        base.chop(1);
        if (!base.isEmpty() && base.at(base.size() - 1).isHighSurrogate())
            base.chop(1);
    }
    return base;
}

QString uniqueFileName(const QString& base, QSet<QString>& used)
{
    const QString extension = QStringLiteral(".ini");
    for (int n = 0;; ++n) {
        const QString suffix = n == 0 ? QString() : QStringLiteral("_%1").arg(n);
        const QString candidate =
            fitFileName(base, int(suffix.toUtf8().size() + extension.size())) + suffix + extension;
        if (!used.contains(candidate)) {
            used.insert(candidate);
            return candidate;
        }
    }
}

} // namespace

LocationModel::LocationModel(QObject* parent)
    : QAbstractListModel(parent)
{
    ZV_FATAL(!sSingleton);
    sSingleton = this;

    const Location local = Location::local();
    mLocations.push_back(local);
    mIdToModel[local.id] = 0;
    emit locationAdded(local.id);

    // Connected before the first load, so that what it reports reaches the log.
    if (SettingsEvents* events = SettingsEvents::instance()) {
        connect(events, &SettingsEvents::importSettingsRequested, this, [this](const QSettings& settings) {
            load(settings);
            saveToApplicationStore();
        });
    }
    relayStatus(this);

    load(QSettings());
}

LocationModel::~LocationModel()
{
    if (sSingleton == this)
        sSingleton = nullptr;
}

LocationModel* LocationModel::instance()
{
    ZV_FATAL(sSingleton);
    return sSingleton;
}

int LocationModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(mLocations.size());
}

int LocationModel::columnCount(const QModelIndex&) const
{
    return Column_MAX;
}

QVariant LocationModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.parent().isValid() || index.row() >= int(mLocations.size()))
        return QVariant();
    const Location& location = mLocations[size_t(index.row())];
    const int column = index.column();
    const bool isLocal = location.id == Location::localId();

    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole: {
        const bool display = role == Qt::DisplayRole;
        switch (column) {
        case Column_Name:
            return location.mName;
        case Column_Address:
            return location.mAddress;
        case Column_ApiControlPort:
            return int(location.apiControlPort);
        case Column_UsesLogin:
            if (display)
                return isLocal ? QStringLiteral("\u2014") : (location.mLogin.isComplete() ? QStringLiteral("\u2713") : QString());
            return isLocal ? QVariant() : QVariant(location.mLogin.isComplete());
        case Column_CreateUser:
            return location.mCreateUser;
        case Column_CreateTime:
            return location.mCreateTime;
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
        if (column == Column_Recipients && !location.recipients.isEmpty())
            return location.recipientEmails().join(QChar(0x2028));
        return QVariant();
    case Qt::TextAlignmentRole:
        return column == Column_UsesLogin ? int(Qt::AlignHCenter | Qt::AlignVCenter)
                                          : int(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::ForegroundRole: {
        const bool always = column == Column_CreateUser || column == Column_CreateTime || column == Column_UpdateTime;
        const bool fixed = (isLocal || location.mTemporary)
            && (column == Column_Address || column == Column_ApiControlPort || column == Column_UsesLogin);
        if (always || fixed)
            return QApplication::palette().mid();
        return QVariant();
    }
    case IdRole:
        return QVariant::fromValue(location.id);
    case NavigationRole:
        return QString::fromStdString(location.mNavigation.string());
    default:
        return QVariant();
    }
}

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
        if (value.userType() != qMetaTypeId<LoginCredentials>())
            return false;
        const LoginCredentials login = value.value<LoginCredentials>();
        // A change between two incomplete logins means nothing to a server.
        if (login == location.mLogin || !(login.isComplete() || location.mLogin.isComplete()))
            return false;
        location.mLogin = login;
        emit loginChanged(id);
        return true;
    }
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
        const zv::tavrin::SendRate rate = toSendRate(value, current);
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
        const RecipientList recipients = value.value<RecipientList>();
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
        location.symlinkOptions = options;
        location.useCustomSymlinkOptions = true;
        emit symlinkOptionsChanged(id, options);
        return true;
    }
    default:
        return false;
    }
}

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
    if (!row.isValid())
        return true;
    mLocations[size_t(row.row())].touch();
    emit locationChanged(id);
    emit dataChanged(row, row);
    const QModelIndex updated = indexOf(id, Column_UpdateTime);
    emit dataChanged(updated, updated);
    return true;
}

QVariant LocationModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= Column_MAX)
        return QVariant();
    if (role == Qt::DisplayRole)
        return kColumnTitles[section] ? tr(kColumnTitles[section]) : QString();
    if (role == Qt::TextAlignmentRole)
        return section == Column_UsesLogin ? int(Qt::AlignHCenter | Qt::AlignVCenter)
                                           : int(Qt::AlignLeft | Qt::AlignVCenter);
    return QVariant();
}

bool LocationModel::insertRows(int, int, const QModelIndex&)
{
    return false;
}

bool LocationModel::removeRows(int row, int count, const QModelIndex& parent)
{
    // Row 0 is the Local location for the whole run; everything else relies on it.
    if (parent.isValid() || row < 1 || count < 1 || row + count > int(mLocations.size()))
        return false;

    beginRemoveRows(QModelIndex(), row, row + count - 1);
    for (int r = row + count - 1; r >= row; --r) {
        const Location::ID id = mLocations[size_t(r)].id;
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
    return const_cast<LocationModel*>(this)->find(id);
}

QModelIndex LocationModel::indexOf(const Location::ID& id, int column) const
{
    const auto it = mIdToModel.find(id);
    return it == mIdToModel.end() ? QModelIndex() : index(it->second, column);
}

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

QStringList LocationModel::locationNames() const
{
    QStringList names;
    for (const Location& l : mLocations)
        names.append(l.mName);
    return names;
}

bool LocationModel::containsName(const QString& name) const
{
    for (const Location& l : mLocations) {
        if (l.mName == name)
            return true;
    }
    return false;
}

void LocationModel::addLocation(const Location& location)
{
    const int row = int(mLocations.size());
    beginInsertRows(QModelIndex(), row, row);
    mLocations.push_back(location);
    mIdToModel[location.id] = row;
    mLocations.back().touch();
    endInsertRows();
    emit locationAdded(location.id);
}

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
        DarkenGuard darken;
        accepted = LocationDialog::run(current, current.mName, result, LocationDialog::EditMode, zv::mainWindow());
    }
    if (accepted != 1)
        return false;
    updateLocation(result);
    saveToApplicationStore();
    return true;
}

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
    copy.id = QUuid::createUuid();
    copy.mCreateTime = QDateTime();
    QString name = copy.mName;
    while (containsName(name))
        name = zv::nextName(name);
    copy.mName = name;
    addLocation(copy);
    saveToApplicationStore();
}

bool LocationModel::setTokenSession(const Location::ID& id, const std::string& session)
{
    const auto itTemp = mTemporaryLocations.find(id);
    if (itTemp == mTemporaryLocations.end())
        return false;
    ZV_FATAL(itTemp->temporary());
    itTemp->mLogin.mTokenSession = session;
    return true;
}

Location::ID LocationModel::locationFromUrl(const TavrinUrl& url, const PrivateString& password)
{
    const bool download = url.isDownloadUrl();
    const bool connectUrl = url.isConnectUrl();
    const bool validToken = url.hasValidToken();
    if (!(download && validToken) && !(connectUrl && !url.hasQuery()))
        return Location::ID();
    ZV_LOG_INFO("Location from URL %s", qPrintable(url.toLogString()));

    Location made;
    made.mTemporary = true;
    made.mName = url.locationName();
    made.mAddress = url.host(QUrl::FullyDecoded);
    const int port = url.port();
    made.apiControlPort = port > 0 && port <= 65535 ? Location::port_number(port) : Location::defaultApiControlPort;
    if (validToken)
        made.mLogin = LoginCredentials(LoginCredentials::Token, url.token().toStdString(), std::string(), password);
    else
        made.mLogin = LoginCredentials(LoginCredentials::UserPassword, url.userName(QUrl::FullyDecoded).toStdString(),
                                       std::string(), password);

    if (download) {
        const Location::ID id = made.id;
        mTemporaryLocations.insert(id, made);
        return id;
    }

    const Location* found = nullptr;
    for (const Location& l : mLocations) {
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
        if (!login.isComplete())
            editLocation(id);
        emit locationAdded(id);
        return id;
    }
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
    result.mTemporary = true;
    addLocation(result);
    return result.id;
}

void LocationModel::warnPasswordKept(const Location& location, bool undecryptable)
{
    const QString reason = undecryptable ? tr("its stored password cannot be read on this computer")
                                         : tr("it has no stored password");
    emit statusWarning(StatusMessage(tr("'%1': %2; the current password was kept.").arg(location.mName, reason)));
}

void LocationModel::load(const QSettings& settings)
{
    loadEntries(settings);
}

int LocationModel::loadEntries(const QSettings& settings)
{
    int applied = 0;
    const StoreReader root(settings, QString());

    if (settings.childGroups().contains(kLocalGroup)) {
        const StoreReader group(root, kLocalGroup);
        Location local = Location::local();
        local.recipients = mLocations.front().recipients;
        local.setAutoBandwidth(group.value(QStringLiteral("autoBandwidth"), true).toBool());
        local.setIncomingBandwidth(toSendRate(group.value(QStringLiteral("incomingBandwidth")), Location::defaultBandwidth));
        local.setOutgoingBandwidth(toSendRate(group.value(QStringLiteral("outgoingBandwidth")), Location::defaultBandwidth));
        local.mNavigation = boost::filesystem::path(
            group.value(QStringLiteral("navigation"), userProfileFolder()).toString().toStdString());
        readRecipients(group, local.recipients);
        updateLocation(local);
        ++applied;
    }

    const int size = root.arraySize(kLocationsArray);
    for (int n = 1; n <= size; ++n) {
        const StoreReader entry(root, QStringLiteral("%1/%2").arg(kLocationsArray).arg(n));
        const QString name = entry.value(QStringLiteral("name")).toString();
        if (name == QLatin1String("Local")) {
            std::fputs("// Debug Warning: LOCAL Location found in [location] section // \n", stderr);
            continue;
        }
        if (name.isEmpty()) {
            std::fputs("// Debug Warning: Location with empty name found in [location] section // \n", stderr);
            continue;
        }
        const QString address = entry.value(QStringLiteral("address")).toString();
        const QString user = entry.value(QStringLiteral("loginUser")).toString();
        const QModelIndex match = matchLocation(name, address, user);
        const bool found = match.isValid();

        Location location = found ? mLocations[size_t(match.row())] : Location();
        if (!found) {
            QString unique = name;
            while (containsName(unique))
                unique = zv::nextName(unique);
            location.mName = unique;
            location.mAddress = address;
            location.mLogin = LoginCredentials(user.toStdString(), PrivateString());
        }

        bool ok = false;
        const uint port = entry.value(QStringLiteral("apiControlPort"), 0).toUInt(&ok);
        location.apiControlPort = ok && port <= 65535 ? Location::port_number(port) : 0;
        location.mNavigation =
            boost::filesystem::path(entry.value(QStringLiteral("navigation"), QStringLiteral("/")).toString().toStdString());

        // A stored location always comes back as a user-and-password login. An entry
        // without a usable password never takes away the one that works here.
        const PrivateString current = location.mLogin.mPassword;
        const PrivateString stored = privateStringFromStored(entry.value(QStringLiteral("loginPassword")).toByteArray());
        const bool usable = !stored.empty() && decrypts(stored);
        PrivateString password = usable ? stored : PrivateString();
        if (!usable && !current.empty()) {
            password = current;
            warnPasswordKept(location, !stored.empty());
        } else if (!usable && !stored.empty()) {
            emit statusWarning(StatusMessage(
                tr("'%1': its stored password cannot be read on this computer; enter it again.").arg(location.mName)));
        }
        location.mLogin = LoginCredentials(user.toStdString(), password);

        if (!found) {
            location.mCreateUser = entry.value(QStringLiteral("createUser")).toString();
            location.mCreateTime = entry.value(QStringLiteral("createTime")).toDateTime();
            location.mUpdateTime = entry.value(QStringLiteral("updateTime")).toDateTime();
        }
        if (entry.value(QStringLiteral("useCustomSymlinkOptions"), false).toBool()) {
            zv::tavrin::CopyLinksFlags options = 1;
            if (symlinkOptionFromKey(entry.value(QStringLiteral("symlinkOptions")).toString(), options)) {
                location.symlinkOptions = options;
                location.useCustomSymlinkOptions = true;
            }
        }
        readRecipients(entry, location.recipients);

        if (found)
            updateLocation(location);
        else
            addLocation(location);
        ++applied;
    }

    ZV_FATAL(mLocations.size() > 0);
    ZV_FATAL(rowCount() > 0);
    return applied;
}

void LocationModel::save(QSettings& settings) const
{
    const QVector<QVariantMap> maps = toVariantMaps();

    // The store holds passwords: readable by the user alone.
    const QString file = settings.fileName();
    const bool isFile = settings.format() == QSettings::NativeFormat || settings.format() == QSettings::IniFormat;
    if (isFile && !file.isEmpty() && QDir().mkpath(QFileInfo(file).absolutePath()))
        restrictToOwner(file);

    settings.remove(kLocalGroup);
    settings.beginGroup(kLocalGroup);
    for (auto it = maps.front().cbegin(); it != maps.front().cend(); ++it)
        settings.setValue(it.key(), it.value());
    settings.endGroup();

    settings.remove(kLocationsArray);
    writeSettingsArray(maps, settings, kLocationsArray, 1, -1);
    settings.sync();
    if (isFile && QFileInfo(file).isFile())
        QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

QVector<QVariantMap> LocationModel::toVariantMaps() const
{
    QVector<QVariantMap> maps;
    for (const Location& l : mLocations) {
        if (l.mTemporary)
            continue;
        QVariantMap map;
        l.save(map, WithPasswords);
        maps.append(map);
    }
    return maps;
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
    const QString folder = QFileInfo(files.first()).absolutePath();
    if (folder != start)
        settings.setValue(kImportPathKey, folder);
    return importLocationFiles(files);
}

bool LocationModel::importLocationFiles(const QStringList& files)
{
    QStringList failed;
    int imported = 0;
    for (const QString& path : files) {
        const QFileInfo info(path);
        QFile probe(path);
        if (!info.isFile() || !probe.open(QIODevice::ReadOnly)) {
            failed.append(QDir::toNativeSeparators(path));
            continue;
        }
        probe.close();
        // A file that is no settings file, or holds no usable location, is an error.
        const QSettings file(path, QSettings::IniFormat);
        if (file.status() != QSettings::NoError || loadEntries(file) == 0) {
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
    ExportResult result;
    const QDir dir(folder);
    QSet<QString> used;
    for (const Location::ID& id : ids) {
        const Location* location = find(id);
        // A URL-made location belongs to this run only.
        if (!location || location->mTemporary)
            continue;
        QVariantMap map;
        location->save(map, mode);
        const bool isLocal = id == Location::localId();

        QString fileName;
        if (isLocal) {
            fileName = QStringLiteral("tavrin-local.ini");
            used.insert(fileName);
        } else {
            const QString name = cleanFileNamePart(map.value(QStringLiteral("name")).toString());
            const QString address = cleanFileNamePart(map.value(QStringLiteral("address")).toString());
            const QString base = address.isEmpty() ? QStringLiteral("tavrin-%1").arg(name)
                                                   : QStringLiteral("tavrin-%1-%2").arg(name, address);
            fileName = uniqueFileName(base, used);
        }
        const QString path = dir.filePath(fileName);
        const bool secret = map.contains(QStringLiteral("loginPassword"));

        bool ok = !secret || restrictToOwner(path);
        if (ok) {
            QSettings file(path, QSettings::IniFormat);
            file.clear();
            if (isLocal) {
                file.beginGroup(kLocalGroup);
                for (auto it = map.cbegin(); it != map.cend(); ++it)
                    file.setValue(it.key(), it.value());
                file.endGroup();
            } else {
                writeSettingsArray(QVector<QVariantMap>{map}, file, kLocationsArray, 0, 1);
            }
            file.sync();
            ok = file.status() == QSettings::NoError;
        }
        if (ok && secret)
            ok = QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        (ok ? result.written : result.failed).append(fileName);
    }

    const int written = result.written.size();
    emit statusMessage(StatusMessage(written == 1 ? tr("One location exported.")
                                                  : tr("%1 locations exported.").arg(written)));
    if (!result.failed.isEmpty())
        emit statusError(StatusMessage(tr("Could not write %1 in %2.")
                                           .arg(result.failed.join(QStringLiteral(", ")), QDir::toNativeSeparators(folder))));
    return result;
}
