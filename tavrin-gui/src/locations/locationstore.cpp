/*
 * Converts locations between their in-memory form, a QSettings store and INI files of one location
 * each. For reading, read() walks the store through StoreReader, and readLocal() and
 * readLocation() turn each group into an Entry; readFile() does the same for a file. For writing,
 * save() flattens each location into a map, which write() puts into the local group or the
 * locations array and exportFiles() puts into a file of its own. Both directions use the same
 * layout, so an exported file can be read back by readFile().
 */
#include "locationstore.h"

#include "core/guihelpers.h"
#include "core/metatypes.h"
#include "core/settingsevents.h"
#include "core/settingshelpers.h"
#include "platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSettings>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kLocalGroup = QStringLiteral("local");
const QString kLocationsArray = QStringLiteral("locations");
// File names may have 255 bytes; the settings writer adds a suffix of its own for
// its temporary and lock files beside the target, so leave room for that.
constexpr int kMaxFileNameBytes = 255 - 16;

// An empty result counts as failure, so a stored password that decrypts to nothing is treated as
// unreadable too. The plain text is wiped before returning because only the yes or no is needed.
bool decrypts(const PrivateString& bytes)
{
    std::string plain = PrivateString::decrypt(bytes);
    const bool ok = !plain.empty();
    zv::secureWipe(plain);
    return ok;
}

// Reads the settings store by full key paths. An array's size is bounded by the
// entries actually present: a damaged or hostile "size" must not make us walk a
// billion empty entries.
class StoreReader final
{
public:
    // The key list is fetched once here and passed on to nested readers. Only a reference to the
    // settings is held, so they must outlive every reader made from them.
    StoreReader(const QSettings& settings, const QString& prefix)
        : mSettings(settings)
        , mPrefix(prefix)
        , mKeys(settings.allKeys())
    {
    }
    // Prefixes add up: "locations/2" under the root gives "locations/2/", and "recipients/1" under
    // that gives "locations/2/recipients/1/". The keys stay full paths, which is why arraySize()
    // matches them against the whole prefix.
    StoreReader(const StoreReader& parent, const QString& group)
        : mSettings(parent.mSettings)
        , mPrefix(parent.mPrefix + group + QLatin1Char('/'))
        , mKeys(parent.mKeys)
    {
    }

    QVariant value(const QString& key, const QVariant& fallback = QVariant()) const
    {
        return mSettings.value(mPrefix + key, fallback);
    }

    // Returns the smaller of the declared size and the highest index found among the keys. With
    // entries 1 and 3 present, a declared size of 1000000000 gives 3 and a declared size of 2
    // gives 2. Gaps are still counted, so callers must cope with an empty entry such as number 2.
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
            // A key with no further slash, such as "locations/size", belongs to the array itself
            // and not to an entry.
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
// are skipped.
RecipientList readRecipients(const StoreReader& reader)
{
    RecipientList list;
    const int size = reader.arraySize(QStringLiteral("recipients"));
    // QSettings numbers array entries from 1, so the size itself is the last index.
    for (int n = 1; n <= size; ++n) {
        const StoreReader entry(reader, QStringLiteral("recipients/%1").arg(n));
        Recipient r;
        r.email = entry.value(QStringLiteral("email")).toString();
        bool ok = false;
        // A missing type falls back to 0, while text that is not a number clears ok and drops the
        // entry instead of passing as 0.
        r.emailType = entry.value(QStringLiteral("emailType"), 0).toInt(&ok);
        if (!r.hasAddress() || !ok || r.emailType < Recipient::To || r.emailType > Recipient::Bcc)
            continue;
        list.append(r);
    }
    return list;
}

LocationStore::Entry readLocal(const StoreReader& group)
{
    LocationStore::Entry entry;
    Location& local = entry.location;
    local.id = Location::localId();
    local.autoBandwidth = group.value(QStringLiteral("autoBandwidth"), true).toBool();
    local.incomingBandwidth =
        sendRateFromVariant(group.value(QStringLiteral("incomingBandwidth")), Location::defaultBandwidth);
    local.outgoingBandwidth =
        sendRateFromVariant(group.value(QStringLiteral("outgoingBandwidth")), Location::defaultBandwidth);
    local.mNavigation = boost::filesystem::path(
        group.value(QStringLiteral("navigation"), userProfileFolder()).toString().toStdString());
    local.recipients = readRecipients(group);
    return entry;
}

// Nothing for an entry named "Local" or without a name.
std::optional<LocationStore::Entry> readLocation(const StoreReader& stored)
{
    const QString name = stored.value(QStringLiteral("name")).toString();
    // The Local location is read from its own group, so an array entry with exactly this name is
    // dropped and cannot become a second one.
    if (name == QLatin1String("Local")) {
        std::fputs("// Debug Warning: LOCAL Location found in [location] section // \n", stderr);
        return std::nullopt;
    }
    if (name.isEmpty()) {
        std::fputs("// Debug Warning: Location with empty name found in [location] section // \n", stderr);
        return std::nullopt;
    }

    LocationStore::Entry entry;
    entry.storedId = stored.value(QStringLiteral("id")).toUuid();
    Location& location = entry.location;
    location.mName = name;
    location.mAddress = stored.value(QStringLiteral("address")).toString();
    bool ok = false;
    const uint port = stored.value(QStringLiteral("apiControlPort"), 0).toUInt(&ok);
    // The range is checked before the cast: in a 16-bit port type 70000 would wrap to 4464.
    // Out-of-range and non-numeric values become 0.
    location.apiControlPort = ok && port <= 65535 ? Location::port_number(port) : 0;
    location.mNavigation = boost::filesystem::path(
        stored.value(QStringLiteral("navigation"), QStringLiteral("/")).toString().toStdString());

    // A stored location always comes back as a user-and-password login.
    const PrivateString password = privateStringFromStored(stored.value(QStringLiteral("loginPassword")).toByteArray());
    // The login receives the stored bytes only when they decrypt here; otherwise its password is
    // empty.
    const bool usable = !password.empty() && decrypts(password);
    location.mLogin = LoginCredentials(stored.value(QStringLiteral("loginUser")).toString().toStdString(),
                                       usable ? password : PrivateString());
    // With no password stored this assigns an empty value, so passwordUnreadable() is true only
    // when there were bytes that failed to decrypt.
    if (!usable)
        location.mUndecryptablePassword = password;

    location.mCreateUser = stored.value(QStringLiteral("createUser")).toString();
    location.mCreateTime = stored.value(QStringLiteral("createTime")).toDateTime();
    location.mUpdateTime = stored.value(QStringLiteral("updateTime")).toDateTime();
    if (stored.value(QStringLiteral("useCustomSymlinkOptions"), false).toBool()) {
        zv::tavrin::CopyLinksFlags options = 1;
        // The custom flag is set only for a recognised key. An unknown one leaves the location on
        // its default symlink handling, even though the store asked for custom options.
        if (symlinkOptionFromKey(stored.value(QStringLiteral("symlinkOptions")).toString(), options)) {
            location.symlinkOptions = options;
            location.useCustomSymlinkOptions = true;
        }
    }
    location.recipients = readRecipients(stored);
    return entry;
}

// Adds or overwrites keys but removes none, so a caller that replaces a group has to clear it
// first, as write() does.
void writeGroup(const QVariantMap& values, QSettings& settings, const QString& group)
{
    settings.beginGroup(group);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings.setValue(it.key(), it.value());
    settings.endGroup();
}

bool setOwnerOnly(const QString& path)
{
    return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// Replaces path separators and control characters one for one, so "a/b" becomes "a_b" and a
// location's name cannot lead the export into another folder.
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
    // The limit is in bytes, so the length is measured in UTF-8 while characters are cut in
    // UTF-16. With ".ini" reserved, 239 - 4 leaves 235 bytes for the base; with "_1.ini" it is
    // 233.
    while (!base.isEmpty() && base.toUtf8().size() + reserveBytes > kMaxFileNameBytes) {
        base.chop(1);
        // Cutting the low half of a surrogate pair leaves the high half at the end, which has to
        // go as well.
        if (!base.isEmpty() && base.at(base.size() - 1).isHighSurrogate())
            base.chop(1);
    }
    return base;
}

// Tries the plain name, then "_1", "_2" and so on: a second "tavrin-a-b" becomes
// "tavrin-a-b_1.ini". The base is cut anew for each suffix so that the suffix survives in long
// names, and since suffixes differ the loop ends.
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

QString exportFileName(const Location& location, const QVariantMap& map, QSet<QString>& used)
{
    if (location.id == Location::localId()) {
        const QString fileName = QStringLiteral("tavrin-local.ini");
        used.insert(fileName);
        return fileName;
    }
    const QString name = cleanFileNamePart(map.value(QStringLiteral("name")).toString());
    const QString address = cleanFileNamePart(map.value(QStringLiteral("address")).toString());
    // A location "Box" at "host" gives "tavrin-Box-host"; without an address it gives
    // "tavrin-Box", with no trailing dash.
    const QString base =
        address.isEmpty() ? QStringLiteral("tavrin-%1").arg(name) : QStringLiteral("tavrin-%1-%2").arg(name, address);
    return uniqueFileName(base, used);
}

// Writes one location file; true when it is complete (and, holding a password, at
// mode 0600). A symbolic link of the name is not written through.
bool writeLocationFile(const Location& location, const QVariantMap& map, const QString& path)
{
    // Judged by what save() put into the map, so the write mode chosen by the caller decides
    // whether the file is handled as secret.
    const bool secret = map.contains(QStringLiteral("loginPassword"));
    const auto fill = [&location, &map](QSettings& file) {
        if (location.id == Location::localId())
            writeGroup(map, file, kLocalGroup);
        else
            writeSettingsArray(QVector<QVariantMap> {map}, file, kLocationsArray, 0, 1);
    };
    return writeIniFile(path, secret, fill) == IniFileWrite::Written;
}

} // namespace

LocationStore::Contents LocationStore::read(const QSettings& settings)
{
    Contents contents;
    const StoreReader root(settings, QString());
    // The group is tested first so that a store without one yields no local entry, rather than an
    // entry made up of defaults.
    if (settings.childGroups().contains(kLocalGroup))
        contents.local = readLocal(StoreReader(root, kLocalGroup));

    const int size = root.arraySize(kLocationsArray);
    for (int n = 1; n <= size; ++n) {
        // Rejected entries are skipped, so a position in the result can differ from the array
        // index in the store.
        if (auto entry = readLocation(StoreReader(root, QStringLiteral("%1/%2").arg(kLocationsArray).arg(n))))
            contents.locations.push_back(std::move(*entry));
    }
    return contents;
}

std::optional<LocationStore::Contents> LocationStore::readFile(const QString& path)
{
    QFile probe(path);
    // QSettings reports no error for a file that does not exist and simply appears empty, so
    // existence and readability are tested beforehand.
    if (!QFileInfo(path).isFile() || !probe.open(QIODevice::ReadOnly))
        return std::nullopt;
    probe.close();
    const QSettings file(path, QSettings::IniFormat);
    // Catches a file that opens but does not parse as INI, which would otherwise look like one
    // with few or no locations.
    if (file.status() != QSettings::NoError)
        return std::nullopt;
    return read(file);
}

// Temporary locations are left out, so the result can be shorter than the list and its indexes
// need not match.
QVector<QVariantMap> LocationStore::toMaps(const std::vector<Location>& locations)
{
    QVector<QVariantMap> maps;
    for (const Location& l : locations) {
        if (l.mTemporary)
            continue;
        QVariantMap map;
        l.save(map, WithPasswords);
        maps.append(map);
    }
    return maps;
}

void LocationStore::write(const std::vector<Location>& locations, QSettings& settings)
{
    std::optional<QVariantMap> local;
    QVector<QVariantMap> others;
    // The Local location is recognised by its id and not by its name or place in the list.
    for (const QVariantMap& map : toMaps(locations)) {
        if (map.value(QStringLiteral("id")).toUuid() == Location::localId())
            local = map;
        else
            others.append(map);
    }

    // The store holds passwords: readable by the user alone.
    const QString file = settings.fileName();
    const bool isFile = settings.format() == QSettings::NativeFormat || settings.format() == QSettings::IniFormat;
    // This has to come before any value is set, because the maps carry passwords and the settings
    // may be flushed to disk at any later point.
    if (isFile && !file.isEmpty() && QDir().mkpath(QFileInfo(file).absolutePath()))
        restrictToOwner(file);

    // Cleared even when the list has no Local location, so an old group does not outlive it.
    settings.remove(kLocalGroup);
    if (local)
        writeGroup(*local, settings, kLocalGroup);
    // Without this, shrinking the list from three entries to one would leave the keys of entries 2
    // and 3 behind.
    settings.remove(kLocationsArray);
    writeSettingsArray(others, settings, kLocationsArray, 0, -1);
    settings.sync();
    // Syncing can create the file or put a new one in its place, so the mode is applied again
    // afterwards.
    if (isFile && QFileInfo(file).isFile())
        setOwnerOnly(file);
}

LocationStore::ExportResult LocationStore::exportFiles(const std::vector<const Location*>& locations,
                                                       SettingsWriteMode mode, const QString& folder)
{
    ExportResult result;
    const QDir dir(folder);
    QSet<QString> used;
    for (const Location* location : locations) {
        // Null pointers and temporary locations appear in neither result list.
        if (!location || location->mTemporary)
            continue;
        QVariantMap map;
        location->save(map, mode);
        const QString fileName = exportFileName(*location, map, used);
        // A failure is recorded and the loop goes on, so one unwritable file does not stop the
        // rest of the export.
        const bool ok = writeLocationFile(*location, map, dir.filePath(fileName));
        (ok ? result.written : result.failed).append(fileName);
    }
    return result;
}
