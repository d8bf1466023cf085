// Request threads against the real server program: pass timing, retries and
// recovery, logins, superuser refresh, and the owner's stop sequence.

#include "api/asyncapirequest.h"
#include "apisecuritycontext.h"
#include "jsonnode.h"
#include "netsocket.h"
#include "standaloneserver.h"
#include "timer.h"

#include <QFile>
#include <QTcpServer>
#include <QtTest>

#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace connectiontest;

namespace {

// A request whose body is given by the test; it records when each pass began and
// what the pass saw.
class ProbeRequest final : public AsyncAPIRequest
{
public:
    using Body = std::function<void(zv::tavrin::API&)>;

    // The interval is in microseconds, so 50000 means 50 ms. Both settings are written before the
    // caller starts the thread, which then finds them in place.
    ProbeRequest(std::uint16_t port, LoginCredentials login, bool repeat, unsigned int intervalUs, Body body = {})
        : AsyncAPIRequest("probe", "127.0.0.1", port, std::move(login))
        , mBody(std::move(body))
    {
        mRepeat = repeat;
        mInterval = intervalUs;
    }

    // Stops the thread while this class's members and its runRequest() still exist; a base
    // destructor would come too late for that. It also covers a test that returns early from a
    // failed check. Tests that stopped the thread themselves get here with a finished one.
    ~ProbeRequest() override { shutdownRequestThread(this); }

    int passes() const { return mPasses.load(); }
    bool authorizedInLastPass() const { return mAuthorizedSeen.load(); }
    // Read without a lock, so call it once the thread has ended; the tests do so after wait().
    std::string lastError() const { return mLastError; }

    std::vector<double> passStarts() const
    {
        // Copies under the lock, because the request's thread may append a start while the test
        // reads.
        std::lock_guard<std::mutex> lock(mStartsMutex);
        return mStarts;
    }

protected:
    // Runs on the request's thread, once per pass. The counter goes up after the start time and
    // the login state are stored, so a test that sees passes() reach n finds both recorded for
    // pass n. The body comes last: passes() counts passes begun, not passes finished.
    void runRequest(zv::tavrin::API& api) override
    {
        {
            // The lock ends with this block, so a slow body does not hold up passStarts().
            std::lock_guard<std::mutex> lock(mStartsMutex);
            mStarts.push_back(zv::nowMicroseconds());
        }
        mAuthorizedSeen = mAuthorized;
        ++mPasses;
        if (mBody)
            mBody(api);
    }

private:
    // May be empty, and then a pass only records itself. It is called on the request's thread, so
    // what it captures by reference must outlive that thread and bear use from two threads.
    Body mBody;
    // Atomic because the test thread polls these while the request's thread writes them.
    std::atomic<int> mPasses{0};
    std::atomic<bool> mAuthorizedSeen{false};
    mutable std::mutex mStartsMutex;
    std::vector<double> mStarts;
};

// A port on 127.0.0.1 on which nothing listens.
std::uint16_t closedPort()
{
    // Port 0 lets the system choose a free port. The probe stops listening when it is destroyed on
    // return, and a later connection to that port is refused.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A pass body that needs a working connection. It drops the call's result; the tests using it read
// failures from the log and from the request's status.
void serverInfo(zv::tavrin::API& api)
{
    ApiResponse response;
    api.getServerInfo(&response);
}

// Reduces this port's command errors to their retry counts, in log order. A line ending in "Failed
// to receive response.. Retries left: 10" becomes "Retries left: 10". Filtering by port keeps
// requests to other servers out of the result.
std::vector<std::string> retryCounts(const LogCapture& log, std::uint16_t port)
{
    std::vector<std::string> counts;
    for (const std::string& line : log.matching("127.0.0.1:" + std::to_string(port) + " - Tavrin command error: ")) {
        // Every matching line must contain this text: without it rfind() gives npos and substr()
        // throws.
        std::string count = line.substr(line.rfind("Retries left: "));
        // Cuts the line ending, which would otherwise spoil the exact comparisons with the
        // expected counts.
        count.erase(count.find_last_not_of("\r\n") + 1);
        counts.push_back(count);
    }
    return counts;
}

} // namespace

// The tests share mServer and expect it to stay up. A test that stops a server starts one of its
// own, so the order of the tests does not matter to the others.
class AsyncApiRequestTest final : public QObject
{
    Q_OBJECT

private slots:
    // Qt runs this once before the first test and skips all tests if it fails. Networking and the
    // security context are set up before anything connects.
    void initTestCase()
    {
        zv::initNetworking();
        zv::tavrin::ApiSecurityContext::initialize();
        QVERIFY(mServer.start());
    }

    void cleanupTestCase() { zv::tavrin::ApiSecurityContext::cleanup(); }

    // Qt calls this before every test function and every data row, so a line logged by an earlier
    // row cannot satisfy a later check.
    void init() { mLog.clear(); }

    void hostName_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("expected");
        QTest::newRow("default port") << 8886 << "files.example.org";
        QTest::newRow("other port") << 9000 << "files.example.org:9000";
        // 8886 + 65536 is 74422, whose low 16 bits are 8886 again, so the name must come out
        // without a port.
        QTest::newRow("default port in the low 16 bits") << 8886 + 65536 << "files.example.org";
    }

    void hostName()
    {
        QFETCH(int, port);
        QFETCH(QString, expected);
        // ProbeRequest would not do here: its port parameter is 16 bits wide and would cut 74422
        // down before the base class saw it. This request is not started, so its empty
        // runRequest() does not run.
        struct Named final : AsyncAPIRequest {
            explicit Named(int p) : AsyncAPIRequest("named", "files.example.org", p, LoginCredentials()) {}
            void runRequest(zv::tavrin::API&) override {}
        } request(port);
        QCOMPARE(QString::fromStdString(request.hostName()), expected);
    }

    // Fixed rate: passes start an interval apart, and a body slower than the interval
    // is followed by the next pass instead of a sleep that never ends.
    void fixedRatePasses_data()
    {
        QTest::addColumn<int>("bodyMs");
        QTest::newRow("body shorter than the interval") << 100;
        QTest::newRow("body longer than the interval") << 450;
    }

    void fixedRatePasses()
    {
        QFETCH(int, bodyMs);
        constexpr unsigned int kIntervalUs = 300000;
        ProbeRequest request(mServer.port(), userLogin(), true, kIntervalUs,
                             [bodyMs](zv::tavrin::API&) { QThread::msleep(static_cast<unsigned long>(bodyMs)); });
        request.start();
        // Four starts give at least three gaps to measure.
        QTRY_VERIFY_WITH_TIMEOUT(request.passes() >= 4, 60000);
        // Stopping first means that no further pass is recorded and the status is final when it is
        // read below.
        shutdownRequestThread(&request);

        const std::vector<double> starts = request.passStarts();
        // The longer of interval and body, less 1 ms of tolerance: a 100 ms body needs gaps of at
        // least 299000 µs, a 450 ms body at least 449000 µs. There is no upper bound here; the
        // next test sets one.
        const double minimumGapUs = std::max<double>(kIntervalUs, bodyMs * 1000.0) - 1000.0;
        for (size_t i = 1; i < starts.size(); ++i)
            QVERIFY2(starts[i] - starts[i - 1] >= minimumGapUs, qPrintable(QString::number(starts[i] - starts[i - 1])));
        QCOMPARE(request.status(), AsyncAPIRequest::Ok);
        QVERIFY(!mLog.contains("Tavrin command error"));
    }

    // The sleep after a fixed-rate pass is the interval less the pass's own time: a
    // body that takes 600 ms of a 1 s interval is followed by about 400 ms, so that
    // passes start 1 s apart rather than 1.6 s.
    void fixedRatePacingSubtractsThePassesTime()
    {
        constexpr unsigned int kIntervalUs = 1000000;
        ProbeRequest request(mServer.port(), userLogin(), true, kIntervalUs,
                             [](zv::tavrin::API&) { QThread::msleep(600); });
        request.start();
        QTRY_VERIFY_WITH_TIMEOUT(request.passes() >= 4, 60000);
        shutdownRequestThread(&request);

        const std::vector<double> starts = request.passStarts();
        for (size_t i = 1; i < starts.size(); ++i) {
            const double gapUs = starts[i] - starts[i - 1];
            // Accepts gaps from 999000 µs to just under 1300000 µs. Sleeping the whole interval
            // after the 600 ms body would give about 1600000 µs and fail.
            QVERIFY2(gapUs >= kIntervalUs - 1000.0 && gapUs < 1300000.0, qPrintable(QString::number(gapUs)));
        }
    }

    void serverThatGoesAwayExhaustsTheRetries()
    {
        StandaloneServer server;
        QVERIFY(server.start());
        ProbeRequest request(server.port(), userLogin(), true, 50000, serverInfo);
        request.start();
        // Waits for a first pass, so that the stop below breaks a connection that was already in
        // use.
        QTRY_VERIFY_WITH_TIMEOUT(request.passes() >= 1, 60000);
        server.stop();

        QTRY_VERIFY_WITH_TIMEOUT(request.isFinished(), 120000);
        QCOMPARE(request.status(), AsyncAPIRequest::RetriesExhausted);
        // The whole sequence is compared, so a skipped number, a repeated one or an eleventh
        // failure would fail the test.
        const std::vector<std::string> expected{"Retries left: 10", "Retries left: 9", "Retries left: 8",
                                                "Retries left: 7",  "Retries left: 6", "Retries left: 5",
                                                "Retries left: 4",  "Retries left: 3", "Retries left: 2",
                                                "Retries left: 1"};
        QCOMPARE(retryCounts(mLog, server.port()), expected);
        // After the broken call, every failure is a refused connection.
        QVERIFY(mLog.matching("Failed to establish API connection").size() >= 9);
    }

    void serverThatComesBackWithinTheRetriesRecovers()
    {
        StandaloneServer server;
        QVERIFY(server.start());
        ProbeRequest request(server.port(), userLogin(), true, 1000000, serverInfo);
        request.start();
        QTRY_VERIFY_WITH_TIMEOUT(request.passes() >= 1, 60000);

        server.stop();
        // A count of 9 is the second failure, so at least one attempt to recover has failed before
        // the server returns.
        QTRY_VERIFY_WITH_TIMEOUT(mLog.contains("Retries left: 9"), 60000);
        const int passesWhileDown = request.passes();
        // The request keeps the port it was constructed with, so recovery depends on the server
        // coming back on the same one.
        QVERIFY(server.start());
        QTRY_VERIFY_WITH_TIMEOUT(request.passes() > passesWhileDown, 60000);
        // The thread is still running, so it recovered by itself and was not started again.
        QVERIFY(request.isRunning());
        QCOMPARE(request.status(), AsyncAPIRequest::Ok);
        QVERIFY(request.authorizedInLastPass());

        // The count starts again at 10 after the recovery.
        server.stop();
        // Counts how often the sequence began. The first outage logged one 10; a second one
        // appears only if the recovery reset the count, since otherwise the next failure would log
        // 8 or less.
        const auto freshCounts = [&] {
            const std::vector<std::string> counts = retryCounts(mLog, server.port());
            return std::count(counts.begin(), counts.end(), "Retries left: 10");
        };
        QTRY_COMPARE_WITH_TIMEOUT(freshCounts(), 2L, 60000);
        shutdownRequestThread(&request);
        QVERIFY(request.isFinished());
    }

    void onePassRequestMakesOneAttempt()
    {
        const std::uint16_t port = closedPort();
        ProbeRequest request(port, userLogin(), false, 1000000, serverInfo);
        request.start();
        QVERIFY(request.wait(60000));
        QCOMPARE(request.passes(), 0);
        // A one-pass request that cannot connect still ends with Ok, so the status does not tell
        // whether the pass ran. The zero passes and the single logged failure do.
        QCOMPARE(request.status(), AsyncAPIRequest::Ok);
        QCOMPARE(retryCounts(mLog, port), std::vector<std::string>{"Retries left: 10"});
    }

    // A refused login is not retried for ever: the pass runs with the refusal and the
    // thread ends with the status its owner reports.
    void refusedLoginEndsTheThread_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("lastError");
        QTest::newRow("wrong password") << "wrong" << "Invalid user name or password";
        QTest::newRow("no password stored") << "" << "Cannot authorize: missing credentials.";
    }

    void refusedLoginEndsTheThread()
    {
        QFETCH(QString, password);
        QFETCH(QString, lastError);
        ProbeRequest request(mServer.port(), userLogin(password.toStdString()), true, 50000);
        request.start();
        QVERIFY(request.wait(60000));
        QCOMPARE(request.status(), AsyncAPIRequest::AuthorizationFailed);
        QCOMPARE(QString::fromStdString(request.lastError()), lastError);
        // Unlike a failed connection, which runs no pass, a refused login runs exactly one, even
        // though the request is set to repeat.
        QCOMPARE(request.passes(), 1);
        QVERIFY(!request.authorizedInLastPass());
    }

    // Link logins: the passphrase only when the link has one, a new token session read
    // from the server, or a given session resumed as it is.
    void tokenLogin_data()
    {
        // The first column protects the link, the second is what the request offers. Only the row
        // where they differ is refused.
        QTest::addColumn<QString>("linkPassphrase");
        QTest::addColumn<QString>("givenPassphrase");
        QTest::addColumn<bool>("resume");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("open link") << "" << "" << false << true;
        QTest::newRow("passphrase") << "open sesame" << "open sesame" << false << true;
        QTest::newRow("wrong passphrase") << "open sesame" << "guess" << false << false;
        QTest::newRow("session resumed") << "" << "" << true << true;
    }

    void tokenLogin()
    {
        QFETCH(QString, linkPassphrase);
        QFETCH(QString, givenPassphrase);
        QFETCH(bool, resume);
        QFETCH(bool, accepted);
        const std::string token = createLink(linkPassphrase.toStdString());
        QVERIFY(!token.empty());
        const PrivateString passphrase =
            givenPassphrase.isEmpty() ? PrivateString() : PrivateString::fromQString(givenPassphrase);

        std::string session;
        // A first request logs in without a session and picks one up. Its thread has ended before
        // mTokenSession is read, and the second request then presents that session.
        if (resume) {
            ProbeRequest first(mServer.port(), LoginCredentials(LoginCredentials::Token, token, {}, passphrase),
                               false, 1000000);
            first.start();
            QVERIFY(first.wait(60000));
            session = first.mTokenSession;
            QVERIFY(!session.empty());
        }

        ProbeRequest request(mServer.port(), LoginCredentials(LoginCredentials::Token, token, session, passphrase),
                             false, 1000000);
        request.start();
        QVERIFY(request.wait(60000));
        QCOMPARE(request.passes(), 1);
        QCOMPARE(request.authorizedInLastPass(), accepted);
        QCOMPARE(request.status(), accepted ? AsyncAPIRequest::Ok : AsyncAPIRequest::AuthorizationFailed);
        if (accepted) {
            QVERIFY(!request.mTokenSession.empty());
            // Resuming must keep the given session; a fresh one would also be non-empty, so the
            // check above could not tell them apart.
            if (resume)
                QCOMPARE(request.mTokenSession, session);
        } else {
            QVERIFY(!request.lastError().empty());
        }
    }

    void superuserIsRequestedBeforeTheNextPass()
    {
        // Declared before the request, so it is destroyed after the request's thread has been
        // stopped.
        std::atomic<int> superuserPasses{0};
        ProbeRequest request(mServer.port(), userLogin(), true, 50000, [&](zv::tavrin::API& api) {
            ApiResponse response;
            // Stays false when the call fails or the reply lacks the user or the field, so only a
            // confirmed superuser pass is counted.
            bool superuser = false;
            if (api.getServerInfo(&response)) {
                if (const zv::JsonNode* user = response.result.find("user"))
                    user->get("superuser", superuser);
            }
            if (superuser)
                ++superuserPasses;
        });
        request.start();
        // The count rises when a pass begins, so the second pass shows that the first body has
        // finished and its answer was evaluated.
        QTRY_VERIFY_WITH_TIMEOUT(request.passes() >= 2, 60000);
        // A login drops the right; only the request raises it.
        QCOMPARE(superuserPasses.load(), 0);
        request.requestSuperuser();
        QTRY_VERIFY_WITH_TIMEOUT(superuserPasses.load() >= 1, 60000);
        shutdownRequestThread(&request);
    }

    // Whatever the thread is doing, the stop sequence ends it without termination.
    void stopEndsTheThreadWithoutTermination_data()
    {
        QTest::addColumn<QString>("where");
        QTest::newRow("fixed-rate sleep") << "sleep";
        QTest::newRow("back-off before a reconnection") << "back-off";
        QTest::newRow("call blocked on the server") << "call";
        QTest::newRow("connect the server never answers") << "connect";
    }

    void stopEndsTheThreadWithoutTermination()
    {
        QFETCH(QString, where);
        // Like the port below, it is declared outside the branches because the request's body and
        // the waits further down both use it.
        std::atomic<bool> calling{false};
        std::unique_ptr<ProbeRequest> request;
        UnansweredPort unanswered;
        if (where == QLatin1String("connect")) {
            QVERIFY(unanswered.port() != 0);
            // 600000000 µs is ten minutes, far beyond the 60 s waits, so a sleep of that length
            // cannot run out by itself during the test.
            request = std::make_unique<ProbeRequest>(unanswered.port(), userLogin(), true, 600000000u);
        } else if (where == QLatin1String("sleep")) {
            request = std::make_unique<ProbeRequest>(mServer.port(), userLogin(), true, 600000000u);
        } else if (where == QLatin1String("back-off")) {
            request = std::make_unique<ProbeRequest>(closedPort(), userLogin(), true, 600000000u);
        } else {
            // The server holds the answer until a discovery packet arrives or 60 s pass.
            request = std::make_unique<ProbeRequest>(mServer.port(), userLogin(), false, 1000000u,
                                                     [&](zv::tavrin::API& api) {
                                                         std::uint64_t id = 0;
                                                         ApiResponse response;
                                                         api.recvDiscoverPacketAsync(60.0f, &id, &response);
                                                         // Set after the server has taken the request and
                                                         // just before the call that blocks, so the test does
                                                         // not stop the thread too early.
                                                         calling = true;
                                                         api.getRequestResult(id, &response);
                                                     });
        }
        request->start();
        // Each case waits for the sign that the thread has reached the intended spot; stopping
        // sooner would test a different one.
        if (where == QLatin1String("back-off"))
            QTRY_VERIFY_WITH_TIMEOUT(mLog.contains("Retries left: 10"), 60000);
        else if (where == QLatin1String("call"))
            QTRY_VERIFY_WITH_TIMEOUT(calling.load(), 60000);
        else if (where == QLatin1String("sleep"))
            QTRY_VERIFY_WITH_TIMEOUT(request->passes() == 1, 60000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(unanswered.connectPending(), 60000);

        shutdownRequestThread(request.get());
        QVERIFY(request->isFinished());
        QVERIFY(!mLog.contains("terminating"));
        // The two periods are as logged: the error text ends with one and the log adds another.
        if (where == QLatin1String("call"))
            QVERIFY(mLog.contains("Tavrin command error: Failed to receive response.. Retries left: 10"));
        if (where == QLatin1String("connect"))
            QVERIFY(mLog.contains("Failed to establish API connection: Interrupted. Retries left: 10"));
    }

private:
    // A download link to one file on the test server; empty on failure.
    std::string createLink(const std::string& passphrase)
    {
        // The file lies under the server's own root, and the link gives it the relative name
        // "shared.txt".
        const boost::filesystem::path file = boost::filesystem::path(mServer.rootPath().toStdString()) / "shared.txt";
        QFile out(QString::fromStdString(file.string()));
        if (!out.open(QIODevice::WriteOnly) || out.write("shared bytes") <= 0)
            return {};
        // Closing writes out the buffered bytes before the server is asked to build a manifest of
        // the file.
        out.close();

        zv::tavrin::API api;
        api.connect("127.0.0.1", mServer.port(), AsyncAPIRequest::kKeepAliveSeconds);
        ApiResponse response;
        std::string manifestId;
        std::string token;
        // Each step needs the one before it, and the first failure skips the rest: log in, create
        // the manifest, read its id, wait until it is ready, then create the token. An empty
        // passphrase is passed as null, which makes an open link.
        if (!api.auth(kUser, kPassword)
            || !api.createManifest(zv::tavrin::FileMappings{{file, boost::filesystem::path("shared.txt")}}, &response)
            || !response.result.get("manifestId", manifestId) || !api.waitForManifest(manifestId, &response)
            || !api.createSharedToken(manifestId, passphrase.empty() ? nullptr : &passphrase, nullptr, nullptr,
                                      nullptr, &response)
            || !response.result.get("token", token))
            return {};
        return token;
    }

    LogCapture mLog;
    StandaloneServer mServer;
};

// These tests need an event loop but no windows, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(AsyncApiRequestTest)
#include "asyncapirequest_qtest.moc"
