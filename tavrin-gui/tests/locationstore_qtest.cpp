// The stored side of the location list on its own, without a model or a dialog: the
// settings store's round trip, damaged stored values, the location files of import
// and export, and the file modes of whatever holds a password.

#include "core/guihelpers.h"
#include "core/metatypes.h"
#include "core/settingsevents.h"
#include "locationrecords.h"
#include "locations/locationstore.h"

#include <QtTest>

#include <sys/stat.h>

namespace {

// The permission bits of a file, as the kernel has them.
mode_t fileMode(const QString& path)
{
    // A failed stat() yields mode_t(-1), which no masked mode equals, so a comparison with 0600
    // then fails instead of passing by chance. The mask drops the file type: a regular file's
    // 0100600 becomes 0600.
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return mode_t(-1);
    return info.st_mode & 07777;
}

// A store file read afresh: the settings objects of one process share a cache.
QString freshCopy(const QString& path, const QString& copy)
{
    // QFile::copy() refuses to overwrite, so an older copy has to go first. The source must be
    // completely written by now, which is why the tests close the writing QSettings in a block of
    // its own before they call this.
    QFile::remove(copy);
    return QFile::copy(path, copy) ? copy : QString();
}

} // namespace

class LocationStoreTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void storeRoundTrip();
    void writeReplacesTheStoredList();
    void damagedStoreValues();
    void storedPasswords();
    void readFileTellsLocationFilesFromOthers();
    void exportFileNames();
    void exportedFilesHoldingPasswordsAreOwnerOnly();

private:
    // Builds the name only; nothing is created on disk.
    QString path(const QString& name) const { return mDir.filePath(name); }

    // Shared by all test functions and removed with the test object, so each test uses file names
    // of its own.
    QTemporaryDir mDir;
};

void LocationStoreTest::initTestCase()
{
    QVERIFY(mDir.isValid());
    // The password key is made in the data folder on first use.
    QVERIFY(QDir().mkpath(QString::fromStdString(dataDirectory())));
    registerMetaTypes();
}

// Four locations go in and three come back: the Local one, A with its stored fields set, and B
// with little more than a name. The temporary one is left out.
void LocationStoreTest::storeRoundTrip()
{
    Location local;
    // The fixed id marks this as the Local location, which is why it comes back in contents.local
    // and not in the list of the others.
    local.id = Location::localId();
    local.mName = QStringLiteral("Local");
    local.autoBandwidth = true;
    local.incomingBandwidth = 1234.5;
    // A negative rate has to come back as it is, not replaced by the default.
    local.outgoingBandwidth = -1.0;
    local.mNavigation = "/srv/local";
    local.recipients = {{QStringLiteral("ops@x"), 2}};

    const Location a = fullLocation();
    const Location b = makeLocation("B", "", "", nullptr);
    Location temporary = makeLocation("T", "h", "u", "p");
    temporary.mTemporary = true;
    const std::vector<Location> list = {local, a, b, temporary};

    // Local, A and B; the temporary location gets no map.
    QCOMPARE(LocationStore::toMaps(list).size(), 3);

    // The folder of the store is made; the file is the user's alone.
    const QString store = path(QStringLiteral("config/store.ini"));
    {
        // The end of the block destroys the settings object, which writes pending changes out, so
        // the mode check and the copy below see the finished file.
        QSettings settings(store, QSettings::IniFormat);
        LocationStore::write(list, settings);
    }
    QCOMPARE(fileMode(store), mode_t(0600));

    const QSettings settings(freshCopy(store, path(QStringLiteral("store-copy.ini"))), QSettings::IniFormat);
    const LocationStore::Contents contents = LocationStore::read(settings);
    // The count includes the Local location: one plus the two in the list.
    QCOMPARE(contents.count(), 3);

    QVERIFY(contents.local);
    const Location& readLocal = contents.local->location;
    QCOMPARE(readLocal.id, Location::localId());
    QCOMPARE(readLocal.autoBandwidth, true);
    QCOMPARE(readLocal.incomingBandwidth.kbps(), 1234.5);
    QCOMPARE(readLocal.outgoingBandwidth.kbps(), -1.0);
    QCOMPARE(readLocal.mNavigation, boost::filesystem::path("/srv/local"));
    QCOMPARE(readLocal.recipients, local.recipients);

    QCOMPARE(int(contents.locations.size()), 2);
    const LocationStore::Entry& readA = contents.locations[0];
    QCOMPARE(readA.location.name(), QStringLiteral("A"));
    QCOMPARE(readA.location.address(), QStringLiteral("h1"));
    QCOMPARE(readA.location.apiControlPort, uint16_t(9000));
    QCOMPARE(readA.location.navigation(), boost::filesystem::path("/data"));
    QCOMPARE(readA.location.login().user(), std::string("ann"));
    QCOMPARE(readA.location.login().password(), std::string("pw"));
    QVERIFY(!readA.passwordUnreadable());
    QCOMPARE(readA.location.useCustomSymlinkOptions, true);
    // Zero flags are a valid stored value and must not turn into the default. An unreadable value,
    // as in damagedStoreValues(), gives 1 instead.
    QCOMPARE(readA.location.symlinkOptions, zv::tavrin::CopyLinksFlags(0));
    QCOMPARE(readA.location.recipients, a.recipients);
    QCOMPARE(readA.location.createUser(), a.createUser());
    QCOMPARE(readA.location.createTime(), a.createTime());
    QCOMPARE(readA.location.updateTime(), a.updateTime());
    // A location read from the store gets a new id, so it cannot be matched to the written one by
    // id. Only the Local location keeps its fixed one.
    QVERIFY(readA.location.id != a.id);

    const LocationStore::Entry& readB = contents.locations[1];
    QCOMPARE(readB.location.name(), QStringLiteral("B"));
    QVERIFY(readB.location.login().privatePassword().empty());
    // No password was given, which is not the same as one that is stored but cannot be decrypted.
    QVERIFY(!readB.passwordUnreadable());
    QCOMPARE(readB.location.useCustomSymlinkOptions, false);
}

void LocationStoreTest::writeReplacesTheStoredList()
{
    // A store file that others could read: the write leaves it the user's alone and
    // holding the new list only.
    const QString store = path(QStringLiteral("replace.ini"));
    {
        QFile file(store);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Written as plain text so that the starting content is known exactly. The file holds
        // lines such as 1\name=X, which QSettings reads as the key locations/1/name.
        file.write("[local]\nautoBandwidth=true\n[locations]\nsize=3\n1\\name=X\n2\\name=Y\n3\\name=Z\n");
    }
    // Mode 0604, so the 0600 found after the write cannot be left over from here.
    QVERIFY(QFile::setPermissions(store, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));

    {
        QSettings settings(store, QSettings::IniFormat);
        LocationStore::write({makeLocation("Only", "h", "u", "pw")}, settings);
    }
    QCOMPARE(fileMode(store), mode_t(0600));

    const QSettings settings(freshCopy(store, path(QStringLiteral("replace-copy.ini"))), QSettings::IniFormat);
    // The new list has no Local location, so the old group must go. If it stayed, reading would
    // bring back a Local location nobody wrote.
    QVERIFY(!settings.childGroups().contains(QStringLiteral("local")));
    QCOMPARE(settings.value(QStringLiteral("locations/size")).toInt(), 1);
    // Had the write merely set its own keys, the size would be 1 but the names Y and Z would still
    // lie in the file.
    QVERIFY(!settings.contains(QStringLiteral("locations/2/name")));
    const LocationStore::Contents contents = LocationStore::read(settings);
    QVERIFY(!contents.local);
    QCOMPARE(int(contents.locations.size()), 1);
    QCOMPARE(contents.locations[0].location.name(), QStringLiteral("Only"));
}

void LocationStoreTest::damagedStoreValues()
{
    const QString store = path(QStringLiteral("damaged.ini"));
    {
        QSettings s(store, QSettings::IniFormat);
        // A size far past the entries present.
        s.setValue(QStringLiteral("locations/size"), 2000000000);
        s.setValue(QStringLiteral("locations/1/name"), QStringLiteral("P"));
        // Above 65535, the top of a 16-bit port. Cut down to 16 bits it would become 4464; the
        // read has to give 0 instead.
        s.setValue(QStringLiteral("locations/1/apiControlPort"), 70000);
        s.setValue(QStringLiteral("locations/1/recipients/size"), 2000000000);
        s.setValue(QStringLiteral("locations/1/recipients/1/email"), QStringLiteral("a@x"));
        // The four recipients are a type out of range, a good one, an empty address and a type
        // that is not a number. The bad ones are dropped one by one, so b@x survives between them.
        s.setValue(QStringLiteral("locations/1/recipients/1/emailType"), 7);
        s.setValue(QStringLiteral("locations/1/recipients/2/email"), QStringLiteral("b@x"));
        s.setValue(QStringLiteral("locations/1/recipients/2/emailType"), 2);
        s.setValue(QStringLiteral("locations/1/recipients/3/email"), QString());
        s.setValue(QStringLiteral("locations/1/recipients/3/emailType"), 0);
        s.setValue(QStringLiteral("locations/1/recipients/4/email"), QStringLiteral("c@x"));
        s.setValue(QStringLiteral("locations/1/recipients/4/emailType"), QStringLiteral("cc"));
        s.setValue(QStringLiteral("locations/1/useCustomSymlinkOptions"), true);
        // Text where flags are expected. It also cancels the stored useCustomSymlinkOptions: the
        // read gives false along with the default flags.
        s.setValue(QStringLiteral("locations/1/symlinkOptions"), QStringLiteral("Ignore"));
        // Entries the list never takes: the Local location by name, and no name.
        s.setValue(QStringLiteral("locations/2/name"), QStringLiteral("Local"));
        s.setValue(QStringLiteral("locations/3/address"), QStringLiteral("h"));
        s.setValue(QStringLiteral("locations/4/name"), QStringLiteral("Q"));
        s.setValue(QStringLiteral("locations/4/apiControlPort"), QStringLiteral("http"));
        s.setValue(QStringLiteral("locations/5/name"), QStringLiteral("R"));
        // Stored in 16 bits without a check this would turn into port 65535.
        s.setValue(QStringLiteral("locations/5/apiControlPort"), -1);
        s.setValue(QStringLiteral("local/incomingBandwidth"), 5000);
        s.setValue(QStringLiteral("local/outgoingBandwidth"), QStringLiteral("fast"));
    }

    const LocationStore::Contents contents = LocationStore::read(QSettings(store, QSettings::IniFormat));
    // Of the entries 1 to 5, the second and third are skipped and P, Q and R remain. A skipped
    // entry does not end the read, and the claimed size of two billion must not make it run that
    // long.
    QCOMPARE(int(contents.locations.size()), 3);
    const Location& p = contents.locations[0].location;
    QCOMPARE(p.name(), QStringLiteral("P"));
    QCOMPARE(p.apiControlPort, uint16_t(0));
    QCOMPARE(p.recipients, RecipientList({{QStringLiteral("b@x"), 2}}));
    QCOMPARE(p.useCustomSymlinkOptions, false);
    QCOMPARE(p.symlinkOptions, zv::tavrin::CopyLinksFlags(1));
    // No navigation folder was stored, and a remote location then starts at the root.
    QCOMPARE(p.navigation(), boost::filesystem::path("/"));
    QCOMPARE(contents.locations[1].location.name(), QStringLiteral("Q"));
    QCOMPARE(contents.locations[1].location.apiControlPort, uint16_t(0));
    QCOMPARE(contents.locations[2].location.name(), QStringLiteral("R"));
    QCOMPARE(contents.locations[2].location.apiControlPort, uint16_t(0));

    // A group "local" without a key takes the defaults: automatic bandwidth on, the
    // default rate, the user's home folder.
    QVERIFY(contents.local);
    const Location& local = contents.local->location;
    QCOMPARE(local.incomingBandwidth.kbps(), 5000.0);
    // "fast" is no number, so this rate falls back to the default while the valid incoming rate
    // beside it is kept.
    QCOMPARE(local.outgoingBandwidth.kbps(), Location::defaultBandwidth);
    QCOMPARE(local.autoBandwidth, true);
    QCOMPARE(QString::fromStdString(local.mNavigation.string()), userProfileFolder());
    QVERIFY(local.recipients.isEmpty());
}

void LocationStoreTest::storedPasswords()
{
    // The stored form of a password from Location::save, bytes another computer's key
    // made, an empty value and none at all.
    QVariantMap saved;
    // Going through save() gives the encrypted form that the store itself would hold, which a test
    // could not write down by hand.
    makeLocation("S", "h", "u", "secret").save(saved, WithPasswords);
    const QString store = path(QStringLiteral("passwords.ini"));
    {
        QSettings s(store, QSettings::IniFormat);
        const QList<QPair<QString, QVariant>> passwords = {
            {QStringLiteral("usable"), saved.value(QStringLiteral("loginPassword"))},
            {QStringLiteral("foreign"), QByteArray(48, 'x')},
            {QStringLiteral("empty"), QByteArray()},
            {QStringLiteral("none"), QVariant()},
        };
        // setArrayIndex() counts from 0 while the keys count from 1, so i = 0 writes
        // locations/1/name. endArray() then stores the size, here 4.
        s.beginWriteArray(QStringLiteral("locations"));
        for (int i = 0; i < passwords.size(); ++i) {
            s.setArrayIndex(i);
            s.setValue(QStringLiteral("name"), passwords[i].first);
            s.setValue(QStringLiteral("loginUser"), QStringLiteral("u"));
            // An empty QByteArray still makes a valid QVariant, so "empty" gets a key with an
            // empty value, while "none" gets no key at all.
            if (passwords[i].second.isValid())
                s.setValue(QStringLiteral("loginPassword"), passwords[i].second);
        }
        s.endArray();
    }

    const LocationStore::Contents contents = LocationStore::read(QSettings(store, QSettings::IniFormat));
    // A password that cannot be decrypted does not cost the location its place in the list.
    QCOMPARE(int(contents.locations.size()), 4);
    const auto& usable = contents.locations[0];
    QCOMPARE(usable.location.login().password(), std::string("secret"));
    QCOMPARE(int(usable.location.login().mType), int(LoginCredentials::UserPassword));
    QVERIFY(!usable.passwordUnreadable());
    const auto& foreign = contents.locations[1];
    QVERIFY(foreign.location.login().privatePassword().empty());
    QVERIFY(foreign.passwordUnreadable());
    // Kept as they were, so that saving the list writes them back.
    const PrivateString foreignBytes(48, 'x');
    QCOMPARE(foreign.location.mUndecryptablePassword, foreignBytes);
    QVariantMap written;
    // The kept bytes go back under the same key unchanged, not encrypted a second time. Otherwise
    // a single save here would spoil them for the computer whose key made them.
    foreign.location.save(written, WithPasswords);
    QCOMPARE(written.value(QStringLiteral("loginPassword")).toByteArray(), QByteArray(48, 'x'));
    // An empty value and a missing key read the same: no password, no complaint, and the user name
    // still there.
    for (int i : {2, 3}) {
        QVERIFY(contents.locations[size_t(i)].location.login().privatePassword().empty());
        QVERIFY(!contents.locations[size_t(i)].passwordUnreadable());
        QCOMPARE(contents.locations[size_t(i)].location.login().user(), std::string("u"));
    }
}

void LocationStoreTest::readFileTellsLocationFilesFromOthers()
{
    const QString unrelated = path(QStringLiteral("other.ini"));
    // The temporary settings object is destroyed at the end of the statement, which writes the
    // file.
    QSettings(unrelated, QSettings::IniFormat).setValue(QStringLiteral("theme/fontSize"), 2);
    const QString noNames = path(QStringLiteral("no-names.ini"));
    {
        QFile file(noNames);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The first entry has an empty name and the second, promised by the size, does not exist.
        file.write("[locations]\nsize=2\n1\\name=\n");
    }
    const QString folder = path(QStringLiteral("a-folder.ini"));
    QVERIFY(QDir().mkpath(folder));

    // A path that cannot be read as a file gives no result at all, unlike a readable file without
    // locations, which gives an empty one.
    QVERIFY(!LocationStore::readFile(path(QStringLiteral("missing.ini"))));
    QVERIFY(!LocationStore::readFile(folder));
    // Settings files without a usable location read as empty.
    QCOMPARE(LocationStore::readFile(unrelated).value().count(), 0);
    QCOMPARE(LocationStore::readFile(noNames).value().count(), 0);

    const QString exported = path(QStringLiteral("exported"));
    QVERIFY(QDir().mkpath(exported));
    Location a = makeLocation("A", "h", "ann", "pw");
    a.apiControlPort = 9100;
    const auto result = LocationStore::exportFiles({&a}, WithPasswords, exported);
    // The file name is made of the location's name and address; user and port do not enter it.
    QCOMPARE(result.written, QStringList({"tavrin-A-h.ini"}));
    // The result lists bare file names, so the folder has to be put in front again.
    const auto contents = LocationStore::readFile(QDir(exported).filePath(result.written.first()));
    QVERIFY(contents);
    QVERIFY(!contents->local);
    QCOMPARE(int(contents->locations.size()), 1);
    const Location& read = contents->locations[0].location;
    QCOMPARE(read.name(), QStringLiteral("A"));
    QCOMPARE(read.apiControlPort, uint16_t(9100));
    QCOMPARE(read.login().password(), std::string("pw"));
}

void LocationStoreTest::exportFileNames()
{
    Location local;
    local.id = Location::localId();
    // The slash cannot stand in a file name and becomes an underscore, so this location and the
    // next both want tavrin-a_b-h.ini. The later one gets the suffix _1, as does "local" against
    // the file of the Local location.
    const Location slash = makeLocation("a/b", "h", "u1", nullptr);
    const Location underscore = makeLocation("a_b", "h", "u2", nullptr);
    const Location lowerLocal = makeLocation("local", "", "u3", nullptr);
    // Each of these 300 characters takes two bytes in UTF-8, 600 in all, while common file systems
    // allow 255 bytes for a name.
    const Location longName = makeLocation(QString(300, QChar(0x00e9)), "h", "u4", nullptr);
    const Location blocked = makeLocation("Blocked", "", "u5", nullptr);
    const Location linked = makeLocation("Linked", "", "u7", nullptr);
    Location temporary = makeLocation("Temp", "", "u6", nullptr);
    temporary.mTemporary = true;

    const QString folder = path(QStringLiteral("names"));
    // A folder sits where the file for "Blocked" should go, so that export must fail. The call
    // makes the export folder too, which the link below needs.
    QVERIFY(QDir().mkpath(QDir(folder).filePath(QStringLiteral("tavrin-Blocked.ini"))));
    // A link of a file's name is not written through, not even to make its target.
    const QString linkTarget = path(QStringLiteral("link-target.ini"));
    // The link's target does not exist, so a write that followed the link would create it and be
    // noticed below.
    QVERIFY(QFile::link(linkTarget, QDir(folder).filePath(QStringLiteral("tavrin-Linked.ini"))));
    const auto result = LocationStore::exportFiles(
        {&local, &slash, &underscore, &lowerLocal, &longName, &blocked, &linked, &temporary, nullptr}, WithoutPasswords,
        folder);

    // Nine pointers go in: five are written and two fail. The temporary location and the null
    // pointer are passed over and appear in neither list.
    QCOMPARE(result.written.size(), 5);
    // Names come in the order of the input. The fifth, shortened one is left out here and checked
    // by its length and ending.
    QCOMPARE(result.written.mid(0, 4),
             QStringList({"tavrin-local.ini", "tavrin-a_b-h.ini", "tavrin-a_b-h_1.ini", "tavrin-local_1.ini"}));
    QVERIFY(result.written[4].toUtf8().size() <= 255);
    QVERIFY(result.written[4].endsWith(QStringLiteral(".ini")));
    for (const QString& name : result.written)
        QVERIFY2(QFileInfo(QDir(folder).filePath(name)).isFile(), qPrintable(name));
    // Both failures are reported, so the first does not stop the export.
    QCOMPARE(result.failed, QStringList({"tavrin-Blocked.ini", "tavrin-Linked.ini"}));
    QVERIFY(!QFileInfo::exists(linkTarget));

    // The Local location's file has its group; the others one array entry.
    QSettings localFile(QDir(folder).filePath(QStringLiteral("tavrin-local.ini")), QSettings::IniFormat);
    QVERIFY(localFile.childGroups().contains(QStringLiteral("local")));
    QSettings slashFile(QDir(folder).filePath(QStringLiteral("tavrin-a_b-h.ini")), QSettings::IniFormat);
    // Only the file name is altered; the name stored inside keeps its slash, so an import gets it
    // back.
    QCOMPARE(slashFile.value(QStringLiteral("locations/1/name")).toString(), QStringLiteral("a/b"));
    QCOMPARE(slashFile.value(QStringLiteral("locations/size")).toInt(), 1);
}

void LocationStoreTest::exportedFilesHoldingPasswordsAreOwnerOnly()
{
    const Location a = makeLocation("A", "h", "ann", "pw");
    const QString folder = path(QStringLiteral("modes"));
    QVERIFY(QDir().mkpath(folder));
    const QString file = QDir(folder).filePath(QStringLiteral("tavrin-A-h.ini"));

    // Without passwords: no secret in the file.
    QCOMPARE(LocationStore::exportFiles({&a}, WithoutPasswords, folder).written, QStringList({"tavrin-A-h.ini"}));
    QVERIFY(!QSettings(file, QSettings::IniFormat).contains(QStringLiteral("locations/1/loginPassword")));
    // The user name is still written, so the missing password is not just the whole login left
    // out.
    QVERIFY(QSettings(file, QSettings::IniFormat).contains(QStringLiteral("locations/1/loginUser")));

    // With passwords, over a file others could read: the user's alone.
    QVERIFY(QFile::setPermissions(
        file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    // The same name as before, without _1: the suffix separates files of one export, and a file
    // from an earlier export is replaced.
    QCOMPARE(LocationStore::exportFiles({&a}, WithPasswords, folder).written, QStringList({"tavrin-A-h.ini"}));
    QCOMPARE(fileMode(file), mode_t(0600));
    // The checks above already opened this path in this process, so a copy makes sure that the new
    // content is read and not the cached one.
    QSettings withPassword(freshCopy(file, path(QStringLiteral("modes-copy.ini"))), QSettings::IniFormat);
    QVERIFY(withPassword.contains(QStringLiteral("locations/1/loginPassword")));
}

// Nothing here needs widgets, so the tests run on a QCoreApplication and need no display.
QTEST_GUILESS_MAIN(LocationStoreTest)
#include "locationstore_qtest.moc"
