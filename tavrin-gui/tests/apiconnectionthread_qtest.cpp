// Connection attempts against the real server program: the outcomes an attempt
// reports, and the owner's stop sequence for an attempt stuck waiting for an answer.

#include "api/apiconnectionthread.h"
#include "apisecuritycontext.h"
#include "core/metatypes.h"
#include "netsocket.h"
#include "standaloneserver.h"
#include "testpeer.h"

#include <QTcpServer>
#include <QtTest>

#include <memory>

using namespace connectiontest;

namespace {

// What one attempt reported; filled in the attempt's own thread.
struct Outcome
{
    int reports = 0;
    SharedApi api;
    QString reason;
};

void watch(ApiConnectionThread& thread, Outcome& outcome)
{
    QObject::connect(
        &thread, &ApiConnectionThread::connected, &thread,
        [&outcome](Location::ID, SharedApi api) {
            ++outcome.reports;
            outcome.api = std::move(api);
        },
        Qt::DirectConnection);
    QObject::connect(
        &thread, &ApiConnectionThread::disconnected, &thread,
        [&outcome](Location::ID, QString reason) {
            ++outcome.reports;
            outcome.reason = reason;
        },
        Qt::DirectConnection);
}

// Starts one attempt at 127.0.0.1:`port`; what it reports lands in `outcome`.
void startAttempt(ApiConnectionThread& thread, std::uint16_t port, const LoginCredentials& login, int minVersion,
                  Outcome& outcome)
{
    thread.mMinApiVersion = minVersion;
    thread.mId = QUuid::createUuid();
    thread.mHost = QStringLiteral("127.0.0.1");
    thread.mPort = port;
    thread.mCredentials = login;
    watch(thread, outcome);
    thread.start();
}

} // namespace

class ApiConnectionThreadTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        registerMetaTypes();
        // Networking and TLS, once for the process (the scripted peer shares them).
        testpeer::initOnce();
        QVERIFY(mServer.start());
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        mClosedPort = probe.serverPort();
    }

    void cleanupTestCase() { zv::tavrin::ApiSecurityContext::cleanup(); }

    void attemptOutcome_data()
    {
        QTest::addColumn<bool>("serverUp");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("minVersion");
        QTest::addColumn<QString>("reason");  // empty: connected
        QTest::newRow("good login") << true << QString::fromStdString(kPassword) << 13 << "";
        QTest::newRow("version check off") << true << QString::fromStdString(kPassword) << 0 << "";
        QTest::newRow("wrong password")
            << true << "wrong" << 13 << "Please confirm that the login credentials (username, password) are correct.";
        QTest::newRow("no password stored") << true << "" << 13 << "Missing credentials.";
        QTest::newRow("server too old") << true << QString::fromStdString(kPassword) << 28
                                        << "Server does not meet minimum requirements for this client. "
                                           "Expected API v28; got v27.";
        QTest::newRow("no server") << false << QString::fromStdString(kPassword) << 13
                                   << "Failed to establish API connection";
    }

    void attemptOutcome()
    {
        QFETCH(bool, serverUp);
        QFETCH(QString, password);
        QFETCH(int, minVersion);
        QFETCH(QString, reason);

        ApiConnectionThread thread;
        Outcome outcome;
        startAttempt(thread, serverUp ? mServer.port() : mClosedPort, userLogin(password.toStdString()), minVersion,
                     outcome);
        QVERIFY(thread.wait(60000));

        QCOMPARE(outcome.reports, 1);
        if (reason.isEmpty()) {
            QVERIFY(outcome.api);
            QVERIFY(outcome.api->connected());
            // The thread kept no reference: the receiver owns the connection alone.
            QCOMPARE(outcome.api.use_count(), 1L);
            ApiResponse response;
            QVERIFY(outcome.api->getServerInfo(&response));
        } else {
            QVERIFY(!outcome.api);
            QCOMPARE(outcome.reason, reason);
        }
        stopConnectionThread(&thread);
    }

    // Server information the real server always gives: a refusal skips the version
    // check (the login decides), a missing "apiVersion" counts as 0 and fails it
    // before any login is sent.
    void serverInformationDecidesTheVersionCheck_data()
    {
        QTest::addColumn<QString>("serverInfo");  // the reply's whole envelope
        QTest::addColumn<bool>("loginAccepted");
        QTest::addColumn<QString>("reason");  // empty: connected
        QTest::addColumn<bool>("loginSent");
        const QString refused = QStringLiteral("{\"success\": false, \"message\": \"Not now\"}");
        const QString noVersion =
            QStringLiteral("{\"success\": true, \"message\": \"\", \"return\": {\"serverId\": \"s1\"}}");
        const QString login = QStringLiteral("Please confirm that the login credentials (username, password) are correct.");
        QTest::newRow("refused, login accepted") << refused << true << "" << true;
        QTest::newRow("refused, login refused") << refused << false << login << true;
        QTest::newRow("no apiVersion") << noVersion << true
                                       << "Server does not meet minimum requirements for this client. "
                                          "Expected API v13; got v0."
                                       << false;
    }

    void serverInformationDecidesTheVersionCheck()
    {
        QFETCH(QString, serverInfo);
        QFETCH(bool, loginAccepted);
        QFETCH(QString, reason);
        QFETCH(bool, loginSent);
        testpeer::ScriptedPeer peer;
        peer.serve([&](const std::string& request) {
            if (request.find("\"getServerInfo\"") != std::string::npos)
                return std::vector<std::string>{testpeer::frame(serverInfo.toStdString())};
            if (request.find("\"authAsync\"") != std::string::npos)
                return std::vector<std::string>{testpeer::reply(true, "", "{\"requestId\": 5}")};
            return std::vector<std::string>{testpeer::reply(loginAccepted, loginAccepted ? "" : "Invalid login")};
        });
        LogCapture log;

        ApiConnectionThread thread;
        Outcome outcome;
        startAttempt(thread, peer.port(), userLogin(), 13, outcome);
        QVERIFY(thread.wait(60000));

        QCOMPARE(outcome.reports, 1);
        QCOMPARE(outcome.reason, reason);
        QCOMPARE(bool(outcome.api), reason.isEmpty());
        bool sent = false;
        for (const std::string& request : peer.requests())
            sent = sent || request.find("\"authAsync\"") != std::string::npos;
        QCOMPARE(sent, loginSent);
        QCOMPARE(log.contains("Required key not found: apiVersion"), serverInfo.contains(QLatin1String("serverId")));
        outcome.api.reset();
        stopConnectionThread(&thread);
    }

    // A peer that accepts and never answers: the interruption request does not end the
    // attempt, the receive shutdown after the 5 s wait does, and nothing is terminated.
    void stopEndsAnAttemptWaitingForAnAnswer()
    {
        LogCapture log;
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));

        ApiConnectionThread thread;
        Outcome outcome;
        startAttempt(thread, silent.serverPort(), userLogin(), 13, outcome);
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections() || silent.waitForNewConnection(100), 60000);

        stopConnectionThread(&thread);
        QVERIFY(thread.isFinished());
        QCOMPARE(outcome.reports, 1);
        QCOMPARE(outcome.reason, QStringLiteral("Failed to receive response."));
        QVERIFY(!log.contains("terminating"));
    }

private:
    StandaloneServer mServer;
    std::uint16_t mClosedPort = 0;
};

QTEST_GUILESS_MAIN(ApiConnectionThreadTest)
#include "apiconnectionthread_qtest.moc"
