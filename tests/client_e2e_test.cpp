// The client as a user runs it: started offscreen with throw-away HOME and XDG
// folders, it launches the real Local server with its command line, holds the session,
// and at the end stops the server and exits cleanly.

#include "reaphold.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QVariant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

constexpr int kStartMs = 120000;  // an ASan build on a loaded 2-core machine is slow
constexpr int kExitMs = 60000;

QString buildDir()
{
    return QString::fromLocal8Bit(qgetenv("TAVRIN_BUILD_DIR"));
}

QString clientProgram()
{
    return buildDir() + QStringLiteral("/bin/tavrin");
}

// The contents of a /proc file; empty when the process has gone (reading the file of a
// process that has just ended fails rather than giving end-of-file).
QByteArray procFile(pid_t pid, const char* name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

std::vector<std::string> commandLineOf(pid_t pid)
{
    std::vector<std::string> args;
    const QByteArray text = procFile(pid, "cmdline");
    for (const QByteArray& arg : text.split('\0'))
        args.push_back(arg.toStdString());
    if (!args.empty() && args.back().empty())
        args.pop_back();  // the text ends in a NUL
    return args;
}

pid_t parentOf(pid_t pid)
{
    const std::string stat = procFile(pid, "stat").toStdString();
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return -1;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = -1;
    rest >> state >> parent;
    return parent;
}

bool exists(pid_t pid)
{
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// The client's running child that is the Local server, or -1.
pid_t localServerOf(qint64 client)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number || parentOf(pid) != client)
            continue;
        const std::vector<std::string> args = commandLineOf(pid);
        if (!args.empty() && args[0].size() >= 22
            && args[0].compare(args[0].size() - 22, 22, "tavrin-embedded-server") == 0)
            return pid;
    }
    return -1;
}

std::string descriptorTarget(pid_t pid, const std::string& fd)
{
    char target[256] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + fd;
    const ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// One run of the client with its output collected.
class Client final {
public:
    explicit Client(const QString& program = clientProgram(), const QStringList& args = {},
                    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        mProcess.setProcessChannelMode(QProcess::MergedChannels);
        mProcess.setProcessEnvironment(environment);
        mProcess.start(program, args);
    }

    ~Client()
    {
        if (mProcess.state() != QProcess::NotRunning) {
            mProcess.kill();
            mProcess.waitForFinished(kExitMs);
        }
    }

    qint64 pid() const { return mProcess.processId(); }

    // Reads output until it holds `text` or the client ends.
    bool waitForOutput(const std::string& text, int timeoutMs = kStartMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (mOutput.find(text) == std::string::npos) {
            if (mProcess.state() == QProcess::NotRunning || timer.elapsed() > timeoutMs)
                return false;
            mProcess.waitForReadyRead(200);
            mOutput += mProcess.readAll().toStdString();
        }
        return true;
    }

    pid_t waitForLocalServer()
    {
        QElapsedTimer timer;
        timer.start();
        pid_t server = -1;
        while ((server = localServerOf(pid())) == -1 && timer.elapsed() < kStartMs
               && mProcess.state() != QProcess::NotRunning)
            mProcess.waitForReadyRead(100);
        return server;
    }

    // Ends the client the way a desktop session does, and waits for it.
    void terminate() { ::kill(static_cast<pid_t>(pid()), SIGTERM); }

    bool waitForExit()
    {
        const bool ended = mProcess.waitForFinished(kExitMs);
        mOutput += mProcess.readAll().toStdString();
        return ended;
    }

    int exitCode() const { return mProcess.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return mProcess.exitStatus(); }
    const std::string& output() const { return mOutput; }

private:
    QProcess mProcess;
    std::string mOutput;
};

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QSettings clientSettings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Pellorin"),
                     QStringLiteral("Oxbel:Tavrin"));
}

// A copy of the client in a temporary folder whose Local server is the shell script
// `script`; the script finds its end of the session in descriptor $5 (the value of
// "--pre-established-connection").
void installWithFakeServer(const QTemporaryDir& install, const std::string& script, QString* client)
{
    ASSERT_TRUE(install.isValid());
    ASSERT_TRUE(QDir().mkpath(install.filePath(QStringLiteral("bin/server"))));
    *client = install.filePath(QStringLiteral("bin/tavrin"));
    ASSERT_TRUE(QFile::copy(clientProgram(), *client));
    QFile file(install.filePath(QStringLiteral("bin/server/tavrin-embedded-server")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // bash, not sh: the session's descriptors may have two digits, which dash cannot
    // redirect.
    file.write(("#!/bin/bash\n" + script + "\n").c_str());
    file.close();
    ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));
}

// One plain API frame: "KS", the body length in eight hex digits, the body.
std::string frame(const std::string& payload)
{
    char header[11];
    std::snprintf(header, sizeof(header), "KS%08x", static_cast<unsigned>(payload.size()));
    return header + payload;
}

// A fake server's script: writes `bytes` (no single quotes) to the session, then reads
// it without answering until the client closes its end.
std::string answerThenListen(const std::string& bytes)
{
    return "printf '%s' '" + bytes + "' >&$5\nexec cat <&$5 >/dev/null";
}

// HOME and the XDG folders of a user of its own, made inside `folder`. Clients started
// at once need them: in one user's folders the first would hold the one-client lock
// while the others wait to hand their URL over, and they would share one settings
// store.
void makeOwnUser(const QTemporaryDir& folder, QProcessEnvironment* environment)
{
    *environment = QProcessEnvironment::systemEnvironment();
    const std::pair<const char*, const char*> folders[] = {
        {"HOME", "home"},
        {"XDG_CONFIG_HOME", "config"},
        {"XDG_DATA_HOME", "data"},
        {"XDG_CACHE_HOME", "cache"},
        {"XDG_STATE_HOME", "state"},
        {"XDG_RUNTIME_DIR", "runtime"},
    };
    for (const auto& [variable, name] : folders) {
        const QString path = folder.filePath(QLatin1String(name));
        ASSERT_TRUE(QDir().mkpath(path));
        environment->insert(QLatin1String(variable), path);
    }
    // Qt refuses a runtime folder that others may enter.
    ASSERT_TRUE(QFile::setPermissions(folder.filePath(QStringLiteral("runtime")),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
}

struct FakeServerCase {
    const char* name;
    std::string script;
};

// Starts one client per case at once, each as a user of its own with a fake Local
// server running the case's script, and checks that each ends its start-up with the
// API error `message` (exit code -1), before any window exists.
void expectStartUpEndsWithApiError(const std::vector<FakeServerCase>& cases, const std::string& message)
{
    std::vector<std::unique_ptr<QTemporaryDir>> installs;
    std::vector<std::unique_ptr<Client>> clients;
    for (const FakeServerCase& c : cases) {
        installs.push_back(std::make_unique<QTemporaryDir>());
        QString copy;
        ASSERT_NO_FATAL_FAILURE(installWithFakeServer(*installs.back(), c.script, &copy));
        QProcessEnvironment environment;
        ASSERT_NO_FATAL_FAILURE(makeOwnUser(*installs.back(), &environment));
        clients.push_back(std::make_unique<Client>(copy, QStringList(), environment));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Client& client = *clients[i];
        ASSERT_TRUE(client.waitForExit()) << client.output();
        EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(client.exitCode(), 255) << client.output();
        EXPECT_THAT(client.output(),
                    HasSubstr("A Tavrin API error has caused this application to shut down: " + message + "\n"));
        EXPECT_THAT(client.output(), Not(HasSubstr(" ready, API port ")));
    }
}

// A location's bandwidth as the client stores it: a QVariant holding the kbit/s as a
// double, under the client's type name. This process registers the name with the
// same stream form, so that it writes and reads what the client does.
struct StoredRate
{
    double kbps = 0.0;
};

QDataStream& operator<<(QDataStream& stream, const StoredRate& rate)
{
    return stream << QVariant(rate.kbps);
}

QDataStream& operator>>(QDataStream& stream, StoredRate& rate)
{
    QVariant value;
    stream >> value;
    rate.kbps = value.toDouble();
    return stream;
}

int storedRateType()
{
    static const int type = [] {
        qRegisterMetaTypeStreamOperators<StoredRate>("zv::tavrin::SendRate");
        return QMetaType::type("zv::tavrin::SendRate");
    }();
    return type;
}

QVariant storedRate(double kbps)
{
    const StoredRate rate {kbps};
    return QVariant(storedRateType(), &rate);
}

// The stored rate under `key`; -1 for anything else (a value the client could not
// read is saved as its default, a plain rate of the other form).
double readStoredRate(const QSettings& settings, const QString& key)
{
    const QVariant value = settings.value(key);
    return value.userType() == storedRateType() ? static_cast<const StoredRate*>(value.constData())->kbps : -1.0;
}

class ClientEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(buildDir().isEmpty()) << "TAVRIN_BUILD_DIR is not set";
        ASSERT_TRUE(QFile::exists(clientProgram()));
        QSettings settings = clientSettings();
        settings.clear();
    }
};

} // namespace

TEST_F(ClientEndToEnd, LaunchesTheLocalServerHoldsItsSessionAndStopsItOnClose)
{
    const std::string badUrl = "tavrin://bad host/download?token=MORPAD.KITVEN.BRASCULTA";
    Client client(clientProgram(), {QStringLiteral("-u"), QString::fromStdString(badUrl)});
    const pid_t server = client.waitForLocalServer();
    ASSERT_NE(server, -1) << client.output();

    const std::vector<std::string> args = commandLineOf(server);
    ASSERT_EQ(args.size(), 15u);
    EXPECT_EQ(args[0], (buildDir() + QStringLiteral("/bin/server/tavrin-embedded-server")).toStdString());
    EXPECT_THAT(std::vector<std::string>(args.begin() + 1, args.end()),
                ElementsAre("server", "--pre-established-listener", MatchesRegex("[0-9]+"),
                            "--pre-established-connection", MatchesRegex("[0-9]+"),
                            "--recv-port", "0", "--recv-nat-traversal", "0", "--trace-packets",
                            "0", "--client-revision", "93921", "--disable-telemetry"));
    // The descriptors named on the command line are the server's inherited sockets.
    EXPECT_THAT(descriptorTarget(server, args[3]), StartsWith("socket:"));
    EXPECT_THAT(descriptorTarget(server, args[5]), StartsWith("socket:"));

    // The session (superuser, server information, licences) is set up before the
    // window exists; the line names the server's id and port.
    ASSERT_TRUE(client.waitForOutput(" ready, API port ")) << client.output();
    EXPECT_THAT(client.output(),
                HasSubstr("Not a URL: 'tavrin://bad host/download?token=***'"));
    EXPECT_THAT(client.output(), Not(HasSubstr("MORPAD")));

    client.terminate();
    ASSERT_TRUE(client.waitForExit()) << client.output();
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client.exitCode(), 0) << client.output();
    EXPECT_THAT(client.output(), Not(HasSubstr("has not shut down in time")));
    EXPECT_FALSE(exists(server));
}

// A Local server that cannot end (a thread of it stuck in a mount that does not
// answer; here its end is held back) does not keep the client: the client ends within
// a bounded time after the kill, and a new start takes over at once.
TEST_F(ClientEndToEnd, LocalServerThatCannotEndDoesNotHoldTheQuitOrTheNextStart)
{
    std::optional<ReapHold> hold;
    {
        Client client;
        const pid_t server = client.waitForLocalServer();
        ASSERT_NE(server, -1) << client.output();
        ASSERT_TRUE(client.waitForOutput(" ready, API port ")) << client.output();
        hold.emplace(server);
        ASSERT_TRUE(hold->holding());

        QElapsedTimer timer;
        timer.start();
        client.terminate();
        // 5 s for the server to end, then its kill; the client waits 2 s for a killed
        // server and goes on without it (7 s would be the wait for a server ending).
        ASSERT_TRUE(client.waitForOutput("has not shut down in time: killing")) << client.output();
        QElapsedTimer sinceKill;
        sinceKill.start();
        ASSERT_TRUE(client.waitForOutput("has not ended after it was killed")) << client.output();
        const qint64 waitedForKilled = sinceKill.elapsed();
        // The rest is the client's own end (a few seconds in a sanitizer build); a
        // client that waited for the server would not end before the hold is released.
        ASSERT_TRUE(client.waitForExit()) << client.output();
        std::printf("ended %lld ms after the termination signal, %lld ms after its server was killed\n",
                    static_cast<long long>(timer.elapsed()), static_cast<long long>(waitedForKilled));
        EXPECT_LT(waitedForKilled, 4500) << "the wait for a killed server";
        EXPECT_LT(timer.elapsed(), 30000);
        EXPECT_EQ(client.exitCode(), 0) << client.output();
    }
    Client next;
    ASSERT_TRUE(next.waitForOutput(" ready, API port ")) << next.output();
    EXPECT_THAT(next.output(), Not(HasSubstr("does not answer")));
    next.terminate();
    ASSERT_TRUE(next.waitForExit()) << next.output();
    EXPECT_EQ(next.exitCode(), 0) << next.output();
}

// A termination signal while the panels are still connecting and asking their first
// questions cancels what waits, and nothing is started again in its place: the end
// does not wait for helper threads still making connections (which it would wait for
// up to two seconds, and then name in the log).
TEST_F(ClientEndToEnd, TerminationSignalDuringStartUpEndsWithoutWaitingForHelperThreads)
{
    // The panels' first exchanges run some time after the session is ready: the signal
    // comes at a few moments after it.
    for (const int run : {0, 1, 2, 3, 4, 5}) {
        Client client;
        ASSERT_TRUE(client.waitForOutput(" ready, API port ")) << client.output();
        QThread::msleep(static_cast<unsigned long>(run * 250));
        QElapsedTimer timer;
        timer.start();
        client.terminate();
        ASSERT_TRUE(client.waitForExit()) << client.output();
        std::printf("signal %d ms after ready: ended %lld ms after it\n", run * 250,
                    static_cast<long long>(timer.elapsed()));
        EXPECT_EQ(client.exitCode(), 0) << client.output();
        EXPECT_THAT(client.output(), Not(HasSubstr("still running at exit"))) << "run " << run;
    }
}

TEST_F(ClientEndToEnd, StoredSettingsShapeTheCommandLineAndSessionLogsAreRolled)
{
    {
        QSettings settings = clientSettings();
        settings.setValue(QStringLiteral("server/receivePort"), 80);
        settings.setValue(QStringLiteral("server/natTraversalType"), 1);
        settings.setValue(QStringLiteral("server/telemetryEnabled"), true);
        settings.setValue(QStringLiteral("server/saveSessionLogs"), true);
        settings.setValue(QStringLiteral("server/tracePackets"), true);
    }
    const QString logs = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"))
        + QStringLiteral("/OxbelTavrin/logs");
    ASSERT_TRUE(QDir().mkpath(logs));
    const QDateTime base = QDateTime::currentDateTime().addDays(-1);
    for (int i = 0; i < 12; ++i) {
        QFile file(logs + QStringLiteral("/old_%1.txt").arg(i));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
        ASSERT_TRUE(file.flush());  // a later flush would stamp the file anew
        ASSERT_TRUE(file.setFileTime(base.addSecs(i * 60), QFileDevice::FileModificationTime));
    }

    Client client;
    const pid_t server = client.waitForLocalServer();
    ASSERT_NE(server, -1) << client.output();
    const std::vector<std::string> args = commandLineOf(server);
    ASSERT_EQ(args.size(), 16u);
    EXPECT_THAT(std::vector<std::string>(args.begin() + 6, args.end()),
                ElementsAre("--recv-port", "0", "--recv-nat-traversal", "1", "--trace-packets",
                            "1", "--client-revision", "93921", "--log",
                            MatchesRegex(".*/OxbelTavrin/logs/server_log_[0-9]{4}-[0-9]{2}-[0-9]{2}_"
                                         "[0-9]{2}-[0-9]{2}-[0-9]{2}\\.txt")));

    // The two oldest were pruned before the server started its own log.
    EXPECT_FALSE(QFile::exists(logs + QStringLiteral("/old_0.txt")));
    EXPECT_FALSE(QFile::exists(logs + QStringLiteral("/old_1.txt")));
    EXPECT_TRUE(QFile::exists(logs + QStringLiteral("/old_2.txt")));

    ASSERT_TRUE(client.waitForOutput(" ready, API port ")) << client.output();
    client.terminate();
    ASSERT_TRUE(client.waitForExit()) << client.output();
    EXPECT_EQ(client.exitCode(), 0) << client.output();
    EXPECT_FALSE(exists(server));

    // The session log names paths and users: readable by its owner alone.
    const QStringList sessionLogs = QDir(logs).entryList({QStringLiteral("server_log_*.txt")}, QDir::Files);
    ASSERT_EQ(sessionLogs.size(), 1);
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(logs + QLatin1Char('/') + sessionLogs.first()).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    QDir(logs).removeRecursively();
}

TEST_F(ClientEndToEnd, MissingServerProgramEndsWithExitCodeOne)
{
    // A copy of the client in a folder without the server beside it.
    QTemporaryDir install;
    ASSERT_TRUE(install.isValid());
    ASSERT_TRUE(QDir().mkpath(install.filePath(QStringLiteral("bin"))));
    const QString copy = install.filePath(QStringLiteral("bin/tavrin"));
    ASSERT_TRUE(QFile::copy(clientProgram(), copy));

    Client client(copy);
    ASSERT_TRUE(client.waitForExit()) << client.output();
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client.exitCode(), 1);
    EXPECT_THAT(client.output(), HasSubstr("Failed to launch local Tavrin server.\n"));
}

TEST_F(ClientEndToEnd, ServerThatDropsTheSessionEndsTheRunWithAnApiError)
{
    // A server program that ends at once, closing its end of the session.
    QTemporaryDir install;
    QString copy;
    ASSERT_NO_FATAL_FAILURE(installWithFakeServer(install, "exit 0", &copy));

    Client client(copy);
    ASSERT_TRUE(client.waitForExit()) << client.output();
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client.exitCode(), 255) << client.output();  // -1
    EXPECT_THAT(client.output(),
                HasSubstr("A Tavrin API error has caused this application to shut down: Failed to "));
}

TEST_F(ClientEndToEnd, ServerThatStopsAnsweringEndsStartUpAfterTheReceiveTimeOut)
{
    // The session's first request ("superuser") waits for an answer that never comes,
    // or that stops part-way through its frame: the session's receive time-out of 15 s
    // ends the start-up.
    QElapsedTimer timer;
    timer.start();
    expectStartUpEndsWithApiError(
        {{"silent", "exec cat <&$5 >/dev/null"},
         {"stops mid-frame", answerThenListen(frame(R"({"success": true, "message": ""})").substr(0, 20))}},
        "Failed to receive response.");
    EXPECT_GE(timer.elapsed(), 15000);
}

TEST_F(ClientEndToEnd, ServerThatReportsNoIdentityEndsStartUpWithAnApiError)
{
    // "superuser" is answered, then "getServerInfo" without a usable server id or API
    // port: the client cannot reach such a server and ends its start-up at once (the
    // licences request after it would never be answered).
    const std::string ok = frame(R"({"success": true, "message": ""})");
    const auto answering = [&ok](const std::string& serverInfo) {
        return answerThenListen(ok + frame(serverInfo));
    };
    expectStartUpEndsWithApiError(
        {{"empty id, port 0",
          answering(R"({"success": true, "message": "", "return": {"serverId": "", "apiControlPort": 0}})")},
         {"no object", answering(R"({"success": true, "message": "", "return": "garbage"})")},
         {"port 0",
          answering(R"({"success": true, "message": "", "return": {"serverId": "s-1", "apiControlPort": 0}})")},
         {"id of the wrong type",
          answering(R"({"success": true, "message": "", "return": {"serverId": 7, "apiControlPort": 4000}})")},
         {"refused", answering(R"({"success": false, "message": "Not now."})")}},
        "The Local server did not report its server id and API port.");
}

TEST_F(ClientEndToEnd, KilledLocalServerLeadsToTheFatalDialogAndACleanExit)
{
    // An option without its value is reported with the help, and start-up goes on.
    Client client(clientProgram(), {QStringLiteral("--url")});
    const pid_t server = client.waitForLocalServer();
    ASSERT_NE(server, -1) << client.output();
    ASSERT_TRUE(client.waitForOutput(" ready, API port ")) << client.output();
    EXPECT_THAT(client.output(), HasSubstr("'--url'"));
    EXPECT_THAT(client.output(), HasSubstr("Oxbel:Tavrin:"));
    EXPECT_THAT(client.output(), HasSubstr("A 'tavrin://' URL specifying a Tavrin server"));

    ASSERT_EQ(::kill(server, SIGKILL), 0);
    // The liveness check runs every 10 s; it logs before it shows the dialog.
    ASSERT_TRUE(client.waitForOutput("The connection to the Local server has been lost."))
        << client.output();

    // Closing the windows dismisses the dialog, whose closing ends the run.
    client.terminate();
    ASSERT_TRUE(client.waitForExit()) << client.output();
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client.exitCode(), 0) << client.output();
    EXPECT_THAT(client.output(), Not(HasSubstr("A Tavrin API error")));
    EXPECT_FALSE(exists(server));
}

// One client at a time: a later start (as the URL handler makes for every link
// clicked) hands its URL to the running client and ends without starting a Local
// server of its own or touching the settings store.
TEST_F(ClientEndToEnd, LaterStartHandsItsUrlToTheRunningClientAndLeavesTheSettingsAlone)
{
    {
        QSettings settings = clientSettings();
        settings.setValue(QStringLiteral("theme/fontSize"), 1);
    }
    const QString store = clientSettings().fileName();
    Client running;
    ASSERT_TRUE(running.waitForOutput(" ready, API port ")) << running.output();
    const QByteArray storedBefore = fileBytes(store);
    const QDateTime changedBefore = QFileInfo(store).lastModified();

    // A URL that is no URL: the running client's own log tells that it arrived there.
    Client later(clientProgram(),
                 {QStringLiteral("--url"), QStringLiteral("tavrin://bad host/download?token=MORPAD.KITVEN.BRASCULTA")});
    ASSERT_TRUE(later.waitForExit()) << later.output();
    EXPECT_EQ(later.exitCode(), 0) << later.output();
    EXPECT_THAT(later.output(), HasSubstr("Tavrin is running already; it takes over from here."));
    EXPECT_THAT(later.output(), Not(HasSubstr(" ready, API port ")));
    EXPECT_EQ(fileBytes(store), storedBefore);
    EXPECT_EQ(QFileInfo(store).lastModified(), changedBefore);
    EXPECT_TRUE(running.waitForOutput("Not a URL: 'tavrin://bad host/download?token=***'")) << running.output();

    running.terminate();
    ASSERT_TRUE(running.waitForExit()) << running.output();
    EXPECT_EQ(running.exitCode(), 0) << running.output();
}

// A client that crashed leaves its lock and socket files behind; the next start is
// the client all the same.
TEST_F(ClientEndToEnd, CrashedClientDoesNotBlockTheNextStart)
{
    pid_t orphan = -1;
    {
        Client crashed;
        orphan = crashed.waitForLocalServer();
        ASSERT_NE(orphan, -1) << crashed.output();
        ASSERT_TRUE(crashed.waitForOutput(" ready, API port ")) << crashed.output();
        ASSERT_EQ(::kill(static_cast<pid_t>(crashed.pid()), SIGKILL), 0);
        ASSERT_TRUE(crashed.waitForExit());
    }
    // Its Local server ends once its client is gone; killed only should it linger.
    QElapsedTimer lingering;
    lingering.start();
    while (exists(orphan) && lingering.elapsed() < kExitMs)
        QThread::msleep(100);
    if (exists(orphan))
        ::kill(orphan, SIGKILL);

    Client next;
    ASSERT_TRUE(next.waitForOutput(" ready, API port ")) << next.output();
    next.terminate();
    ASSERT_TRUE(next.waitForExit()) << next.output();
    EXPECT_EQ(next.exitCode(), 0) << next.output();
}

// A settings store that cannot be read is moved aside as it is; the run starts on
// defaults, says so, and its exit save writes a fresh store.
TEST_F(ClientEndToEnd, DamagedSettingsFileIsMovedAsideAndTheRunStartsOnDefaults)
{
    const QString store = clientSettings().fileName();
    const QByteArray garbage("\x01\x02 garbage\nserver/receivePort=2000\n\xff\xfe[[[", 36);
    {
        QFile file(store);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(store).absolutePath()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(garbage);
    }

    Client client;
    const pid_t server = client.waitForLocalServer();
    ASSERT_NE(server, -1) << client.output();
    // Defaults: the garbage's receive port is not passed on.
    const std::vector<std::string> args = commandLineOf(server);
    ASSERT_GE(args.size(), 9u);
    EXPECT_EQ(args[7], "0");
    ASSERT_TRUE(client.waitForOutput(" ready, API port ")) << client.output();
    EXPECT_THAT(client.output(), HasSubstr("Settings file " + store.toStdString() + " could not be read; moved to "
                                           + store.toStdString() + ".damaged."));
    client.terminate();
    ASSERT_TRUE(client.waitForExit()) << client.output();
    EXPECT_EQ(client.exitCode(), 0) << client.output();

    EXPECT_EQ(fileBytes(store + QStringLiteral(".damaged")), garbage);
    EXPECT_FALSE(fileBytes(store).contains("garbage"));
    QSettings fresh(store, QSettings::IniFormat);
    EXPECT_TRUE(fresh.contains(QStringLiteral("MainWindow/size")));
    EXPECT_EQ(fresh.status(), QSettings::NoError);
}

// The Local location's bandwidth outlives restarts: each run reads the stored rates
// (the first as the client of before wrote them) and saves them again unchanged.
TEST_F(ClientEndToEnd, LocalBandwidthSurvivesRestarts)
{
    {
        QSettings settings = clientSettings();
        settings.setValue(QStringLiteral("local/incomingBandwidth"), storedRate(1234.0));
        settings.setValue(QStringLiteral("local/outgoingBandwidth"), storedRate(-1.0));
    }
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        Client client;
        ASSERT_TRUE(client.waitForOutput(" ready, API port ")) << client.output();
        client.terminate();
        ASSERT_TRUE(client.waitForExit()) << client.output();
        EXPECT_EQ(client.exitCode(), 0) << client.output();
        EXPECT_THAT(client.output(), Not(HasSubstr("unknown user type")));

        const QSettings settings = clientSettings();
        EXPECT_EQ(readStoredRate(settings, QStringLiteral("local/incomingBandwidth")), 1234.0);
        EXPECT_EQ(readStoredRate(settings, QStringLiteral("local/outgoingBandwidth")), -1.0);
    }
}

// A missing "tavrin.rc" is a warning: the main window opens all the same (closing it
// at the end saves its size).
TEST_F(ClientEndToEnd, MissingResourceFileGivesTheWarningAndTheWindowStillOpens)
{
    QTemporaryDir install;
    ASSERT_TRUE(install.isValid());
    ASSERT_TRUE(QDir().mkpath(install.filePath(QStringLiteral("bin/server"))));
    ASSERT_TRUE(QFile::copy(clientProgram(), install.filePath(QStringLiteral("bin/tavrin"))));
    ASSERT_TRUE(QFile::link(buildDir() + QStringLiteral("/bin/server/tavrin-embedded-server"),
                            install.filePath(QStringLiteral("bin/server/tavrin-embedded-server"))));

    Client client(install.filePath(QStringLiteral("bin/tavrin")));
    ASSERT_TRUE(client.waitForOutput(" ready, API port ")) << client.output();
    const std::string resourceFile = install.filePath(QStringLiteral("bin/../Resources/tavrin.rc")).toStdString();
    EXPECT_THAT(client.output(), HasSubstr("Failed to load Tavrin QT resources from path \"" + resourceFile + "\""));
    client.terminate();
    ASSERT_TRUE(client.waitForExit()) << client.output();
    EXPECT_EQ(client.exitCode(), 0) << client.output();
    EXPECT_TRUE(clientSettings().contains(QStringLiteral("MainWindow/size")));
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Known before any store is read: the client's every exit writes a rate.
    storedRateType();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
