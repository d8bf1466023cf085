/*
 * Checks how a Location is created, compared, stamped and stored, and how the Local one follows a
 * running server session. Most cases build plain values, save them into a QVariantMap and compare
 * the entries, so they need no server. The last test launches the real server, creates the session
 * and only then asks for the Local location, because its port and login come from that session. It
 * also tears things down in order: session, server process, security context. The touch test
 * changes environment variables of the whole process, and these stay changed for the tests after
 * it.
 */
#include "api/localserver.h"
#include "apisecuritycontext.h"
#include "app/startup.h"
#include "app/tavrinapplication.h"
#include "core/guihelpers.h"
#include "core/location.h"
#include "platform.h"

#include <QtTest>

#include <boost/filesystem/path.hpp>

#include <cstdlib>
#include <memory>

namespace {

// Fills the fields directly, without going through setters. The id still comes from the default
// constructor, so two calls with equal arguments give locations with different ids. The password
// is left empty; a test that needs one assigns it afterwards.
Location remote(const QString& name, const QString& address, uint16_t port, const std::string& user,
                LoginCredentials::Type type = LoginCredentials::UserPassword)
{
    Location l;
    l.mName = name;
    l.mAddress = address;
    l.apiControlPort = port;
    l.mLogin = LoginCredentials(type, user, std::string(), PrivateString());
    return l;
}

} // namespace

// Slots run in the order declared here. The one that starts a server comes last, so the others run
// without a session.
class LocationTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void defaults();
    void sameServer_data();
    void sameServer();
    void touch();
    void saveRemote();
    void saveLocalAndTemporary();
    void symlinkPairIsNormalised_data();
    void symlinkPairIsNormalised();
    void symlinkOptionTexts();
    void loginCredentials();
    void localFollowsTheLocalServer();
};

// mkpath also succeeds when the folder already exists, so repeated runs pass.
void LocationTest::initTestCase()
{
    // Start-up makes the data folder, where the protection key lives.
    QVERIFY(QDir().mkpath(QString::fromStdString(dataDirectory())));
}

void LocationTest::defaults()
{
    const Location a;
    const Location b;
    // Every default-constructed location draws its own id, unlike the Local one below, whose id is
    // fixed and can be recognised again.
    QVERIFY(a.id != b.id);
    QVERIFY(!a.id.isNull());
    QCOMPARE(a.apiControlPort, uint16_t(8886));
    QCOMPARE(a.incomingBandwidth.kbps(), 50000.0);
    QCOMPARE(a.outgoingBandwidth.kbps(), 50000.0);
    QVERIFY(!a.autoBandwidth);
    // Value 1 is the option stored as "copy_contents", so links are copied by content unless a
    // location says otherwise.
    QCOMPARE(a.symlinkOptions, zv::tavrin::CopyLinksFlags(1));
    QVERIFY(!a.useCustomSymlinkOptions);
    QVERIFY(!a.temporary());
    QVERIFY(!a.isLocal());
    QCOMPARE(int(a.login().mType), int(LoginCredentials::UserPassword));

    const Location local = Location::local();
    QCOMPARE(local.id, QUuid(QStringLiteral("{00000000-0000-0000-0000-000000000001}")));
    QCOMPARE(local.name(), QStringLiteral("Local"));
    QCOMPARE(local.address(), QStringLiteral("localhost"));
    QVERIFY(local.isLocal());
}

// The rows use different names and freshly drawn ids, yet some expect a match, so neither of these
// counts. Address, port, login type and the local flag do.
void LocationTest::sameServer_data()
{
    QTest::addColumn<Location>("a");
    QTest::addColumn<Location>("b");
    QTest::addColumn<bool>("same");
    const auto token = LoginCredentials::Token;
    // The address is compared exactly: "HOST" and "host" count as two servers.
    QTest::newRow("host case differs") << remote("a", "HOST", 9000, "u") << remote("b", "host", 9000, "u") << false;
    QTest::newRow("port differs") << remote("a", "h", 9000, "u") << remote("b", "h", 9001, "u") << false;
    // With password logins the user is ignored, but with tokens it matters: users "t" and "s" on
    // the same host and port are different servers in the rows below.
    QTest::newRow("password users differ") << remote("a", "h", 9000, "u") << remote("b", "h", 9000, "v") << true;
    QTest::newRow("same token") << remote("a", "h", 9000, "t", token) << remote("b", "h", 9000, "t", token) << true;
    QTest::newRow("tokens differ") << remote("a", "h", 9000, "t", token) << remote("b", "h", 9000, "s", token) << false;
    QTest::newRow("token and password") << remote("a", "h", 9000, "t", token) << remote("b", "h", 9000, "t") << false;
    Location local = Location::local();
    // Copies the address, port and login of the Local location, so the local flag is the only
    // compared property left that can tell the two apart.
    Location lookalike = remote("x", local.mAddress, local.apiControlPort, "");
    lookalike.mLogin = local.mLogin;
    QTest::newRow("local flag differs") << local << lookalike << false;
}

void LocationTest::sameServer()
{
    QFETCH(Location, a);
    QFETCH(Location, b);
    QFETCH(bool, same);
    // Asked in both directions, because the answer must not depend on which location is on the
    // left.
    QCOMPARE(a.sameServer(b), same);
    QCOMPARE(b.sameServer(a), same);
}

void LocationTest::touch()
{
    // Setting the variable makes the expected user independent of the account that runs the test.
    qputenv("USER", "ann");
    Location fresh;
    fresh.touch();
    QCOMPARE(fresh.createUser(), QStringLiteral("ann"));
    QVERIFY(fresh.createTime().isValid());
    // The first touch stamps creation and update with the same moment, not with two separate
    // readings of the clock.
    QCOMPARE(fresh.updateTime(), fresh.createTime());

    // An empty USER counts as missing, so the name is taken from USERNAME.
    qputenv("USER", "");
    qputenv("USERNAME", "bob");
    Location other;
    other.touch();
    QCOMPARE(other.createUser(), QStringLiteral("bob"));

    Location old;
    // A creation time far in the past makes the update time clearly later. Touching an entry that
    // already has a creator must leave both creation fields alone.
    const QDateTime created(QDate(2020, 1, 2), QTime(3, 4, 5));
    old.mCreateTime = created;
    old.mCreateUser = QStringLiteral("carol");
    old.touch();
    QCOMPARE(old.createTime(), created);
    QCOMPARE(old.createUser(), QStringLiteral("carol"));
    QVERIFY(old.updateTime() > created);
}

void LocationTest::saveRemote()
{
    Location l = remote("Berlin", "h", 9000, "ann");
    l.mLogin.mPassword = PrivateString::fromStdString("pw");
    l.mNavigation = "/data/in";
    // An entry without an address is never stored.
    l.recipients = {
        {QStringLiteral("a@x"), Recipient::To}, {QString(), Recipient::Cc}, {QStringLiteral("b@x"), Recipient::Bcc}};
    l.touch();

    QVariantMap withPassword;
    // Mode 0 stores the password and mode 1, used further down, leaves it out.
    l.save(withPassword, SettingsWriteMode(0));
    QCOMPARE(withPassword.value("id").toUuid(), l.id);
    QCOMPARE(withPassword.value("name").toString(), QStringLiteral("Berlin"));
    QCOMPARE(withPassword.value("address").toString(), QStringLiteral("h"));
    QCOMPARE(withPassword.value("apiControlPort").toInt(), 9000);
    QCOMPARE(withPassword.value("navigation").toString(), QStringLiteral("/data/in"));
    QCOMPARE(withPassword.value("loginUser").toString(), QStringLiteral("ann"));
    // The map holds the protected bytes, not the text, so they have to be wrapped and decrypted
    // before they can be compared with "pw".
    const QByteArray bytes = withPassword.value("loginPassword").toByteArray();
    QCOMPARE(PrivateString::decrypt(PrivateString(bytes.begin(), bytes.end())), std::string("pw"));
    // Three recipients go in and the one without an address is dropped. The rest are numbered from
    // 1 without a gap, so b@x, third in the list, is stored under 2. The types are stored as
    // numbers: To as 0, Bcc as 2.
    QCOMPARE(withPassword.value("recipients/size").toInt(), 2);
    QCOMPARE(withPassword.value("recipients/1/email").toString(), QStringLiteral("a@x"));
    QCOMPARE(withPassword.value("recipients/1/emailType").toInt(), 0);
    QCOMPARE(withPassword.value("recipients/2/email").toString(), QStringLiteral("b@x"));
    QCOMPARE(withPassword.value("recipients/2/emailType").toInt(), 2);
    QVERIFY(withPassword.value("createTime").toDateTime().isValid());

    QVariantMap withoutPassword;
    l.save(withoutPassword, SettingsWriteMode(1));
    // With the password entry removed, the whole maps must be equal, which proves that the write
    // mode changes nothing else.
    withPassword.remove("loginPassword");
    QCOMPARE(withoutPassword, withPassword);
}

// The Local location stores its bandwidth settings but none of the details that identify or reach
// a server. A temporary location stores nothing at all.
void LocationTest::saveLocalAndTemporary()
{
    Location local = Location::local();
    local.autoBandwidth = true;
    local.incomingBandwidth = 1234.0;
    QVariantMap map;
    local.save(map, SettingsWriteMode(0));
    QVERIFY(map.contains("autoBandwidth"));
    QCOMPARE(map.value("incomingBandwidth").value<zv::tavrin::SendRate>().kbps(), 1234.0);
    // Port and login are taken from the running session, so stored copies could only go stale.
    for (const char* key : {"name", "address", "apiControlPort", "loginUser", "loginPassword", "symlinkOptions"})
        QVERIFY2(!map.contains(key), key);

    // A location named "Local" is not the Local location.
    Location named = remote("Local", "h", 9000, "u");
    // Reuses the map that was just shown to have no name, so finding one now means this save wrote
    // it.
    named.save(map, SettingsWriteMode(0));
    QCOMPARE(map.value("name").toString(), QStringLiteral("Local"));

    Location temporary = remote("t", "h", 9000, "u");
    temporary.mTemporary = true;
    // The leftover entry shows that saving a temporary location empties the map; merely writing
    // nothing would leave it behind.
    map.insert("stale", 1);
    temporary.save(map, SettingsWriteMode(0));
    QVERIFY(map.isEmpty());
    temporary.save(map, SettingsWriteMode(1));
    QVERIFY(map.isEmpty());
}

// Only a custom choice of 0 or 1 is stored as given. Without the custom flag, option 0 still
// becomes "copy_contents". An unknown value such as 7 loses the custom flag as well, so a stored
// pair never contradicts itself.
void LocationTest::symlinkPairIsNormalised_data()
{
    QTest::addColumn<bool>("custom");
    QTest::addColumn<int>("options");
    QTest::addColumn<bool>("storedCustom");
    QTest::addColumn<QString>("storedKey");
    QTest::newRow("default") << false << 1 << false << "copy_contents";
    QTest::newRow("not custom, ignore") << false << 0 << false << "copy_contents";
    QTest::newRow("custom ignore") << true << 0 << true << "ignore";
    QTest::newRow("custom copy") << true << 1 << true << "copy_contents";
    QTest::newRow("custom unknown value") << true << 7 << false << "copy_contents";
}

void LocationTest::symlinkPairIsNormalised()
{
    QFETCH(bool, custom);
    QFETCH(int, options);
    QFETCH(bool, storedCustom);
    QFETCH(QString, storedKey);
    Location l = remote("a", "h", 1, "u");
    l.useCustomSymlinkOptions = custom;
    l.symlinkOptions = zv::tavrin::CopyLinksFlags(options);
    QVariantMap map;
    // Mode 1 is enough here, as the symlink entries do not depend on the password.
    l.save(map, SettingsWriteMode(1));
    QCOMPARE(map.value("useCustomSymlinkOptions").toBool(), storedCustom);
    QCOMPARE(map.value("symlinkOptions").toString(), storedKey);
}

void LocationTest::symlinkOptionTexts()
{
    // 42 is neither of the known options, so a successful lookup must visibly replace it. It is
    // set again before the failing lookups, which have to leave the output untouched.
    zv::tavrin::CopyLinksFlags out = 42;
    QVERIFY(symlinkOptionFromKey(QStringLiteral("ignore"), out));
    QCOMPARE(out, zv::tavrin::CopyLinksFlags(0));
    QVERIFY(symlinkOptionFromKey(QStringLiteral("copy_contents"), out));
    QCOMPARE(out, zv::tavrin::CopyLinksFlags(1));
    out = 42;
    // Keys match exactly. The display names, another letter case and the empty text are all
    // refused, so a display name cannot be used as a stored key.
    for (const char* text : {"Ignore", "Copy contents", "IGNORE", ""})
        QVERIFY2(!symlinkOptionFromKey(QString::fromLatin1(text), out), text);
    QCOMPARE(out, zv::tavrin::CopyLinksFlags(42));
    QCOMPARE(symlinkOptionName(0), QStringLiteral("Ignore"));
    // The name lookup has no failure result: 5 is not a known option and still reads "Copy
    // contents".
    QCOMPARE(symlinkOptionName(5), QStringLiteral("Copy contents"));
}

// A login counts as complete only with both a user and a password; the two checks with one part
// missing cover either side.
void LocationTest::loginCredentials()
{
    const LoginCredentials plain("ann", PrivateString::fromStdString("secret"));
    QCOMPARE(int(plain.mType), int(LoginCredentials::UserPassword));
    QVERIFY(plain.isComplete());
    std::string password = plain.password();
    QCOMPARE(password, std::string("secret"));
    // password() hands out readable text, so this copy is wiped as soon as it has been compared.
    zv::secureWipe(password);
    QVERIFY(!LoginCredentials("ann", PrivateString()).isComplete());
    QVERIFY(!LoginCredentials("", PrivateString::fromStdString("x")).isComplete());

    // Logins travel in QVariants (setData, queued signals).
    const QVariant v = QVariant::fromValue(plain);
    QCOMPARE(v.value<LoginCredentials>(), plain);

    // The target starts as a default login, so the session, type and password found in it
    // afterwards must have come through the move assignment.
    LoginCredentials moved(LoginCredentials::Token, "tok", "session", PrivateString::fromStdString("p"));
    LoginCredentials target;
    target = std::move(moved);
    QCOMPARE(target.tokenSession(), std::string("session"));
    QCOMPARE(int(target.mType), int(LoginCredentials::Token));
    QVERIFY(!target.privatePassword().empty());
}

void LocationTest::localFollowsTheLocalServer()
{
    // Checked here and not in initTestCase, so the other tests can run without a build folder. A
    // failed check leaves the function before the null pointer reaches the path constructor.
    const char* buildDir = std::getenv("TAVRIN_BUILD_DIR");
    QVERIFY(buildDir);
    // Networking and the security context must be ready before the server is launched and a
    // session connects to it.
    zv::initNetworking();
    zv::tavrin::ApiSecurityContext::initialize();
    zv::Process server;
    zv::NetSocket connection;
    QVERIFY(launchEmbeddedServer(server, boost::filesystem::path(buildDir) / "bin", connection, 0, false, false, "",
                                 false));
    auto session = std::make_unique<LocalServer>(connection);
    // The session enters itself, as itself and as the Local location's session.
    QCOMPARE(LocalServer::instance(), session.get());
    QCOMPARE(LocalServerSession::instanceOrNull(), static_cast<LocalServerSession*>(session.get()));

    // Created after the session on purpose: the port and login are filled in when the location is
    // made.
    Location local = Location::local();
    QCOMPARE(local.apiControlPort, session->apiControlPort());
    QVERIFY(local.apiControlPort != 0);
    QCOMPARE(local.login(), session->loginCredentials());
    QVERIFY(local.login().isComplete());

    // The Local location's bandwidth reaches the server, which accepts it.
    local.setAutoBandwidth(true);
    // The rates are set while automatic mode is on, which has to stay on: setting a rate does not
    // switch it off.
    local.setIncomingBandwidth(1000.0);
    local.setOutgoingBandwidth(-1.0);
    QVERIFY(local.autoBandwidth);
    QVERIFY(session->api()->connected());

    // The session goes first, which clears both instance pointers and tells the server to end. The
    // security context is cleaned up last, when no session can still be using it.
    session.reset();
    QVERIFY(!LocalServer::instanceOrNull());
    QVERIFY(!LocalServerSession::instanceOrNull());
    server.wait(30000);
    QVERIFY(!server.isRunning());
    zv::tavrin::ApiSecurityContext::cleanup();

    // Without a session nothing is sent, and the flag is still kept.
    local.setAutoBandwidth(false);
    QVERIFY(!local.autoBandwidth);
}

// Creates the application object and runs the slots. The moc include that follows is needed
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(LocationTest)
#include "location_qtest.moc"
