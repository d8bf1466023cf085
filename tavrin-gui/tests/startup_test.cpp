// Start-up pieces of the client: the Local server's command line and settings, the
// verified loopback socket pair, the session-log roll and the log sink.

#include "app/startup.h"
#include "core/statusmessage.h"
#include "crashhandler.h"
#include "debug.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>

namespace fs = boost::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Shared by the tests here that look at log output. captureLine appends to it and a new LogCapture
// empties it, so a test sees just the lines logged since its own capture began.
std::vector<std::string> gLogLines;

void captureLine(void*, int, const char* line)
{
    gLogLines.emplace_back(line);
}

// Routes log lines into gLogLines for one test.
class LogCapture final {
public:
    // The initialiser copies the whole configuration before the body swaps the callback, so the
    // destructor can put back what was set before. A second capture started while one is alive
    // would empty the lines of the first.
    LogCapture()
        : mSaved(zv::debugConfig())
    {
        gLogLines.clear();
        zv::debugConfig().callback = captureLine;
    }
    ~LogCapture() { zv::debugConfig() = mSaved; }

private:
    zv::DebugConfig mSaved;
};

fs::path tempFolder(const QTemporaryDir& dir)
{
    return fs::path(dir.path().toStdString());
}

void touch(const fs::path& file, std::time_t modified)
{
    // The temporary stream closes at the end of this statement, before the time is set. Were it
    // still open, its late write of "x" would give the file the current time.
    fs::ofstream(file) << "x";
    fs::last_write_time(file, modified);
}

bool closeOnExec(const zv::NetSocket& socket)
{
    return (fcntl(socket.handle(), F_GETFD) & FD_CLOEXEC) != 0;
}

bool blocking(const zv::NetSocket& socket)
{
    return (fcntl(socket.handle(), F_GETFL) & O_NONBLOCK) == 0;
}

} // namespace

// An empty log path leaves out --log altogether, and switched-off telemetry adds
// --disable-telemetry at the end. The other options are passed with a value even when off, as in
// --recv-nat-traversal 0.
TEST(EmbeddedServerCommandLine, DefaultsGiveTheFixedArgumentsAndNoLog)
{
    EXPECT_THAT(embeddedServerArguments("/opt/tavrin/bin", 7, 9, 0, false, false, "", false),
                ElementsAre("/opt/tavrin/bin/server/tavrin-embedded-server", "server",
                            "--pre-established-listener", "7", "--pre-established-connection",
                            "9", "--recv-port", "0", "--recv-nat-traversal", "0",
                            "--trace-packets", "0", "--client-revision", "93921",
                            "--disable-telemetry"));
}

// With telemetry on there is no flag for it, so --log and its path close the list. The revision
// 93921 is also expected by the test before this one and by the CrashVersionText test, so a new
// revision has to be entered in all three.
TEST(EmbeddedServerCommandLine, OptionsAndLogPathAppearInOrder)
{
    EXPECT_THAT(embeddedServerArguments("/b", 3, 4, 2000, true, true, "/l/server_log_x.txt", true),
                ElementsAre("/b/server/tavrin-embedded-server", "server",
                            "--pre-established-listener", "3", "--pre-established-connection",
                            "4", "--recv-port", "2000", "--recv-nat-traversal", "1",
                            "--trace-packets", "1", "--client-revision", "93921", "--log",
                            "/l/server_log_x.txt"));
}

TEST(EmbeddedServerSettings, ReceivePortIsCutTo16BitsAndKeptOffThePrivilegedRange)
{
    // Declared before the settings and so destroyed after them: QSettings writes its pending
    // values on destruction, and the folder has to exist until then.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QSettings settings(dir.filePath(QStringLiteral("s.ini")), QSettings::IniFormat);

    const EmbeddedServerSettings none = readEmbeddedServerSettings(settings);
    EXPECT_EQ(none.receivePort, 0);
    EXPECT_FALSE(none.natTraversal);
    EXPECT_FALSE(none.telemetryEnabled);
    EXPECT_FALSE(none.saveSessionLogs);
    EXPECT_FALSE(none.tracePackets);

    // The stored number is first cut to its low 16 bits and then compared with 1024; a smaller
    // result becomes 0. So 65536 + 1024 gives 1024, 65536 + 464 gives 464 and from that 0, and -1
    // gives 65535.
    const struct {
        int stored;
        uint16_t passed;
    } ports[] = {{80, 0}, {1023, 0}, {1024, 1024}, {65535, 65535},
                 {65536 + 1024, 1024}, {65536 + 464, 0}, {-1, 65535}};
    for (const auto& port : ports) {
        settings.setValue(QStringLiteral("server/receivePort"), port.stored);
        EXPECT_EQ(readEmbeddedServerSettings(settings).receivePort, port.passed) << port.stored;
    }

    // A NAT type other than 0 (disabled) or 1 (enabled) counts as disabled.
    for (const auto& [stored, on] : {std::pair{0, false}, std::pair{1, true}, std::pair{2, false}, std::pair{-1, false}}) {
        settings.setValue(QStringLiteral("server/natTraversalType"), stored);
        EXPECT_EQ(readEmbeddedServerSettings(settings).natTraversal, on) << stored;
    }

    settings.setValue(QStringLiteral("server/natTraversalType"), 1);
    settings.setValue(QStringLiteral("server/telemetryEnabled"), true);
    settings.setValue(QStringLiteral("server/saveSessionLogs"), true);
    settings.setValue(QStringLiteral("server/tracePackets"), true);
    const EmbeddedServerSettings all = readEmbeddedServerSettings(settings);
    EXPECT_TRUE(all.natTraversal);
    EXPECT_TRUE(all.telemetryEnabled);
    EXPECT_TRUE(all.saveSessionLogs);
    EXPECT_TRUE(all.tracePackets);
}

TEST(LoopbackSocketPair, GivesTwoBlockingPrivateEndsOfOneConnection)
{
    ASSERT_TRUE(zv::initNetworking());
    LoopbackSocketPair pair;
    ASSERT_TRUE(createLoopbackSocketPair(pair));
    ASSERT_TRUE(pair.listener.isValid());
    ASSERT_TRUE(pair.serverEnd.isValid());
    ASSERT_TRUE(pair.clientEnd.isValid());

    for (const zv::NetSocket* socket : {&pair.listener, &pair.serverEnd, &pair.clientEnd}) {
        EXPECT_TRUE(closeOnExec(*socket));
        EXPECT_TRUE(blocking(*socket));
    }
    // SO_ACCEPTCONN reads 1 for a socket in the listening state, so this shows that the listener
    // still listens after the pair has been made.
    int listening = 0;
    socklen_t length = sizeof(listening);
    ASSERT_EQ(getsockopt(pair.listener.handle(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length), 0);
    EXPECT_EQ(listening, 1);

    // The verification's bytes are consumed: what one end sends next is what the other
    // end reads first.
    ASSERT_TRUE(pair.clientEnd.sendAll("ping", 4));
    char buffer[4] = {};
    ASSERT_TRUE(pair.serverEnd.receiveAll(buffer, 4));
    EXPECT_EQ(std::string(buffer, 4), "ping");

    zv::NetAddress address;
    ASSERT_TRUE(pair.listener.localAddress(&address));
    EXPECT_EQ(address.hostText(), "127.0.0.1");
}

TEST(LoopbackSocketPair, VerificationRejectsEndsOfDifferentConnections)
{
    ASSERT_TRUE(zv::initNetworking());
    LoopbackSocketPair first;
    LoopbackSocketPair second;
    ASSERT_TRUE(createLoopbackSocketPair(first));
    ASSERT_TRUE(createLoopbackSocketPair(second));
    // The sockets come out of createLoopbackSocketPair in blocking mode and are switched before
    // the check. What first.clientEnd sends goes to first.serverEnd, so a blocking read on
    // second.serverEnd would wait for bytes that never arrive.
    for (zv::NetSocket* socket : {&first.clientEnd, &first.serverEnd, &second.serverEnd})
        ASSERT_TRUE(socket->setNonBlocking(true));
    EXPECT_FALSE(verifySocketPair(first.clientEnd, second.serverEnd));
    EXPECT_TRUE(verifySocketPair(first.clientEnd, first.serverEnd));
}

// A connection that another process opens to the listener before the client's own
// reaches it is dropped, and the next attempt takes the client's.
TEST(LoopbackSocketPair, IntruderThatReachesTheListenerFirstIsDropped)
{
    ASSERT_TRUE(zv::initNetworking());
    zv::NetSocket listener = zv::NetSocket::createTcp();
    ASSERT_TRUE(listener.bind(zv::NetAddress::fromIPv4(INADDR_LOOPBACK, 0)));
    ASSERT_TRUE(listener.listen(SOMAXCONN));
    zv::NetAddress address;
    ASSERT_TRUE(listener.localAddress(&address));

    zv::NetSocket intruder = zv::NetSocket::createTcp();
    // This blocking connect returns once the connection sits in the listener's queue; nobody has
    // to accept it first. It is therefore ahead of the client's when acceptLoopbackClient starts
    // to accept.
    ASSERT_TRUE(intruder.connect(address));
    zv::NetSocket client = zv::NetSocket::createTcp();
    ASSERT_TRUE(client.setNonBlocking(true));
    // A non-blocking connect may report failure while the connection is still being made, so
    // WouldBlock and InProgress are accepted here. errno has to be read before another call can
    // overwrite it.
    if (!client.connect(address)) {
        ASSERT_THAT(zv::toNetError(errno), ::testing::AnyOf(zv::NetError::WouldBlock, zv::NetError::InProgress));
    }

    LoopbackSocketPair pair;
    ASSERT_TRUE(acceptLoopbackClient(listener, client, pair));
    zv::NetAddress clientLocal;
    zv::NetAddress serverPeer;
    ASSERT_TRUE(pair.clientEnd.localAddress(&clientLocal));
    ASSERT_TRUE(pair.serverEnd.peerAddress(&serverPeer));
    EXPECT_EQ(serverPeer, clientLocal);
    // The intruder's connection was accepted and closed.
    char byte = 0;
    // A result of 0 means that the other side closed the connection in good order. The intruder's
    // socket is blocking, so the test would hang here if its connection had been left open.
    EXPECT_EQ(::recv(intruder.handle(), &byte, 1, 0), 0);
}

TEST(LaunchEmbeddedServer, MissingProgramFailsAndKeepsTheConnectionEmpty)
{
    ASSERT_TRUE(zv::initNetworking());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    zv::Process process;
    zv::NetSocket connection;
    EXPECT_FALSE(launchEmbeddedServer(process, tempFolder(dir), connection, 0, false, false, "",
                                      false));
    EXPECT_FALSE(connection.isValid());
    EXPECT_FALSE(process.isRunning());
}

// A Local server that does not end after its "terminate" is given 5 s (7 s with NAT
// traversal) and then killed; one that ends in time is not.
TEST(StopEmbeddedServer, KillsAServerThatDoesNotEndAfterTheWait)
{
    // The elapsed time must lie from minimumMs up to, but not including, maximumMs. A killed case
    // starts at the full wait and leaves 1500 ms for the kill and a busy machine, as in 5000 to
    // 6500.
    struct Case {
        const char* name;
        const char* runFor;  // seconds
        bool natTraversal;
        qint64 minimumMs;
        qint64 maximumMs;
        bool killed;
    };
    const std::vector<Case> cases = {
        {"ends in time", "0.2", false, 0, 3000, false},
        {"does not end", "60", false, 5000, 6500, true},
        {"does not end, NAT traversal", "60", true, 7000, 8500, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zv::Process server;
        // sleep knows nothing of "terminate", so it stands for a server that ignores it. The 0.2 s
        // run ends by itself inside the 5 s wait; the 60 s run outlasts both the 5 s and the 7 s.
        ASSERT_TRUE(server.launchProcess({"/bin/sleep", c.runFor}, {}));
        // Created inside the loop and after the launch, so each case starts with no lines and a
        // message from the launch cannot get into the comparison.
        LogCapture capture;
        QElapsedTimer timer;
        timer.start();
        stopEmbeddedServer(server, c.natTraversal);
        const qint64 elapsed = timer.elapsed();
        EXPECT_GE(elapsed, c.minimumMs);
        EXPECT_LT(elapsed, c.maximumMs);
        EXPECT_FALSE(server.isRunning());
        if (c.killed) {
            EXPECT_EQ(server.exitCode(), zv::Process::ExitKilled);
            EXPECT_THAT(gLogLines, ElementsAre("Embedded server has not shut down in time: killing.\n"));
        } else {
            EXPECT_EQ(server.exitCode(), 0);
            EXPECT_TRUE(gLogLines.empty());
        }
    }
}

TEST(RollLogs, KeepsTheTenNewestRegularFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path folder = tempFolder(dir);
    // The file made in round i is i minutes newer than the first and is named 11 - i. Rounds 0 and
    // 1 make the oldest files, server_log_11.txt and server_log_10.txt, which must go;
    // server_log_0.txt to server_log_9.txt stay.
    const std::time_t base = 1700000000;
    // Named against their age, so that the order cannot come from the names.
    for (int i = 0; i < 12; ++i)
        touch(folder / ("server_log_" + std::to_string(11 - i) + ".txt"), base + i * 60);
    // Older than all the files, the folder would be the first to go if rollLogs took it for a log.
    // It must neither be removed nor counted among the ten.
    fs::create_directory(folder / "old");
    fs::last_write_time(folder / "old", base - 600);

    rollLogs(folder);

    std::vector<std::string> left;
    for (fs::directory_iterator it(folder), end; it != end; ++it)
        left.push_back(it->path().filename().string());
    // The directory iterator gives the entries in no set order, so both lists are sorted before
    // they are compared.
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected{"old"};
    for (int i = 0; i < 10; ++i)
        expected.push_back("server_log_" + std::to_string(i) + ".txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_THAT(left, ElementsAreArray(expected));
}

// Eleven entries, but ten regular files: a count that took in the folder would exceed ten and cost
// f0, the oldest file.
TEST(RollLogs, TenFilesAndAFolderAreLeftAlone)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path folder = tempFolder(dir);
    for (int i = 0; i < 10; ++i)
        touch(folder / ("f" + std::to_string(i)), 1700000000 + i);
    fs::create_directory(folder / "sub");
    rollLogs(folder);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 11);
}

TEST(CreateDirectoryLogged, CreatesParentsOrLogsWhyNot)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path folder = tempFolder(dir);
    LogCapture capture;

    EXPECT_TRUE(createDirectoryLogged(folder / "a" / "b" / "logs"));
    EXPECT_TRUE(fs::is_directory(folder / "a" / "b" / "logs"));
    EXPECT_TRUE(createDirectoryLogged(folder / "a"));  // already there
    EXPECT_TRUE(gLogLines.empty());

    // A regular file in the place of a parent folder makes the creation fail whatever rights the
    // user running the test has.
    touch(folder / "file", 1700000000);
    EXPECT_FALSE(createDirectoryLogged(folder / "file" / "logs"));
    EXPECT_THAT(gLogLines, ElementsAre("Could not create directory: " + (folder / "file" / "logs").string()
                                       + ".\n"));
}

// A file that cannot be opened gives the same empty array as an empty file, so existence is
// checked separately with QFile::exists.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A settings store that QSettings cannot read is moved aside whole, so that the run
// starts on defaults and its saves start a new file; a readable or a missing store is
// left alone.
TEST(DamagedSettings, UnreadableStoreIsMovedAsideAndOthersAreLeftAlone)
{
    // The length covers the literal without its closing null: 17 bytes for the first line, 17 for
    // the second and 6 for the last make 40.
    const QByteArray garbage("\x01\x02 not a setting\nreceivePort=2000\n\xff\xfe[[[\n", 40);
    struct Case {
        const char* name;
        std::optional<QByteArray> bytes;
        bool damaged;
    };
    const std::vector<Case> cases = {
        {"garbage", garbage, true},
        {"readable", QByteArray("[server]\nreceivePort=2000\n"), false},
        {"missing", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString file = dir.filePath(QStringLiteral("Oxbel:Tavrin.conf"));
        const QString aside = file + QStringLiteral(".damaged");
        if (c.bytes) {
            ASSERT_TRUE(writeBytes(file, *c.bytes));
        }
        // An older file is laid down under the aside name in each case, so the damaged case has to
        // replace it and cannot stop because the name is taken.
        ASSERT_TRUE(writeBytes(aside, "an older damaged store"));
        LogCapture capture;

        const std::optional<DamagedSettings> damaged = setAsideDamagedSettings(file);
        ASSERT_EQ(damaged.has_value(), c.damaged);
        if (!c.damaged) {
            EXPECT_EQ(QFile::exists(file), c.bytes.has_value());
            if (c.bytes) {
                EXPECT_EQ(fileBytes(file), *c.bytes);
            }
            EXPECT_TRUE(gLogLines.empty());
            // damaged is empty here, and the checks below dereference it.
            continue;
        }
        EXPECT_EQ(damaged->file, file);
        EXPECT_EQ(damaged->aside, aside);
        EXPECT_FALSE(QFile::exists(file));
        EXPECT_EQ(fileBytes(aside), garbage);  // replaces the older one, byte for byte
        ASSERT_EQ(gLogLines.size(), 1u);
        EXPECT_THAT(gLogLines[0], ::testing::HasSubstr("could not be read; moved to " + aside.toStdString()));
        // What the run reads and saves next starts from nothing.
        QSettings next(file, QSettings::IniFormat);
        // A file that does not exist is no error to QSettings. No keys means that nothing of the
        // garbage, not even its well-formed receivePort line, is carried over.
        EXPECT_EQ(next.status(), QSettings::NoError);
        EXPECT_TRUE(next.allKeys().isEmpty());
        EXPECT_EQ(damagedSettingsMessage(*damaged).text().toStdString(),
                  "The settings file " + file.toStdString() + " could not be read; it was moved to "
                      + aside.toStdString() + " and Tavrin started with default settings.");
    }
}

TEST(LogSink, StampsEachLineIntoTheCrashReportRing)
{
    // The ring is shared by the whole process, so earlier lines are cleared first; the size check
    // below relies on it holding just this one.
    zv::clearTtyLines();
    logSink(nullptr, zv::Error, "something failed\n");
    const std::string ring = zv::ttyText();
    // "%m-%d-%y %H:%M:%S - " then the line as the logger made it.
    ASSERT_EQ(ring.size(), 17 + 3 + 17u);
    // The 37 characters are 17 of stamp, 3 for " - " and 17 for the message with its newline. Each
    // field of the stamp is two digits wide, so the first dash is at index 2 and the space at
    // index 8 at any time of day.
    EXPECT_EQ(ring.substr(2, 1), "-");
    EXPECT_EQ(ring.substr(8, 1), " ");
    EXPECT_EQ(ring.substr(17), " - something failed\n");
}

TEST(CrashVersionText, NamesTheRealPlatformAndTheRevision)
{
    const std::string text = crashVersionText();
    EXPECT_NE(text.find("\nLinux_x64\n"), std::string::npos);
    // The last 7 characters are two newlines and five digits, so a blank line stands before the
    // revision and nothing follows it.
    EXPECT_EQ(text.substr(text.size() - 7), "\n\n93921");
}
