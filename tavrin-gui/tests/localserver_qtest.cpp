// The Local server session against the real Local server program: what it learns at
// start, and what happens when the server dies.

#include "api/localserver.h"
#include "apierror.h"
#include "apisecuritycontext.h"
#include "app/startup.h"
#include "core/location.h"
#include "debug.h"
#include "jsonreader.h"
#include "kit/messagedialog.h"
#include "logcapture.h"
#include "platform.h"
#include "testpeer.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// TAVRIN_BUILD_DIR must be set, because a null result from getenv cannot be turned into a path.
// initTestCase verifies this before a test calls the function.
boost::filesystem::path binFolder()
{
    return boost::filesystem::path(std::getenv("TAVRIN_BUILD_DIR")) / "bin";
}

// One request as the peer received it.
struct Request
{
    std::string name;
    std::string text;
};

// Plays the Local server where the real one cannot show what a test needs: answers
// every request with success and the "return" its table holds for the request's
// name, and records what it received.
class FakeLocalServer final
{
public:
    // The handler captures this, so the object must stay at its address while the peer serves. A
    // request whose name is not in the table still gets a success reply, with an empty "return",
    // so a test only lists the answers it cares about.
    explicit FakeLocalServer(std::map<std::string, std::string> returns)
        : mReturns(std::move(returns))
    {
        mPeer.serve([this](const std::string& request) {
            const auto it = mReturns.find(requestName(request));
            return std::vector<std::string>{testpeer::reply(true, "", it == mReturns.end() ? "" : it->second)};
        });
    }

    // The client end of a connection to the peer, as start-up hands it to the session.
    zv::NetSocket connect() const
    {
        zv::NetSocket socket = zv::NetSocket::createTcp();
        socket.connect(zv::NetAddress::fromIPv4(INADDR_LOOPBACK, mPeer.port()));
        return socket;
    }

    // The parameters of every request of that name, in order.
    std::vector<std::unique_ptr<zv::JsonReader>> parameters(const std::string& name)
    {
        // Each reader is held by pointer, so its address stays the same while the vector grows.
        // Keep the returned vector alive for as long as nodes taken from its readers are in use.
        std::vector<std::unique_ptr<zv::JsonReader>> found;
        for (const std::string& request : mPeer.requests()) {
            if (requestName(request) != name)
                continue;
            found.push_back(std::make_unique<zv::JsonReader>());
            found.back()->parse(request);
        }
        return found;
    }

    // Gives an empty name when the text does not parse, has no root or has no "request" member.
    // Both the reply table and parameters() select by this result, so they agree on what a request
    // is called.
    static std::string requestName(const std::string& request)
    {
        zv::JsonReader reader;
        std::string name;
        if (reader.parse(request) && reader.root())
            reader.root()->get("request", name);
        return name;
    }

private:
    // Declared before mPeer, so it is destroyed after it: the peer's handler reads this table.
    std::map<std::string, std::string> mReturns;
    testpeer::ScriptedPeer mPeer;
};

// The request must have parsed and must hold "parameters", since both pointers are dereferenced
// directly. The reference points into the reader, which has to outlive it.
const zv::JsonNode& parametersOf(const zv::JsonReader& request)
{
    return *request.root()->find("parameters");
}

} // namespace

// Tests that need genuine behaviour launch the server program; those that need chosen replies or a
// record of requests use FakeLocalServer. Qt Test runs the slots in declaration order between
// initTestCase and cleanupTestCase, and a slot ending in _data supplies the rows for the slot it
// is named after.
class LocalServerTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        logCapture();
        QVERIFY(std::getenv("TAVRIN_BUILD_DIR"));
        // Networking and TLS, once for the process (the fake peer shares them).
        testpeer::initOnce();
    }

    // Runs after the last test, when the sessions that used the security context have been
    // destroyed.
    void cleanupTestCase() { zv::tavrin::ApiSecurityContext::cleanup(); }

    // Follows one session through its whole life with the real server: launch, hand-over of the
    // connection, the values read at start, a bandwidth request, then an orderly shutdown.
    void learnsIdentityLoginAndLicences()
    {
        zv::Process server;
        zv::NetSocket connection;
        QVERIFY(launchEmbeddedServer(server, binFolder(), connection, 0, false, false, "", false));
        auto local = std::make_unique<LocalServer>(connection);
        QVERIFY(!connection.isValid());  // taken over
        QVERIFY(local->api()->connected());
        QVERIFY(!local->serverId().empty());
        QCOMPARE(local->apiVersion(), 27u);
        QVERIFY(local->apiControlPort() != 0);
        QVERIFY(local->socketRecvBufferSize() > 0);
        const LoginCredentials login = local->loginCredentials();
        // The login comes from the server, yet it has to name the account this test runs under.
        QCOMPARE(login.user(), zv::currentUserName());
        QVERIFY(login.isComplete());
        QVERIFY(!local->licenses().empty());
        for (const auto& [name, text] : local->licenses()) {
            QVERIFY(!name.empty());
            QVERIFY(!text.empty());
        }
        // A fractional and a negative rate go out together. The connection check that follows
        // shows that the session survives sending them.
        local->setBandwidthLimits(1000.1, -1.0);
        QVERIFY(local->api()->connected());

        // Destruction tells the server to terminate; it ends by itself.
        local.reset();
        // The wait is bounded, so a server that ignored the request would show up in the isRunning
        // check. Exit code 0 then tells a normal end from a crash.
        server.wait(30000);
        QVERIFY(!server.isRunning());
        QCOMPARE(server.exitCode(), 0);
    }

    // What the session learns at start, from server information and licences the
    // real Local server never sends.
    void startSequenceReadsWhatTheServerReports_data()
    {
        QTest::addColumn<QString>("serverInfo");
        QTest::addColumn<QString>("licenses");
        QTest::addColumn<QString>("user");  // empty: no login
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("licenceCount");
        QTest::addColumn<QString>("logLine");  // empty: nothing logged
        const QString licences = QStringLiteral("{\"licenses\": {\"A\": \"a text\", \"B\": \"b text\"}}");
        // The user argument is pasted in as raw JSON, so a row can pass a whole object. Both
        // placeholders are filled by one arg call, which keeps a percent sign in the first value
        // from being taken for a marker.
        const auto info = [](const char* port, const char* user) {
            return QStringLiteral("{\"serverId\": \"s1\", \"apiControlPort\": %1, \"apiVersion\": 27, \"user\": %2}")
                .arg(QLatin1String(port), QLatin1String(user));
        };
        // Holds all that a login needs. The two rows after the first spoil one part each, and both
        // then expect an empty user.
        const char* complete = "{\"authed\": true, \"userName\": \"ann\", \"localAuthKey\": \"k3y\"}";
        QTest::newRow("authenticated user") << info("9100", complete) << licences << "ann" << 9100 << 2 << "";
        // Name and key are both present here, so only the authed flag can be what suppresses the
        // login.
        QTest::newRow("authed false")
            << info("9100", "{\"authed\": false, \"userName\": \"ann\", \"localAuthKey\": \"k3y\"}") << licences << ""
            << 9100 << 2 << "";
        QTest::newRow("no localAuthKey") << info("9100", "{\"authed\": true, \"userName\": \"ann\"}") << licences << ""
                                         << 9100 << 2 << "";
        // The wrong container type costs only the licences: the count is 0 and a line is logged,
        // while login and port are still expected as in the first row.
        QTest::newRow("licences in a list") << info("9100", complete) << "{\"licenses\": [\"A\", \"B\"]}" << "ann"
                                            << 9100 << 0 << "Cannot store non-mapping value into a mapping type.";
    }

    // A port that does not fit is no port: the session cannot serve the Local location,
    // and start-up fails with its message.
    void aPortOutOfRangeFailsTheSession()
    {
        // 70000 is above 65535, the largest 16-bit value. Cut down to 16 bits it would become 4464
        // and look like a usable port, so the value has to be refused, not truncated.
        const std::string info = "{\"serverId\": \"s1\", \"apiControlPort\": 70000, \"apiVersion\": 27, \"user\": "
                                 "{\"authed\": true, \"userName\": \"ann\", \"localAuthKey\": \"k3y\"}}";
        FakeLocalServer peer({{"getServerInfo", info}, {"getThirdPartyLicenses", "{\"licenses\": {}}"}});
        zv::NetSocket connection = peer.connect();
        // Dropping earlier lines makes sure that the logged check below can only match what this
        // session wrote.
        logCapture().clear();
        try {
            LocalServer local(connection);
            QFAIL("the session started without a usable port");
        } catch (const zv::tavrin::APIError& e) {
            QCOMPARE(QString::fromUtf8(e.what()),
                     QStringLiteral("The Local server did not report its server id and API port."));
        }
        // The exception names only the missing port; this line in the log tells why the value was
        // not taken.
        QVERIFY(logged("Failed to store value: value out of range."));
    }

    // Runs once for each row, with a new peer and a cleared log, so neither requests nor log lines
    // carry over from the row before.
    void startSequenceReadsWhatTheServerReports()
    {
        QFETCH(QString, serverInfo);
        QFETCH(QString, licenses);
        QFETCH(QString, user);
        QFETCH(int, port);
        QFETCH(int, licenceCount);
        QFETCH(QString, logLine);
        FakeLocalServer peer({{"getServerInfo", serverInfo.toStdString()},
                              {"getThirdPartyLicenses", licenses.toStdString()}});
        zv::NetSocket connection = peer.connect();
        logCapture().clear();
        auto local = std::make_unique<LocalServer>(connection);

        QCOMPARE(local->serverId(), std::string("s1"));
        // QCOMPARE wants both sides to have the same type, hence the casts to int here and for the
        // sizes below.
        QCOMPARE(int(local->apiControlPort()), port);
        QCOMPARE(local->apiVersion(), 27u);
        const LoginCredentials login = local->loginCredentials();
        QCOMPARE(QString::fromStdString(login.user()), user);
        // The user column decides both checks: a row without a user expects a login that is
        // incomplete, not one with just the name missing.
        QCOMPARE(login.isComplete(), !user.isEmpty());
        if (!user.isEmpty())
            QCOMPARE(login.password(), std::string("k3y"));
        QCOMPARE(int(local->licenses().size()), licenceCount);
        // A row with no expected line still checks the log, against the beginnings of both storage
        // messages, so an unexpected conversion problem fails the row.
        if (!logLine.isEmpty())
            QVERIFY(logged(logLine.toStdString()));
        else
            QVERIFY(!logged("Failed to store") && !logged("Cannot store"));
        // Starting a session sends "superuser" exactly once, whether or not the server reported a
        // login.
        QCOMPARE(int(peer.parameters("superuser").size()), 1);
    }

    // The Local location's bandwidth reaches the Local server: the two rates alone, or
    // the automatic mode alone.
    void bandwidthOfTheLocalLocationReachesTheServer()
    {
        // The table has neither a user nor an answer for the licences request. The session must
        // start all the same, as server id and port are what it cannot do without.
        FakeLocalServer peer(std::map<std::string, std::string>{
            {"getServerInfo", "{\"serverId\": \"s1\", \"apiControlPort\": 9100, \"apiVersion\": 27}"}});
        zv::NetSocket connection = peer.connect();
        auto local = std::make_unique<LocalServer>(connection);
        // The location is not given the session; its setters have to find the running one by
        // themselves.
        Location location = Location::local();
        location.setIncomingBandwidth(1000.5);
        location.setOutgoingBandwidth(-1.0);
        location.setAutoBandwidth(true);

        // Three setters were called, so three requests are expected, in the order of the calls.
        const auto sent = peer.parameters("updateBandwidthLimits");
        QCOMPARE(int(sent.size()), 3);
        // A rate request carries both rates, even if one changed. The first pairs the new 1000.5
        // with the outgoing default of 50000.0; the second keeps 1000.5 and adds -1.0.
        const std::vector<std::pair<double, double>> rates{{1000.5, 50000.0}, {1000.5, -1.0}};
        for (size_t i = 0; i < rates.size(); ++i) {
            const zv::JsonNode& parameters = parametersOf(*sent[i]);
            // Exactly two parameters means that no automatic-mode flag travels with the rates. The
            // same count below rules out rates in the automatic request.
            QCOMPARE(int(parameters.size()), 2);
            QCOMPARE(parameters.find("incomingRateLimit")->asDouble(), rates[i].first);
            QCOMPARE(parameters.find("outgoingRateLimit")->asDouble(), rates[i].second);
        }
        const zv::JsonNode& automatic = parametersOf(*sent[2]);
        QCOMPARE(int(automatic.size()), 2);
        // Both start as true, so reading false proves that the request supplied the value.
        // Automatic mode on is sent as both limits being inactive.
        bool incomingActive = true;
        bool outgoingActive = true;
        QVERIFY(automatic.get("incomingLimitActive", incomingActive));
        QVERIFY(automatic.get("outgoingLimitActive", outgoingActive));
        QVERIFY(!incomingActive);
        QVERIFY(!outgoingActive);

        // The session has to be destroyed before the count, because its destructor is what sends
        // "terminate".
        local.reset();
        QCOMPARE(int(peer.parameters("terminate").size()), 1);
    }

    // Kills the real server under a live session and follows the results: the session notices the
    // loss, one dialog appears, and answering it closes the open window.
    void deadServerShowsTheFatalDialogOnceAndClosesTheWindows()
    {
        zv::Process server;
        zv::NetSocket connection;
        QVERIFY(launchEmbeddedServer(server, binFolder(), connection, 0, false, false, "", false));
        auto local = std::make_unique<LocalServer>(connection);

        // The window must really be on screen first, or the later check that it is hidden would
        // prove nothing.
        QWidget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // The dialog runs its own event loop: answer it from a timer inside that loop.
        int dialogs = 0;
        // Collects each label followed by a bar and then the button text, so the button's "Sorry"
        // is the very end of the string.
        QString text;
        // Declared after the counter and the text that its handler captures by reference, so the
        // timer is destroyed before them.
        QTimer answer;
        // The timer repeats, so firings before the dialog is up simply return. A second dialog
        // would be answered and counted too, which is what gives the check for exactly one its
        // meaning.
        connect(&answer, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<MessageDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            ++dialogs;
            for (QLabel* label : dialog->findChildren<QLabel*>())
                text += label->text() + QLatin1Char('|');
            // The button is looked up by its standard role, since its text is not the usual one.
            // That text is read before the click, while the dialog is certainly still open.
            QPushButton* sorry = dialog->buttonBox()->button(QDialogButtonBox::Yes);
            text += sorry->text();
            sorry->click();
        });
        answer.start(50);

        QVERIFY(server.kill());
        // The QTRY macros keep the event loop running while they wait, which lets the loss be
        // noticed and the timer fire. A plain blocking wait would stall both.
        QTRY_VERIFY_WITH_TIMEOUT(local->disconnected(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 30000);
        QCOMPARE(dialogs, 1);
        QVERIFY2(text.contains(QStringLiteral("Local Server Disconnected")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral(
            "<p>A problem has been encountered with the Tavrin Local server.</p>"
            "<p>The application must now shut down.</p>")));
        QVERIFY(text.endsWith(QStringLiteral("Sorry")));
        QVERIFY(logged("The connection to the Local server has been lost."));

        // "terminate" to a dead server fails quietly.
        local.reset();
    }
};

// The dialog and window need the QApplication this macro creates in a widgets build. The moc
// include belongs here because the Q_OBJECT class is defined in a source file, not a header.
QTEST_MAIN(LocalServerTest)
#include "localserver_qtest.moc"
