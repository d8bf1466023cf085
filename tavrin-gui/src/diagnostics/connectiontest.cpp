/*
 * Diagnoses the connection to one location on a thread of its own, writing an HTML log to mReport
 * and publishing a Result for the stages it concludes. startTest first copies what the run needs
 * from the GUI side, then the thread works through connection, server info, login, route
 * discovery, ping and transfer. The first four are gates: a failure ends the run. Later stages
 * build on earlier ones through the open connections mApi and mLocalApi, the server's details in
 * mServerSummary and the discovered route. interrupt breaks both connections, and the run checks
 * for a stop between stages and in the ping loop.
 */
#include "connectiontest.h"

#include "api/localserver.h"
#include "core/globaltexts.h"
#include "core/localserversettings.h"
#include "core/mailsettings.h"
#include "core/servertext.h"
#include "core/tavrinurl.h"
#include "core/version.h"
#include "debug.h"
#include "jsonnode.h"
#include "locations/locationmodel.h"
#include "platform.h"
#include "routediscovery.h"
#include "transfertestobjects.h"

#include <QSettings>
#include <QStorageInfo>
#include <QSysInfo>
#include <QTextDocument>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

using connection_test::Result;
using connection_test::Stage;
using zv::tavrin::API;

namespace {

constexpr int kTestSenderPort = -1;
// Has static storage, so sendRateMax can hand out its address.
constexpr double kTestLegacySendRateMax = 500000.0;
// The test transfers neither read nor write files.
constexpr int kNoFileAccess = 0;
constexpr std::uint16_t kFileFlags = 4;
// Compared with the status of the ping and of the transfer alike; any other final status of a
// transfer counts as failed.
const std::string kComplete = "complete";
const std::string kTestErrorStatus = "error";

QString html(const QString& text)
{
    return text.toHtmlEscaped();
}

// A server's text, cut to its bound, as HTML.
QString html(const std::string& text)
{
    // Cut first, escape second: the other way round the cut could fall inside an entity such as
    // &amp; and leave broken markup.
    return serverText(text).toHtmlEscaped();
}

QString yesNo(bool value)
{
    return value ? QStringLiteral("yes") : QStringLiteral("no");
}

// Several failing branches set just a message and leave pass alone, so they rely on a new Result
// starting out as not passed.
Result resultOf(Stage stage)
{
    Result result;
    result.stage = static_cast<int>(stage);
    return result;
}

} // namespace

ConnectionTest::ConnectionTest()
    : RetirableThread(nullptr)
{
}

ConnectionTest::~ConnectionTest()
{
    // Owners retire a running test; one destroyed in place waits for the interrupted run.
    if (!hasEnded()) {
        // The wait belongs in this destructor: the run uses mApi, mLocalApi and mReport, which are
        // destroyed as soon as this body has ended.
        interrupt();
        wait();
    }
}

void ConnectionTest::interrupt()
{
    // The flag goes up before the connections are broken, so a run thrown out of a call by the
    // interruption finds it already set.
    requestInterruption();
    // A connection that is not open gives up its next connect, so the run cannot slip
    // past by connecting afterwards.
    mApi.interrupt();
    mLocalApi.interrupt();
}

// Call it while no test is running, since the test thread reads mLocation without a lock. Clearing
// mSharedLink lets the transfer stage run again after a shared link was tested.
void ConnectionTest::setLocation(const Location& location)
{
    mLocation = location;
    mSharedLink = false;
}

// Takes a tavrin download link with a valid token and turns it into a location to test. The
// location is built on the side and moved in at the end, so a refused link returns false and
// leaves the previous location and mSharedLink as they were.
bool ConnectionTest::setSharedLink(const QString& link, const QString& passphrase)
{
    const TavrinUrl url(link, QUrl::TolerantMode);
    if (!url.isValid() || url.scheme() != QLatin1String("tavrin") || url.kind() != TavrinUrl::Download ||
        !url.hasValidToken())
        return false;
    Location location;
    location.mName = QStringLiteral("Shared link");
    location.mAddress = url.host();
    // A link without a port yields 0 here and gets TavrinUrl::defaultPort; one that ends its host
    // with :9000 keeps 9000.
    const int port = url.port(0);
    location.apiControlPort = port > 0 ? static_cast<Location::port_number>(port) : TavrinUrl::defaultPort;
    // The token takes the place of the user name, which is where testAuthorization and
    // reportedUser look for it.
    location.mLogin = LoginCredentials(LoginCredentials::Token, url.token().toStdString(), std::string(),
                                       passphrase.isEmpty() ? PrivateString() : PrivateString::fromQString(passphrase));
    mLocation = std::move(location);
    mSharedLink = true;
    return true;
}

void ConnectionTest::startTest()
{
    // A previous run may still be on its way out after its `finished`.
    wait();
    // The location list and the local server are read here, on the caller's thread, and the test
    // thread works on the copies. Where one of them does not exist, the defaults of LocalSide
    // remain.
    mLocal = LocalSide();
    if (const LocationModel* locations = LocationModel::instanceOrNull()) {
        if (const Location* listed = locations->find(Location::localId()))
            mLocal.listed = *listed;
    }
    // Kept apart from the listed entry: connectLocal logs in with this one, while
    // writeLocalOverview reports the settings of the listed one.
    mLocal.server = Location::local();
    if (const LocalServer* server = LocalServer::instanceOrNull()) {
        mLocal.apiVersion = server->apiVersion();
        mLocal.apiControlPort = server->apiControlPort();
    }
    // The letter generator serves one thread; the GUI thread draws for the test.
    for (std::string& name : mTestNames)
        name = "/" + zv::randomLetters();
    // Comes last because the new thread reads mLocal and mTestNames at once, without a lock.
    start(QThread::InheritPriority);
}

// The outermost net for exceptions, for example from the overview sections, which no stage guards.
// One that escaped run would terminate the program.
void ConnectionTest::run()
{
    mReport.clear();
    try {
        runStages();
    } catch (const std::exception& error) {
        mReport += QStringLiteral("failed: '%1'").arg(html(std::string(error.what())));
    }
}

// Runs the stages in the order they depend on each other, asking for a stop before each connection
// stage. The results of ping and transfer are not looked at, so a failed ping does not keep the
// transfer from being tried.
void ConnectionTest::runStages()
{
    writeSystemOverview();
    if (stopping() || !testConnection())
        return;
    if (stopping() || !guarded(Stage::ServerInfo, [this] { return testServerInfo(); }))
        return;
    if (stopping() || !guarded(Stage::Credentials, [this] { return testAuthorization(); }))
        return;
    // Filled in by the discovery stage and then read by both ping and transfer, so it has to
    // outlive that stage.
    DiscoveryResult route;
    if (stopping() || !guarded(Stage::Discovery, [this, &route] { return testAddressDiscovery(route); }))
        return;
    if (!stopping())
        testPing(route);
    if (!stopping())
        testTransfer(route);
}

// Runs a stage body and turns an exception into a failed result for that stage. The body's own
// Result is lost when it throws, so a new one is made; without it the stage would end with no
// answer for the listener.
bool ConnectionTest::guarded(Stage stage, const std::function<bool()>& body)
{
    try {
        return body();
    } catch (const std::exception& error) {
        // Cut once here. As a QString, the text then goes to the html overload that just escapes.
        const QString text = serverText(error.what());
        mReport += QStringLiteral("failed: '%1'").arg(html(text));
        Result result = resultOf(stage);
        result.message = text;
        publish(result);
        return false;
    }
}

// Sends a copy behind a shared pointer, so a queued receiver can read it after the stage has
// returned and later changes to the caller's result do not show in it.
void ConnectionTest::publish(const Result& result)
{
    emit resultAvailable(std::make_shared<Result>(result));
}

// Ends a stage with the server's own message. It returns false in every case, so a caller can
// leave with it in a single return statement. The message stays plain text in the result and is
// escaped for the report.
bool ConnectionTest::failWithResponse(Result& result, const ApiResponse& response)
{
    result.pass = false;
    result.message = serverText(response.message);
    mReport += html(result.message);
    publish(result);
    return false;
}

// Gives servers below kSendRateMaxApiVersion a fixed rate and newer ones a null pointer, meaning
// no value is passed. It depends on mServerSummary, so it is meaningful once the server info stage
// has run.
const double* ConnectionTest::sendRateMax() const
{
    return mServerSummary.apiVersion < kSendRateMaxApiVersion ? &kTestLegacySendRateMax : nullptr;
}

// The returned text is already escaped for the report; callers insert it as it is, and escaping it
// again would show entities to the reader.
QString ConnectionTest::reportedUser(const LoginCredentials& login) const
{
    // A link's token alone is enough to download its files: never in the report.
    if (login.mType == LoginCredentials::Token)
        return QStringLiteral("***");
    return html(login.mUserName);
}

// System overview ----------------------------------------------------------------

void ConnectionTest::writeSystemOverview()
{
    std::string overview;
    zv::systemOverview(overview);
    mReport += QStringLiteral("<h3>System Overview</h3>");
    // The conversion escapes the text and keeps its line breaks and column spacing, so it needs no
    // html call. Trimming avoids blank lines at both ends.
    mReport += Qt::convertFromPlainText(QString::fromStdString(overview).trimmed(), Qt::WhiteSpacePre);
    writeClientOverview();
    writeEmbeddedServerOverview();
    writeLocalOverview();
    writeLocationOverview();
}

void ConnectionTest::writeClientOverview()
{
    mReport += QStringLiteral("<h3>Client App</h3>");
    mReport += QStringLiteral("system: %1 %2")
                   .arg(html(QSysInfo::prettyProductName()), html(QSysInfo::currentCpuArchitecture()));
    mReport += QStringLiteral("<br>version: %1").arg(versionString());
    mReport += QStringLiteral("<br>build date: %1, revision: %2").arg(buildTimeText()).arg(kClientRevision);
    mReport += QStringLiteral("<br>arch: %1").arg(buildConfigurationName());

    // A settings object of the thread's own.
    const QSettings settings;
    LocalServerSettings server;
    server.load(settings);
    // Any type other than NatDisabled counts as enabled.
    mReport += QStringLiteral("<br>NAT traversal enabled: %1")
                   .arg(yesNo(server.natTraversalType != LocalServerSettings::NatDisabled));
    MailSettings mail;
    mail.load(settings);
    mReport += QStringLiteral("<br>mail configured: %1").arg(yesNo(mail.isConfigured()));
}

void ConnectionTest::writeEmbeddedServerOverview()
{
    mReport += QStringLiteral("<h3>Embedded Server</h3>");
    // Both values come from the copy made in startTest. Without a local server instance the
    // defaults of LocalSide are shown.
    mReport += QStringLiteral("API version: %1").arg(mLocal.apiVersion);
    mReport += QStringLiteral("<br>API port: %1").arg(mLocal.apiControlPort);
}

void ConnectionTest::writeLocalOverview()
{
    const Location& local = mLocal.listed;
    constexpr int kLongUnits = 1;
    mReport += QStringLiteral("<h3>Local</h3>");
    mReport += QStringLiteral("manage bandwidth automatically: %1").arg(yesNo(local.autoBandwidth));
    mReport += QStringLiteral("<br>incoming bandwidth: %1")
                   .arg(html(zv::tavrin::formatSendRate(local.incomingBandwidth, kLongUnits)));
    mReport += QStringLiteral("<br>outgoing bandwidth: %1")
                   .arg(html(zv::tavrin::formatSendRate(local.outgoingBandwidth, kLongUnits)));
    mReport += QStringLiteral("<br>notification recipients: %1").arg(local.recipients.size());
    const QString root = QString::fromStdString(local.mNavigation.string());
    mReport += QStringLiteral("<br>navigation root: %1").arg(html(root));
    const QStorageInfo volume(root);
    // An invalid volume, such as a root that does not exist, is reported as 0 free. The lower
    // bound matters as well: a size of -1 cast to an unsigned 64-bit number would read as
    // 18446744073709551615 bytes.
    const qint64 freeBytes = volume.isValid() ? volume.bytesFree() : 0;
    mReport += QStringLiteral("<br>free space: %1")
                   .arg(formatByteSize(static_cast<std::uint64_t>(qMax<qint64>(freeBytes, 0)), 3));
}

void ConnectionTest::writeLocationOverview()
{
    mReport += QStringLiteral("<h3>Location</h3>");
    mReport += QStringLiteral("name: %1").arg(html(mLocation.mName));
    mReport += QStringLiteral("<br>address: %1").arg(html(mLocation.mAddress));
    mReport += QStringLiteral("<br>API port: %1").arg(mLocation.apiControlPort);
    mReport += QStringLiteral("<br>user name: %1").arg(reportedUser(mLocation.mLogin));
    // The report says whether a password is set and never shows its text.
    mReport += QStringLiteral("<br>has password: %1").arg(yesNo(!mLocation.mLogin.mPassword.empty()));
    mReport += QStringLiteral("<br>notification recipients: %1").arg(mLocation.recipients.size());
}

// Connectivity -------------------------------------------------------------------

bool ConnectionTest::testConnection()
{
    // Needs no guarded wrapper, because its own catch turns a failed connect into this stage's
    // result.
    Result result = resultOf(Stage::Connectivity);
    mReport += QStringLiteral("<h3>Network Connection</h3>");
    mReport += QStringLiteral("Establish connection to %1...").arg(html(mLocation.mAddress));
    try {
        // Failure is reported by an exception, so reaching the next line means success. The
        // connection stays open in mApi for the stages that follow.
        mApi.connect(mLocation.mAddress.toStdString(), mLocation.apiControlPort, kKeepAliveSeconds);
        mReport += QStringLiteral("success!");
        result.pass = true;
        // The three values go in with one call, so a location name that contains %2 is not filled
        // in again. That form of arg takes strings, hence the conversion of the port.
        result.message = QStringLiteral("Connected to %1 (%2:%3).")
                             .arg(mLocation.mName, mLocation.mAddress, QString::number(mLocation.apiControlPort));
    } catch (const std::exception& error) {
        result.message = serverText(error.what());
        mReport += html(result.message) + QStringLiteral("<br>");
    }
    publish(result);
    return result.pass;
}

// Server info --------------------------------------------------------------------

bool ConnectionTest::testServerInfo()
{
    Result result = resultOf(Stage::ServerInfo);
    mReport += QStringLiteral("<h3>Server Info</h3>");
    ApiResponse response;
    if (!mApi.getServerInfo(&response)) {
        result.message = serverText(response.message);
        mReport += QStringLiteral("Could not get server info. Message: %1").arg(html(result.message));
        publish(result);
        return false;
    }
    readServerInfo(response);
    writeServerInfo();
    // A server at exactly kRequiredApiVersion passes. The details were written to the report
    // before this check, so they are there for a refused server too.
    if (mServerSummary.apiVersion < kRequiredApiVersion) {
        result.message = QStringLiteral("This client is not compatible with the server's API version. Client "
                                        "requires version %1 or higher. Server reports version %2.")
                             .arg(kRequiredApiVersion)
                             .arg(mServerSummary.apiVersion);
        // writeServerInfo ends without a line break, so this line brings its own.
        mReport += QStringLiteral("<br>%1").arg(html(result.message));
    } else {
        result.pass = true;
        result.message = QStringLiteral("Client app is compatible with this server. Server API version: %1. "
                                        "Client requires %2 or higher.")
                             .arg(mServerSummary.apiVersion)
                             .arg(kRequiredApiVersion);
    }
    publish(result);
    return result.pass;
}

// Fills a fresh summary and replaces the old one as a whole, so a second run against another
// server keeps no value from the first.
void ConnectionTest::readServerInfo(const ApiResponse& response)
{
    connection_test::ServerSummary summary;
    const zv::JsonNode& info = response.result;
    info.get("apiVersion", summary.apiVersion);
    info.get("apiControlPort", summary.apiControlPort);
    info.get("serverId", summary.serverId);
    info.get("serverName", summary.serverName);
    info.get("multiplexAvailable", summary.multiplexAvailable);
    info.get("sharedTokensAvailable", summary.sharedTokensAvailable);
    // The receiver part is optional: without it the receiver fields keep their defaults, including
    // the port that the upload test later sends to.
    if (const zv::JsonNode* receiver = info.find("receiver")) {
        receiver->get("authRequired", summary.receiverAuthRequired);
        receiver->get("encryptionEnabled", summary.receiverEncryptionEnabled);
        receiver->get("receiverPort", summary.receiverPort);
        receiver->get("socketSendBufferSize", summary.socketSendBufferSize);
        receiver->get("socketRecvBufferSize", summary.socketRecvBufferSize);
    }
    mServerSummary = summary;
}

void ConnectionTest::writeServerInfo()
{
    const connection_test::ServerSummary& s = mServerSummary;
    mReport +=
        QStringLiteral("api version: %1 (client requires at least %2)").arg(s.apiVersion).arg(kRequiredApiVersion);
    mReport += QStringLiteral("<br>api control port: %1").arg(s.apiControlPort);
    mReport += QStringLiteral("<br>receiver port: %1").arg(s.receiverPort);
    mReport += QStringLiteral("<br>receiver encryption enabled: %1").arg(yesNo(s.receiverEncryptionEnabled));
    mReport += QStringLiteral("<br>receiver auth required: %1").arg(yesNo(s.receiverAuthRequired));
    mReport += QStringLiteral("<br>server id: %1").arg(html(s.serverId));
    mReport += QStringLiteral("<br>server name: %1").arg(html(s.serverName));
    mReport += QStringLiteral("<br>multiplex available: %1").arg(yesNo(s.multiplexAvailable));
    mReport += QStringLiteral("<br>shared tokens available: %1").arg(yesNo(s.sharedTokensAvailable));
    // The L in the placeholder groups digits by the default locale, so 65536 appears as 65,536 in
    // an English one.
    mReport += QStringLiteral("<br>socket buffer sizes: send=%L1 bytes; recv=%L2 bytes")
                   .arg(static_cast<qulonglong>(s.socketSendBufferSize))
                   .arg(static_cast<qulonglong>(s.socketRecvBufferSize));
}

// Credentials --------------------------------------------------------------------

bool ConnectionTest::testAuthorization()
{
    Result result = resultOf(Stage::Credentials);
    const LoginCredentials& login = mLocation.mLogin;
    const bool token = login.mType == LoginCredentials::Token;
    const std::string user = login.mUserName;
    // A changeable copy, because wipe overwrites it on every way out. The wiper is declared after
    // the string and so is destroyed first, while the string still exists.
    std::string password = login.password();
    const zv::WipeOnExit wipe(password);

    mReport += QStringLiteral("<h3>Authorization</h3>");
    std::uint64_t requestId = 0;
    ApiResponse response;
    bool authorized = false;
    if (token) {
        mReport += QStringLiteral("Authorizing token '%1'...").arg(reportedUser(login));
        // A token login passes the token as the third argument and no user. An absent passphrase
        // is passed as null and not as an empty password.
        authorized =
            mApi.authAsync(nullptr, password.empty() ? nullptr : &password, &user, nullptr, &requestId, &response);
    } else {
        mReport += QStringLiteral("Authorizing user '%1'...").arg(reportedUser(login));
        authorized = mApi.authAsync(&user, &password, nullptr, nullptr, &requestId, &response);
    }
    // Having the request accepted is not yet a login; the verdict comes from getRequestResult. If
    // the request was refused, the second call is skipped and response still holds the reason.
    authorized = authorized && mApi.getRequestResult(requestId, &response);
    if (!authorized) {
        result.message = serverText(response.message);
        mReport += QStringLiteral("failed: %1").arg(html(result.message));
        publish(result);
        return false;
    }
    result.pass = true;
    result.message = token ? QStringLiteral("Successful login with token %1.").arg(QString::fromStdString(user))
                           : QStringLiteral("Successful login with user '%1'.").arg(QString::fromStdString(user));
    mReport += QStringLiteral("success!");

    if (!token) {
        // This part adds a line to the report and cannot change the verdict: the return value is
        // ignored, and the server info is asked for again now that a user is logged in. A missing
        // user entry reads as no; a failed query leaves the line out.
        mApi.superuser();
        ApiResponse info;
        if (mApi.getServerInfo(&info)) {
            bool superuser = false;
            if (const zv::JsonNode* userInfo = info.result.find("user"))
                userInfo->get("superuser", superuser);
            mReport += QStringLiteral("<br>superuser: %1").arg(yesNo(superuser));
        }
    }
    publish(result);
    return true;
}

// Discovery ----------------------------------------------------------------------

bool ConnectionTest::connectLocal(QString& error)
{
    // Logs in to the local server and leaves mLocalApi connected, which discovery, ping and
    // transfer then use.
    const Location& local = mLocal.server;
    const std::string user = local.mLogin.mUserName;
    std::string password = local.mLogin.password();
    const zv::WipeOnExit wipe(password);
    try {
        mLocalApi.connect(local.mAddress.toStdString(), local.apiControlPort, kKeepAliveSeconds);
        ApiResponse response;
        if (mLocalApi.auth(user, password, &response))
            return true;
        // A refused login falls through to the shared ending below, where it gets the same
        // introduction as a failed connect.
        error = serverText(response.message);
    } catch (const std::exception& failure) {
        error = QString::fromUtf8(failure.what());
    }
    error = QStringLiteral("Could not connect to the Local server: %1").arg(error);
    return false;
}

// Finds the address and port under which the location's server can reach the local one. If the
// local login fails, route stays untouched, and the false return keeps runStages from using it.
bool ConnectionTest::testAddressDiscovery(DiscoveryResult& route)
{
    Result result = resultOf(Stage::Discovery);
    mReport += QStringLiteral("<h3>Address Discovery</h3>");
    QString error;
    if (!connectLocal(error)) {
        result.message = error;
        mReport += html(error);
        publish(result);
        return false;
    }
    const QString label =
        QStringLiteral("Discover local IP via: %1 (%2):").arg(html(mLocation.mName), html(mLocation.mAddress));
    // Writes its own account into mReport, so the message goes to the result without being added
    // to the report here. The label is inserted as HTML, hence the escaped names in it.
    route = reportRouteDiscovery(mApi, mLocation.mAddress.toStdString(), mLocalApi, mReport, label);
    result.pass = route.success;
    result.message = route.message;
    publish(result);
    return result.pass;
}

// Ping ---------------------------------------------------------------------------

bool ConnectionTest::testPing(const DiscoveryResult& route)
{
    // The ping runs from the location's server to the discovered route: mApi creates a destination
    // there, the local server sends a packet to open the way, and then the ping is scheduled and
    // polled.
    Result result = resultOf(Stage::Ping);
    mReport += QStringLiteral("<h3>Ping</h3>");
    mReport += QStringLiteral("ping %1:%2...").arg(html(route.address), QString::number(route.port));
    // Tied to mApi because the location's server creates the destination; its id is stored here as
    // soon as the response has been read.
    TransferTestObjects objects(mApi);
    try {
        ApiResponse response;
        const std::uint16_t port = route.port;
        const int senderPort = kTestSenderPort;
        const bool exclusive = true;
        if (!mApi.createDestination(route.address, sendRateMax(), &port, nullptr, nullptr, &senderPort, &exclusive,
                                    &response))
            return failWithResponse(result, response);
        response.result.getRequired("destinationId", objects.destinationId);
        std::uint16_t destinationPort = 0;
        // The port in the answer is the one the discover packet must be aimed at. A response
        // without it throws and ends in the catch below.
        response.result.getRequired("senderPort", destinationPort);

        // Opens the way back from the Local server to the new destination's port.
        if (!route.sendDiscoverPacket(mLocation.mAddress.toStdString(), destinationPort, mLocalApi)) {
            result.message = tr("Unable to discover external network route.");
            publish(result);
            return false;
        }

        std::uint64_t requestId = 0;
        if (!mApi.schedulePingAsync(objects.destinationId, kPingCount, &requestId, &response))
            return failWithResponse(result, response);
        return pollPing(requestId, result);
    } catch (const std::exception& error) {
        result.pass = false;
        result.message = serverText(error.what());
        mReport += html(result.message) + QStringLiteral("<br>");
        publish(result);
        return false;
    }
}

// Asks for the status until it is complete, is an error or the time is up; any other status means
// waiting on. Each of these endings publishes the result, but a requested stop returns without
// one.
bool ConnectionTest::pollPing(std::uint64_t requestId, Result& result)
{
    // The steady clock is not moved by changes to the system time, which could otherwise cut the
    // wait short or stretch it.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(kPingPollLimitSeconds);
    for (;;) {
        if (stopping())
            return false;
        ApiResponse response;
        if (!mApi.getRequestStatus(requestId, &response))
            return failWithResponse(result, response);
        std::string status;
        // An answer without a status ends the test at once, since polling on would only run into
        // the time limit with a less useful message.
        if (!response.result.get("status", status)) {
            result.message = QStringLiteral("The server did not report the status of the ping.");
            mReport += html(result.message);
            publish(result);
            return false;
        }
        if (status == kComplete) {
            result.pass = true;
            result.message = QStringLiteral("Received response from remote server.");
            mReport += tr("success!") + QStringLiteral("<br>");
            publish(result);
            return true;
        }
        if (status == kTestErrorStatus)
            return failWithResponse(result, response);
        // Checked after the status, so at least one query is made and an answer found right at the
        // limit still counts.
        if (std::chrono::steady_clock::now() >= giveUp) {
            result.message = QStringLiteral("No answer to the ping within %1 seconds.").arg(kPingPollLimitSeconds);
            mReport += html(result.message);
            publish(result);
            return false;
        }
        QThread::msleep(kPingPollPauseMs);
    }
}

// Transfer -----------------------------------------------------------------------

bool ConnectionTest::testTransfer(const DiscoveryResult& route)
{
    Result result = resultOf(Stage::Transfer);
    // A skipped test is published as passed with skipped set, so it does not look like a fault of
    // the connection. This comes before the headings, so the report gets no empty transfer
    // section.
    if (mSharedLink || mServerSummary.apiVersion < kTransferApiVersion) {
        result.pass = true;
        result.skipped = true;
        result.message = mSharedLink ? QStringLiteral("Cannot run this test for a shared link.")
                                     : QStringLiteral("Transfer tests require API %1 or higher. Found API %2.")
                                           .arg(kTransferApiVersion)
                                           .arg(mServerSummary.apiVersion);
        publish(result);
        return false;
    }

    mReport += QStringLiteral("<h3>Upload</h3>");
    // Upload: the local server sends to the receiver port the location reported. No prober is
    // given, so no discover packet is sent in this direction.
    const bool uploaded = runTestTransfer(mLocalApi, mLocation.mAddress.toStdString(), mServerSummary.receiverPort,
                                          mApi, nullptr, route, mTestNames[0], mTestNames[1]);
    if (stopping())
        return false;
    mReport += QStringLiteral("<h3>Download</h3>");
    // Download: the roles are swapped, and the location's server sends to the discovered route.
    // The local server is both the receiver and the prober that opens the way for it.
    const bool downloaded =
        runTestTransfer(mApi, route.address, route.port, mLocalApi, &mLocalApi, route, mTestNames[2], mTestNames[3]);

    const auto word = [](bool pass) { return pass ? QStringLiteral("pass") : QStringLiteral("fail"); };
    // The download is tried even after a failed upload, so one result covers both, such as
    // "upload: pass; download: fail (see log for details)".
    result.pass = uploaded && downloaded;
    result.message = QStringLiteral("upload: %1; download: %2").arg(word(uploaded), word(downloaded));
    if (!result.pass)
        result.message += QStringLiteral(" (see log for details)");
    publish(result);
    return result.pass;
}

// Carries out one transfer on the sender: destination, manifest, a login from the receiver, then
// the transfer itself, each step needing the id from those before. A failed step is logged and
// returns false; true means the server reported the transfer as complete.
bool ConnectionTest::runTestTransfer(API& sender, const std::string& address, std::uint16_t port, API& receiver,
                                     API* prober, const DiscoveryResult& route,
                                     const std::string& target, const std::string& source)
{
    // Tied to the sender, because destination, manifest and transfer are all created there.
    TransferTestObjects objects(sender);
    try {
        ApiResponse response;
        const int senderPort = kTestSenderPort;
        const bool exclusive = true;
        if (!sender.createDestination(address, sendRateMax(), &port, nullptr, nullptr, &senderPort, &exclusive,
                                      &response)) {
            mReport += html(response.message);
            return false;
        }
        response.result.getRequired("destinationId", objects.destinationId);
        mReport += QStringLiteral("destinationId: %1<br>").arg(html(objects.destinationId));

        if (prober) {
            std::uint16_t destinationPort = 0;
            response.result.getRequired("senderPort", destinationPort);
            if (!route.sendDiscoverPacket(mLocation.mAddress.toStdString(), destinationPort, *prober)) {
                // Published on its own to name the cause; testTransfer still publishes its summary
                // for the same stage afterwards.
                Result result = resultOf(Stage::Transfer);
                result.message = tr("Unable to discover external network route.");
                publish(result);
                return false;
            }
        }

        // One made-up file: neither read on the sender nor written on the receiver.
        zv::tavrin::ManifestMappings mappings;
        mappings[target] = ManifestMapping {source, kFileFlags, kTestFileSize, 0};
        if (!sender.createManifest(mappings, nullptr, &response)) {
            mReport += html(response.message);
            return false;
        }
        response.result.getRequired("manifestId", objects.manifestId);
        mReport += QStringLiteral("manifestId: %1<br>").arg(html(objects.manifestId));
        // The transfer refers to the manifest by its id, so the manifest has to be finished before
        // createTransfer.
        if (!sender.waitForManifest(objects.manifestId, &response)) {
            mReport += html(response.message);
            return false;
        }

        const int flags = kNoFileAccess;
        const unsigned noCheckpoints = 0;
        // The receiving server's login for this transfer alone, bound to no folder:
        // it writes nothing.
        zv::tavrin::ReceiveCredential credential;
        // Made on the receiver and passed to the sender, which presents it when it connects there.
        if (!receiver.createNoWriteReceiveCredential(credential, &response)) {
            mReport += html(response.message);
            return false;
        }
        // createTransfer takes a plain string, so the password exists in clear for a while; wipe
        // clears it on return and on an exception.
        std::string password = PrivateString::toStdString(credential.password);
        const zv::WipeOnExit wipe(password);
        if (!sender.createTransfer(objects.destinationId, objects.manifestId, nullptr, &flags, &noCheckpoints,
                                   &credential.userName, &password, &response)) {
            mReport += html(response.message);
            return false;
        }
        response.result.getRequired("transferId", objects.transferId);
        mReport += QStringLiteral("transferId: %1<br>").arg(html(objects.transferId));
        // Kept in a variable and not tested at once, so that the login is revoked whether the wait
        // succeeded or failed.
        const bool ended = sender.waitForTransfer(objects.transferId, &response);
        // The test's transfer has ended either way: its login is of no further use.
        ApiResponse revoked;
        // Answers into its own response object: the other one still holds the outcome of the
        // transfer, which is read below.
        receiver.revokeReceiveCredential(credential.userName, &revoked);
        if (!ended) {
            mReport += html(response.message);
            return false;
        }

        std::string status;
        std::string errorMessage;
        // A successful wait says that the transfer ended, not that it worked, so the status
        // decides. Without a status the comparison fails and the transfer is logged as failed.
        response.result.get("status", status);
        response.result.get("errorMessage", errorMessage);
        if (status == kComplete) {
            objects.removeAll();
            mReport += QStringLiteral("Transfer finished.");
            return true;
        }
        mReport += QStringLiteral("Transfer failed. Status: %1; %2").arg(html(status), html(errorMessage));
    } catch (const std::exception& error) {
        // Caught here and not left to the caller, so an upload that throws still lets the download
        // run and the stage publish its summary.
        mReport += QStringLiteral("failed: '%1'").arg(html(std::string(error.what())));
    }
    return false;
}
