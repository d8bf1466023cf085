// The six-stage connection test end to end: a real Local server (as start-up launches
// it) and real standalone servers as locations. A location passes all six stages and
// leaves nothing behind; a stopped server, a wrong password and a receiver port that
// nobody can reach fail the right stage and stop the test there; a shared link skips
// the transfers and keeps its token out of the report; the Local location is tested
// on connections of the test's own. A scripted server plays what a real one cannot
// show: an old API version, ping statuses that never end or make no sense, a server
// that stops answering while the test is destroyed, and what a sending server is given
// as the Local server's login.

#include "api/localserver.h"
#include "apisecuritycontext.h"
#include "core/metatypes.h"
#include "core/tavrinurl.h"
#include "diagnostics/connectiontest.h"
#include "jsonnode.h"
#include "locations/locationmodel.h"
#include "logcapture.h"
#include "platform.h"
#include "responsiveness.h"
#include "serversessions.h"
#include "standaloneserver.h"
#include "testpeer.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using connection_test::Result;
using connection_test::Stage;
using namespace connectiontest;

namespace {

// What one run published, in order, and its report.
struct Run
{
    QList<Result> results;
    QString report;

    const Result* of(Stage stage) const
    {
        for (const Result& result : results) {
            if (result.stage == static_cast<int>(stage))
                return &result;
        }
        return nullptr;
    }
    QString message(Stage stage) const
    {
        const Result* result = of(stage);
        return result ? result->message : QStringLiteral("<no result>");
    }
};

// Starts the test and waits for its end with the GUI thread's event loop running, as
// in the dialog. `whileWaiting` runs between event rounds.
bool runTest(ConnectionTest& test, Run& run, int timeoutMs, const std::function<void()>& whileWaiting = {})
{
    QObject context;
    bool finished = false;
    QObject::connect(&test, &ConnectionTest::resultAvailable, &context,
                     [&run](const connection_test::ResultRef& result) { run.results.append(*result); });
    QObject::connect(&test, &QThread::finished, &context, [&finished] { finished = true; });
    test.startTest();
    const QDeadlineTimer deadline(timeoutMs);
    while (!finished && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (whileWaiting)
            whileWaiting();
    }
    run.report = test.report();
    return finished;
}

QString describe(const Run& run)
{
    QStringList lines;
    for (const Result& result : run.results)
        lines << QStringLiteral("%1 %2%3: %4")
                     .arg(result.stage)
                     .arg(result.pass ? QStringLiteral("pass") : QStringLiteral("fail"))
                     .arg(result.skipped ? QStringLiteral(" skipped") : QString())
                     .arg(result.message);
    return lines.join(QLatin1Char('\n'));
}

// The name of a request as the client writes it, and the number of its "requestId".
std::string requestName(const std::string& text)
{
    static const std::regex pattern("\"request\"\\s*:\\s*\"([^\"]*)\"");
    std::smatch match;
    return std::regex_search(text, match, pattern) ? match[1].str() : std::string();
}

std::string requestIdOf(const std::string& text)
{
    static const std::regex pattern("\"requestId\"\\s*:\\s*([0-9]+)");
    std::smatch match;
    return std::regex_search(text, match, pattern) ? match[1].str() : std::string();
}

// A location server played by script, good enough to pass the first four stages with
// the real Local server as prober: it reports `apiVersion`, accepts any login, hears
// the discovery packet at once (from `routeAddress`), and answers the ping's status
// polls with `pingStatus`.
testpeer::ScriptedPeer::Handler scriptedLocation(int apiVersion, std::string pingStatus,
                                                 const std::string& routeAddress = "127.0.0.1")
{
    const std::string route = "{\"address\": \"" + routeAddress + "\", \"port\": 9}";
    const std::string info = "{\"apiVersion\": " + std::to_string(apiVersion) +
        ", \"serverName\": \"scripted\", \"user\": {\"superuser\": false},"
        " \"receiver\": {\"receiverPort\": 9}}";
    return [info, pingStatus, route](const std::string& request) -> std::vector<std::string> {
        const std::string name = requestName(request);
        const std::string id = requestIdOf(request);
        if (name == "getServerInfo")
            return {testpeer::reply(true, "", info)};
        if (name == "authAsync")
            return {testpeer::reply(true, "", "{\"requestId\": 1}")};
        if (name == "recvDiscoverPacketAsync")
            return {testpeer::reply(true, "", "{\"requestId\": 2, \"discoverId\": 77}")};
        if (name == "send.createDestination")
            return {testpeer::reply(true, "", "{\"destinationId\": \"d1\", \"senderPort\": 9}")};
        if (name == "send.schedulePingAsync")
            return {testpeer::reply(true, "", "{\"requestId\": 3}")};
        if (name == "getRequestStatus" && id == "2")
            return {testpeer::reply(true, "", "{\"status\": \"complete\"}")};
        if (name == "getRequestStatus" && id == "3")
            return {pingStatus};
        if (name == "getRequestResult" && id == "2")
            return {testpeer::reply(true, "", route)};
        return {testpeer::reply(true, "")};
    };
}

int countRequests(testpeer::ScriptedPeer& peer, const std::string& name, const std::string& id)
{
    int count = 0;
    for (const std::string& request : peer.requests()) {
        if (requestName(request) == name && requestIdOf(request) == id)
            ++count;
    }
    return count;
}

} // namespace

class ConnectionTestTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void aRemoteLocationPassesAllSixStagesAndLeavesNothingBehind();
    void theLocalLocationIsTestedOnConnectionsOfItsOwn();
    void aStoppedServerFailsConnectivityAlone();
    void aWrongPasswordFailsCredentialsAndEndsTheTest();
    void anUnreachableReceiverPortFailsDiscoveryAndEndsTheTest();
    void aSharedLinkSkipsTransfersAndKeepsItsTokenOutOfTheReport();
    void sharedLinkTexts_data();
    void sharedLinkTexts();
    void serverApiVersionDecidesCompatibility_data();
    void serverApiVersionDecidesCompatibility();
    void pingStatusPollsAreBoundedAndJudged_data();
    void pingStatusPollsAreBoundedAndJudged();
    void destroyingAWaitingTestInterruptsItWithoutTermination();
    void aSendingServerGetsATransferCredentialNeverTheLocalKey();

private:
    // Every stage before `stage` passed, `stage` failed with `message`, and no later
    // stage published anything.
    void expectFailureAt(const Run& run, Stage stage, const QString& message);
    // The ids of what the session's user has on that server, as one text.
    QString leftovers(zv::tavrin::API& api);

    LocalServerProcess mLocalProcess;
    std::unique_ptr<LocalServer> mLocal;
    std::unique_ptr<LocationModel> mLocations;
    StandaloneServer mRemote;
    LogCapture mLog;
};

void ConnectionTestTest::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Pellorin"));
    QCoreApplication::setApplicationName(QStringLiteral("Oxbel:Tavrin"));
    registerMetaTypes();
    testpeer::initOnce();

    mLocal = mLocalProcess.launch();
    QVERIFY(mLocal);
    mLocations = std::make_unique<LocationModel>();
    QVERIFY(mRemote.start());
}

void ConnectionTestTest::cleanupTestCase()
{
    mLocations.reset();
    mLocal.reset();
    mLocalProcess.end();
    zv::tavrin::ApiSecurityContext::cleanup();
}

void ConnectionTestTest::expectFailureAt(const Run& run, Stage stage, const QString& message)
{
    const int failed = static_cast<int>(stage);
    QCOMPARE(run.results.size(), failed + 1);
    for (int i = 0; i < failed; ++i) {
        QCOMPARE(run.results[i].stage, i);
        QVERIFY2(run.results[i].pass, qPrintable(describe(run)));
    }
    QCOMPARE(run.results[failed].stage, failed);
    QVERIFY(!run.results[failed].pass);
    QVERIFY(!run.results[failed].skipped);
    QCOMPARE(run.results[failed].message, message);
}

QString ConnectionTestTest::leftovers(zv::tavrin::API& api)
{
    QStringList found;
    ApiResponse response;
    const std::pair<const char*, std::function<bool(ApiResponse*)>> lists[] = {
        {"destinationId", [&api](ApiResponse* r) { return api.getDestinations(r); }},
        {"manifestId", [&api](ApiResponse* r) { return api.getManifests(nullptr, r); }},
        {"transferId", [&api](ApiResponse* r) { return api.getTransfers(r); }},
    };
    for (const auto& [key, list] : lists) {
        if (!list(&response))
            return QStringLiteral("cannot list: ") + QString::fromStdString(response.message);
        for (const zv::JsonNode* element : response.result.mSequence) {
            std::string id;
            element->get(key, id);
            found << QStringLiteral("%1=%2").arg(QLatin1String(key), QString::fromStdString(id));
        }
    }
    return found.join(QLatin1Char(' '));
}

void ConnectionTestTest::aRemoteLocationPassesAllSixStagesAndLeavesNothingBehind()
{
    ConnectionTest test;
    test.setLocation(remoteLocation(QStringLiteral("Remote"), mRemote.port()));
    Run run;
    QVERIFY(runTest(test, run, 120000));

    QCOMPARE(run.results.size(), 6);
    for (int i = 0; i < 6; ++i) {
        QCOMPARE(run.results[i].stage, i);
        QVERIFY2(run.results[i].pass && !run.results[i].skipped, qPrintable(describe(run)));
    }
    QCOMPARE(run.message(Stage::Connectivity),
             QStringLiteral("Connected to Remote (127.0.0.1:%1).").arg(mRemote.port()));
    QCOMPARE(run.message(Stage::ServerInfo),
             QStringLiteral("Client app is compatible with this server. Server API version: 27. Client requires 13 "
                            "or higher."));
    QCOMPARE(run.message(Stage::Credentials), QStringLiteral("Successful login with user 'alice'."));
    QVERIFY2(QRegularExpression(QStringLiteral("^127\\.0\\.0\\.1:\\d+ \u279B 127\\.0\\.0\\.1:\\d+$"))
                 .match(run.message(Stage::Discovery))
                 .hasMatch(),
             qPrintable(run.message(Stage::Discovery)));
    QCOMPARE(run.message(Stage::Ping), QStringLiteral("Received response from remote server."));
    QCOMPARE(run.message(Stage::Transfer), QStringLiteral("upload: pass; download: pass"));

    // The report: every section in order, both transfers finished, the superuser check.
    int at = 0;
    for (const char* heading :
         {"System Overview", "Client App", "Embedded Server", "Local", "Location", "Network Connection", "Server Info",
          "Authorization", "Address Discovery", "Ping", "Upload", "Download"}) {
        const int found = run.report.indexOf(QStringLiteral("<h3>%1</h3>").arg(QLatin1String(heading)), at);
        QVERIFY2(found >= 0, heading);
        at = found;
    }
    QCOMPARE(run.report.count(QStringLiteral("Transfer finished.")), 2);
    QVERIFY(run.report.contains(QStringLiteral("superuser: yes")));
    QVERIFY(run.report.contains(QStringLiteral("API version: %1").arg(mLocal->apiVersion())));
    QVERIFY(run.report.contains(QStringLiteral("name: Remote<br>address: 127.0.0.1")));

    // The destinations, manifests and transfers of the ping and of both test
    // transfers are gone from both sending servers.
    zv::tavrin::API remote;
    remote.connect("127.0.0.1", mRemote.port(), 20);
    QVERIFY(remote.auth(kUser, kPassword));
    QCOMPARE(leftovers(remote), QString());
    zv::tavrin::API local;
    const Location localLocation = Location::local();
    local.connect("127.0.0.1", localLocation.apiControlPort, 20);
    std::string key = localLocation.mLogin.password();
    QVERIFY(local.auth(localLocation.mLogin.user(), key));
    zv::secureWipe(key);
    QCOMPARE(leftovers(local), QString());

    // A second run starts afresh: a report of its own, six results again.
    Run again;
    QVERIFY(runTest(test, again, 120000));
    QCOMPARE(again.results.size(), 6);
    QCOMPARE(again.report.count(QStringLiteral("<h3>System Overview</h3>")), 1);
}

void ConnectionTestTest::theLocalLocationIsTestedOnConnectionsOfItsOwn()
{
    ConnectionTest test;
    test.setLocation(*mLocations->find(Location::localId()));
    // The GUI thread keeps using its session all the while: had the test sent a single
    // request on it, answers would have crossed and a call here would have failed.
    SharedApi session = mLocal->api();
    int calls = 0;
    bool sessionOk = true;
    Run run;
    QVERIFY(runTest(test, run, 120000, [&] {
        ApiResponse response;
        sessionOk = sessionOk && session->getServerInfo(&response) && response.result.find("serverId");
        ++calls;
    }));
    QVERIFY(sessionOk);
    QVERIFY(calls > 10);
    QCOMPARE(run.results.size(), 6);
    for (const Result& result : run.results)
        QVERIFY2(result.pass, qPrintable(describe(run)));
    QCOMPARE(run.message(Stage::Credentials),
             QStringLiteral("Successful login with user '%1'.").arg(QString::fromStdString(zv::currentUserName())));
}

void ConnectionTestTest::aStoppedServerFailsConnectivityAlone()
{
    StandaloneServer server;
    QVERIFY(server.start());
    server.stop();
    ConnectionTest test;
    test.setLocation(remoteLocation(QStringLiteral("Gone"), server.port()));
    Run run;
    QVERIFY(runTest(test, run, 60000));
    expectFailureAt(run, Stage::Connectivity, QStringLiteral("Failed to establish API connection"));
    QVERIFY(run.report.endsWith(QStringLiteral("Establish connection to 127.0.0.1...Failed to establish API "
                                               "connection<br>")));
}

void ConnectionTestTest::aWrongPasswordFailsCredentialsAndEndsTheTest()
{
    // A server of its own: failed logins slow the next ones from this address.
    StandaloneServer server;
    QVERIFY(server.start());
    ConnectionTest test;
    test.setLocation(remoteLocation(QStringLiteral("Office"), server.port(), "wrong"));
    Run run;
    QVERIFY(runTest(test, run, 60000));
    expectFailureAt(run, Stage::Credentials, QStringLiteral("Invalid user name or password"));
    QVERIFY(run.report.endsWith(
        QStringLiteral("<h3>Authorization</h3>Authorizing user 'alice'...failed: Invalid user name or password")));
}

void ConnectionTestTest::anUnreachableReceiverPortFailsDiscoveryAndEndsTheTest()
{
    // The receiver listens on another loopback address than the one the location
    // names: discovery packets sent to the location's address reach nobody, as behind
    // a firewall that blocks the receiver port.
    StandaloneServer server;
    QVERIFY(server.start(0, {QStringLiteral("--recv-address"), QStringLiteral("127.0.0.5")}));
    ConnectionTest test;
    test.setLocation(remoteLocation(QStringLiteral("Walled"), server.port()));
    Run run;
    QVERIFY(runTest(test, run, 60000));
    expectFailureAt(run, Stage::Discovery,
                    QStringLiteral("Send discovery packets failed: No discovery packet received within 10 s"));
    QVERIFY(run.report.contains(QStringLiteral("Discover local IP via: Walled (127.0.0.1):")));
    QVERIFY(run.report.endsWith(QStringLiteral("Could not discover external address: Send discovery packets failed: No "
                                               "discovery packet received within 10 s")));
}

void ConnectionTestTest::aSharedLinkSkipsTransfersAndKeepsItsTokenOutOfTheReport()
{
    // A link to a real file of the remote server, with a passphrase.
    QFile file(mRemote.rootPath() + QStringLiteral("/shared.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("shared");
    file.close();
    zv::tavrin::API owner;
    owner.connect("127.0.0.1", mRemote.port(), 20);
    QVERIFY(owner.auth(kUser, kPassword));
    ApiResponse response;
    zv::tavrin::FileMappings files {{file.fileName().toStdString(), "shared.txt"}};
    std::string manifestId;
    QVERIFY(owner.createManifest(files, &response));
    QVERIFY(response.result.get("manifestId", manifestId));
    QVERIFY(owner.waitForManifest(manifestId, &response));
    const std::string passphrase = "open sesame";
    QVERIFY(owner.createSharedToken(manifestId, &passphrase, nullptr, nullptr, nullptr, &response));
    std::string token;
    QVERIFY(response.result.get("token", token));

    ConnectionTest test;
    const QString link = QStringLiteral("tavrin://127.0.0.1:%1/download?token=%2")
                             .arg(mRemote.port())
                             .arg(QString::fromStdString(token));
    QVERIFY(test.setSharedLink(link, QString::fromStdString(passphrase)));
    Run run;
    QVERIFY(runTest(test, run, 120000));
    QCOMPARE(run.results.size(), 6);
    for (int i = 0; i < 5; ++i)
        QVERIFY2(run.results[i].pass && !run.results[i].skipped, qPrintable(describe(run)));
    QCOMPARE(run.message(Stage::Credentials),
             QStringLiteral("Successful login with token %1.").arg(QString::fromStdString(token)));
    const Result* transfer = run.of(Stage::Transfer);
    QVERIFY(transfer && transfer->pass && transfer->skipped);
    QCOMPARE(transfer->message, QStringLiteral("Cannot run this test for a shared link."));

    QVERIFY(!run.report.contains(QString::fromStdString(token), Qt::CaseInsensitive));
    QVERIFY(run.report.contains(QStringLiteral("Authorizing token '***'...success!")));
    QVERIFY(run.report.contains(QStringLiteral("name: Shared link<br>address: 127.0.0.1<br>API port: %1<br>user "
                                               "name: ***<br>has password: yes")
                                    .arg(mRemote.port())));
    QVERIFY(!run.report.contains(QStringLiteral("<h3>Upload</h3>")));
}

void ConnectionTestTest::sharedLinkTexts_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");

    const QString token = QStringLiteral("ABCDEFG.HIJK.LMNOPQR");
    QTest::newRow("with port") << QStringLiteral("tavrin://files.example.org:9000/download?token=") + token << true
                               << QStringLiteral("files.example.org") << 9000;
    QTest::newRow("without port") << QStringLiteral("tavrin://files.example.org/download?token=") + token << true
                                  << QStringLiteral("files.example.org") << 8886;
    QTest::newRow("port 0") << QStringLiteral("tavrin://files.example.org:0/download?token=") + token << true
                            << QStringLiteral("files.example.org") << 8886;
    QTest::newRow("other scheme") << QStringLiteral("https://files.example.org/download?token=") + token << false
                                  << QString() << 0;
    QTest::newRow("connect url") << QStringLiteral("tavrin://files.example.org/connect?token=") + token << false
                                 << QString() << 0;
    QTest::newRow("bad token") << QStringLiteral("tavrin://files.example.org/download?token=ABC.DEF.GHI") << false
                               << QString() << 0;
    QTest::newRow("second item") << QStringLiteral("tavrin://files.example.org/download?token=") + token +
            QStringLiteral("&x=1")
                                 << false << QString() << 0;
    QTest::newRow("not a url") << QStringLiteral("just words") << false << QString() << 0;
}

void ConnectionTestTest::sharedLinkTexts()
{
    QFETCH(QString, link);
    QFETCH(bool, taken);
    QFETCH(QString, address);
    QFETCH(int, port);

    ConnectionTest test;
    QCOMPARE(test.setSharedLink(link, QStringLiteral("pass")), taken);
    QCOMPARE(test.isSharedLink(), taken);
    const Location& location = test.location();
    if (!taken) {
        // Nothing changed: no name, so the dialog does not start the test by itself.
        QVERIFY(location.mName.isEmpty());
        QVERIFY(location.mAddress.isEmpty());
        return;
    }
    QCOMPARE(location.mName, QStringLiteral("Shared link"));
    QCOMPARE(location.mAddress, address);
    QCOMPARE(int(location.apiControlPort), port);
    QCOMPARE(location.mLogin.mType, LoginCredentials::Token);
    QCOMPARE(location.mLogin.user(), std::string("ABCDEFG.HIJK.LMNOPQR"));
    std::string passphrase = location.mLogin.password();
    QCOMPARE(passphrase, std::string("pass"));
    zv::secureWipe(passphrase);
}

void ConnectionTestTest::serverApiVersionDecidesCompatibility_data()
{
    QTest::addColumn<int>("apiVersion");
    QTest::addColumn<bool>("compatible");
    QTest::newRow("12") << 12 << false;
    QTest::newRow("13") << 13 << true;
}

void ConnectionTestTest::serverApiVersionDecidesCompatibility()
{
    QFETCH(int, apiVersion);
    QFETCH(bool, compatible);
    testpeer::ScriptedPeer peer;
    // Getting past Server info, the scripted server drops the connection at the login.
    const auto script = scriptedLocation(apiVersion, std::string());
    peer.serve([script](const std::string& request) {
        return requestName(request) == "authAsync" ? std::vector<std::string> {} : script(request);
    });
    ConnectionTest test;
    test.setLocation(remoteLocation(QStringLiteral("Old"), peer.port()));
    Run run;
    QVERIFY(runTest(test, run, 30000));
    if (!compatible) {
        expectFailureAt(run, Stage::ServerInfo,
                        QStringLiteral("This client is not compatible with the server's API version. Client requires "
                                       "version 13 or higher. Server reports version 12."));
        QVERIFY(run.report.contains(QStringLiteral("api version: 12 (client requires at least 13)")));
        return;
    }
    QCOMPARE(run.message(Stage::ServerInfo),
             QStringLiteral("Client app is compatible with this server. Server API version: 13. Client requires 13 "
                            "or higher."));
    // A connection that breaks in a stage fails that stage with the error's text.
    expectFailureAt(run, Stage::Credentials, QStringLiteral("Failed to receive response."));
    QVERIFY(run.report.endsWith(QStringLiteral("failed: 'Failed to receive response.'")));
}

void ConnectionTestTest::pingStatusPollsAreBoundedAndJudged_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("message");
    QTest::newRow("error") << QString::fromStdString(
                                  testpeer::reply(true, "No response from destination", "{\"status\": \"error\"}"))
                           << QStringLiteral("No response from destination");
    QTest::newRow("no status") << QString::fromStdString(testpeer::reply(true, "", "{}"))
                               << QStringLiteral("The server did not report the status of the ping.");
    QTest::newRow("refused") << QString::fromStdString(testpeer::reply(false, "Unknown request id: 3"))
                             << QStringLiteral("Unknown request id: 3");
    QTest::newRow("pending for ever") << QString::fromStdString(testpeer::reply(true, "", "{\"status\": \"pending\"}"))
                                      << QStringLiteral("No answer to the ping within 15 seconds.");
    QTest::newRow("markup in the failure")
        << QString::fromStdString(testpeer::reply(true, "<img src=x>gone", "{\"status\": \"error\"}"))
        << QStringLiteral("<img src=x>gone");
}

void ConnectionTestTest::pingStatusPollsAreBoundedAndJudged()
{
    QFETCH(QString, status);
    QFETCH(QString, message);
    testpeer::ScriptedPeer peer;
    // API 20: below the transfer tests' version, and old enough to want sendRateMax.
    // The location's name and the address the server reports hold markup.
    peer.serve(scriptedLocation(20, status.toStdString(), "<u>127.0.0.1</u>"));
    ConnectionTest test;
    test.setLocation(remoteLocation(QStringLiteral("<i>Scripted</i>"), peer.port()));
    Run run;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(runTest(test, run, 60000));
    QCOMPARE(run.results.size(), 6);
    for (int i = 0; i < 4; ++i)
        QVERIFY2(run.results[i].pass, qPrintable(describe(run)));
    const Result* ping = run.of(Stage::Ping);
    QVERIFY(ping && !ping->pass);
    QCOMPARE(ping->message, message);
    // The report is rich text: what the location and the server said stays text there.
    QVERIFY2(run.report.contains(QStringLiteral("Discover local IP via: &lt;i&gt;Scripted&lt;/i&gt; (127.0.0.1):")),
             qPrintable(run.report));
    QVERIFY(run.report.contains(QStringLiteral("<br>&lt;u&gt;127.0.0.1&lt;/u&gt;:9 \u279B 127.0.0.1:")));
    QVERIFY(run.report.contains(message.toHtmlEscaped()));
    for (const QString& markup : {QStringLiteral("<i>"), QStringLiteral("<u>"), QStringLiteral("<img")})
        QVERIFY2(!run.report.contains(markup), qPrintable(markup));
    // Ping failing does not stop Transfer, which this server's version skips.
    const Result* transfer = run.of(Stage::Transfer);
    QVERIFY(transfer && transfer->skipped && transfer->pass);
    QCOMPARE(transfer->message, QStringLiteral("Transfer tests require API 21 or higher. Found API 20."));

    // The polls pause between each other: at most one per pause over the bound.
    const int polls = countRequests(peer, "getRequestStatus", "3");
    QVERIFY(polls >= 1);
    QVERIFY2(polls <= ConnectionTest::kPingPollLimitSeconds * 1000 / ConnectionTest::kPingPollPauseMs + 10,
             qPrintable(QString::number(polls)));
    QVERIFY(clock.elapsed() < 40000);
    // The destination was made with the old servers' rate cap and removed again.
    bool capped = false;
    for (const std::string& request : peer.requests()) {
        if (requestName(request) == "send.createDestination")
            capped = request.find("\"sendRateMax\": 500000") != std::string::npos;
    }
    QVERIFY(capped);
    QCOMPARE(countRequests(peer, "send.deleteDestination", ""), 1);
}

void ConnectionTestTest::destroyingAWaitingTestInterruptsItWithoutTermination()
{
    // A location that never completes a connection.
    {
        UnansweredPort unanswered;
        QVERIFY(unanswered.port() != 0);
        auto test = std::make_unique<ConnectionTest>();
        test->setLocation(remoteLocation(QStringLiteral("Silent"), unanswered.port()));
        test->startTest();
        QTRY_VERIFY(unanswered.connectPending());
        QElapsedTimer clock;
        clock.start();
        test.reset();
        QVERIFY2(clock.elapsed() < 3500, qPrintable(QString::number(clock.elapsed())));
    }
    // A server that stops answering in the middle of a stage.
    std::atomic<bool> release {false};
    testpeer::ScriptedPeer peer;
    const auto script = scriptedLocation(27, std::string());
    peer.serve([&release, script](const std::string& request) {
        if (requestName(request) == "authAsync") {
            for (int waited = 0; waited < 600 && !release; ++waited)
                QThread::msleep(50);
        }
        return script(request);
    });
    // Let go of while it waits: the GUI thread goes on at once, and the test ends on its
    // own with the stage failed by the interruption, then deletes itself.
    auto* test = new ConnectionTest;
    const QPointer<ConnectionTest> alive(test);
    QStringList messages;
    connect(test, &ConnectionTest::resultAvailable, this,
            [&messages](const connection_test::ResultRef& result) { messages << result->message; });
    test->setLocation(remoteLocation(QStringLiteral("Stuck"), peer.port()));
    test->startTest();
    QTRY_VERIFY(countRequests(peer, "authAsync", "") == 1);
    const GuiResponsiveness gui;
    test->interrupt();
    test->retire();
    QTRY_VERIFY(alive.isNull());
    QVERIFY2(gui.responsive(), qPrintable(QString::number(gui.worstLateMs())));
    QVERIFY(!mLog.contains("terminat"));
    // Connectivity and Server info passed; the interrupted login is the last word.
    QCOMPARE(messages.size(), 3);
    release = true;
}

// The download stage with a scripted sending server, which records what it is given
// as the receiving login: the Local server's credential for that transfer, never the
// local user's key.
void ConnectionTestTest::aSendingServerGetsATransferCredentialNeverTheLocalKey()
{
    testpeer::ScriptedPeer peer;
    const auto script = scriptedLocation(27, testpeer::reply(true, "", "{\"status\": \"complete\"}"));
    peer.serve([script](const std::string& request) -> std::vector<std::string> {
        const std::string name = requestName(request);
        // As a receiver (the upload stage) it gives no credential: the upload fails at once.
        if (name == "recv.createCredential")
            return {testpeer::reply(false, "no credentials here")};
        if (name == "send.createManifest")
            return {testpeer::reply(true, "", "{\"manifestId\": \"m1\"}")};
        if (name == "send.createTransfer")
            return {testpeer::reply(true, "", "{\"transferId\": \"t1\"}")};
        if (name == "send.waitForTransfer")
            return {testpeer::reply(true, "", "{\"status\": \"complete\"}")};
        return script(request);
    });
    ConnectionTest test;
    test.setLocation(remoteLocation(QStringLiteral("Scripted"), peer.port()));
    Run run;
    QVERIFY(runTest(test, run, 60000));
    QCOMPARE(run.message(Stage::Transfer), QStringLiteral("upload: fail; download: pass (see log for details)"));
    QVERIFY2(run.report.contains(QStringLiteral("no credentials here")), qPrintable(run.report));

    std::vector<std::string> created;
    for (const std::string& request : peer.requests()) {
        if (requestName(request) == "send.createTransfer")
            created.push_back(request);
    }
    QCOMPARE(created.size(), std::size_t(1));
    const std::string key = mLocal->loginCredentials().password();
    QCOMPARE(key.size(), std::size_t(32));
    QVERIFY2(created.front().find(key) == std::string::npos, created.front().c_str());
    QVERIFY2(created.front().find("\"userName\": \"rc-") != std::string::npos, created.front().c_str());
}

QTEST_MAIN(ConnectionTestTest)
#include "connectiontest_qtest.moc"
