// Connection attempts against the real server program: the outcomes an attempt
// reports, and an owner letting go of an attempt stuck waiting for an answer.

#include "api/apiconnectionthread.h"
#include "apisecuritycontext.h"
#include "core/metatypes.h"
#include "netsocket.h"
#include "responsiveness.h"
#include "silentresolver.h"
#include "standaloneserver.h"
#include "testpeer.h"

#include <QPointer>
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

// Starts one attempt at `host`:`port`; what it reports lands in `outcome`.
void startAttempt(ApiConnectionThread& thread, std::uint16_t port, const LoginCredentials& login, int minVersion,
                  Outcome& outcome, const QString& host = QStringLiteral("127.0.0.1"))
{
    thread.mMinApiVersion = minVersion;
    thread.mId = QUuid::createUuid();
    thread.mHost = host;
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
    }

    // Server information the real server always gives: a refusal skips the version
    // check (the login decides), a missing "apiVersion" counts as 0 and fails it
    // before any login is sent.
    void serverInformationDecidesTheVersionCheck_data()
    {
        QTest::addColumn<QString>("serverInfo");  // the reply's whole envelope
        QTest::addColumn<bool>("loginAccepted");
        QTest::addColumn<QString>("loginMessage");
        QTest::addColumn<QString>("reason");  // empty: connected
        QTest::addColumn<bool>("loginSent");
        const QString refused = QStringLiteral("{\"success\": false, \"message\": \"Not now\"}");
        const QString noVersion =
            QStringLiteral("{\"success\": true, \"message\": \"\", \"return\": {\"serverId\": \"s1\"}}");
        const QString login = QStringLiteral("Please confirm that the login credentials (username, password) are correct.");
        const QString info = QStringLiteral("{\"success\": true, \"message\": \"\", \"return\": {\"apiVersion\": 27}}");
        QTest::newRow("refused, login accepted") << refused << true << "" << "" << true;
        QTest::newRow("refused, login refused") << refused << false << "Invalid login" << login << true;
        // Not checked at all while the account is under attack: no word of a wrong password.
        QTest::newRow("login held back") << info << false << "Too many failed logins for this user; try again later"
                                         << "Too many failed logins for this user on the server; try again later."
                                         << true;
        QTest::newRow("no apiVersion") << noVersion << true << ""
                                       << "Server does not meet minimum requirements for this client. "
                                          "Expected API v13; got v0."
                                       << false;
    }

    void serverInformationDecidesTheVersionCheck()
    {
        QFETCH(QString, serverInfo);
        QFETCH(bool, loginAccepted);
        QFETCH(QString, loginMessage);
        QFETCH(QString, reason);
        QFETCH(bool, loginSent);
        testpeer::ScriptedPeer peer;
        peer.serve([&](const std::string& request) {
            if (request.find("\"getServerInfo\"") != std::string::npos)
                return std::vector<std::string>{testpeer::frame(serverInfo.toStdString())};
            if (request.find("\"authAsync\"") != std::string::npos)
                return std::vector<std::string>{testpeer::reply(true, "", "{\"requestId\": 5}")};
            return std::vector<std::string>{testpeer::reply(loginAccepted, loginMessage.toStdString())};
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
    }

    // A peer that accepts and never answers, or a host name whose lookup never ends:
    // letting go of the attempt returns at once, the attempt ends on its own (no
    // termination), reports once, and deletes itself; the GUI thread never waits.
    void retiredAttemptEndsOnItsOwn_data()
    {
        QTest::addColumn<bool>("lookup");
        QTest::newRow("waiting for an answer") << false;
        QTest::newRow("waiting for the host-name lookup") << true;
    }

    void retiredAttemptEndsOnItsOwn()
    {
        QFETCH(bool, lookup);
        LogCapture log;
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        std::unique_ptr<SilentResolver> resolver;
        if (lookup) {
            resolver = std::make_unique<SilentResolver>();
            if (!resolver->active())
                QSKIP(qPrintable(resolver->whyInactive()));
        }
        const GuiResponsiveness gui;

        auto* thread = new ApiConnectionThread;
        const QPointer<ApiConnectionThread> alive(thread);
        Outcome outcome;
        startAttempt(*thread, silent.serverPort(), userLogin(), 13, outcome,
                     lookup ? QString::fromLatin1(SilentResolver::kHostName) : QStringLiteral("127.0.0.1"));
        if (lookup) {
            QTRY_VERIFY_WITH_TIMEOUT(resolver->asked(), 60000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections() || silent.waitForNewConnection(100), 60000);
        }

        retireConnectionThread(thread);
        QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), 60000);
        QVERIFY2(gui.responsive(), qPrintable(QString::number(gui.worstLateMs())));
        QCOMPARE(outcome.reports, 1);
        // Cut short in the lookup, or (depending on how far the TLS set-up got) in the
        // connection's set-up or in the wait for the first reply.
        const QStringList reasons {QStringLiteral("Failed to establish API connection: Interrupted"),
                                   QStringLiteral("Failed to receive response.")};
        QVERIFY2(lookup ? outcome.reason == reasons.front() : reasons.contains(outcome.reason),
                 qPrintable(outcome.reason));
        QVERIFY(!log.contains("terminating"));
    }

private:
    StandaloneServer mServer;
    std::uint16_t mClosedPort = 0;
};

int main(int argc, char** argv)
{
    SilentResolver::prepareProcess();
    QCoreApplication app(argc, argv);
    ApiConnectionThreadTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "apiconnectionthread_qtest.moc"
