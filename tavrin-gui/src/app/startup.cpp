#include "startup.h"

#include "core/localserversettings.h"
#include "core/statusmessage.h"
#include "sendreceive/serverexchange.h"
#include "crashhandler.h"
#include "debug.h"
#include "readwritelock.h"
#include "timer.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

constexpr int kPairAttempts = 3;
constexpr int kPairWaitMs = 100;
constexpr double kTransferLimitUs = 100000.0;
constexpr std::size_t kKeptSessionLogs = 10;
// How long the Local server has to end after its "terminate"; NAT traversal takes
// longer to wind down.
constexpr int kServerWaitMs = 5000;
constexpr int kServerWaitNatMs = 7000;
// How long a killed Local server has to be gone before the client ends without it:
// one with a thread stuck in a file system that does not answer cannot end until the
// file system answers, and the client would hold the one-client lock all that time.
constexpr int kKilledServerWaitMs = 2000;

// Serialises logSink: the ring of recent lines must receive whole lines in one order.
zv::ReadWriteLock sLogLock;

uint32_t randomValue()
{
    uint32_t value = 0;
    while (getrandom(&value, sizeof(value), 0) != static_cast<ssize_t>(sizeof(value))) {
        if (errno != EINTR)
            break;
    }
    return value;
}

// Moves exactly four bytes on a non-blocking socket, retrying while the socket is not
// ready, within the time limit of one transfer.
bool transfer(const zv::NetSocket& socket, uint32_t* value, bool sending)
{
    char* bytes = reinterpret_cast<char*>(value);
    std::size_t done = 0;
    const double start = zv::nowMicroseconds();
    while (done < sizeof(*value)) {
        const ssize_t result = sending
            ? ::send(socket.handle(), bytes + done, sizeof(*value) - done, MSG_NOSIGNAL)
            : ::recv(socket.handle(), bytes + done, sizeof(*value) - done, 0);
        if (result > 0) {
            done += static_cast<std::size_t>(result);
        } else if (result == 0 && !sending) {
            return false;  // the peer closed
        } else {
            const zv::NetError error = zv::toNetError(errno);
            if (error != zv::NetError::Interrupted && error != zv::NetError::WouldBlock)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (zv::nowMicroseconds() - start > kTransferLimitUs)
            return false;
    }
    return true;
}

bool sameAddress(const zv::NetAddress& a, const zv::NetAddress& b)
{
    return a.isValid() && b.isValid() && a == b;
}

// One accept of the pending connection and the checks on it.
bool acceptAndVerify(const zv::NetSocket& listener, const zv::NetSocket& client,
                     zv::NetSocket& accepted)
{
    if (!zv::waitHas(zv::waitSocket(listener, zv::WaitResult::Readable, kPairWaitMs),
                     zv::WaitResult::Readable))
        return false;
    accepted = zv::acceptConnection(listener);
    if (!accepted.isValid())
        return false;
    if (accepted.setNonBlocking(true)
        && zv::waitHas(zv::waitSocket(client, zv::WaitResult::Writable, kPairWaitMs),
                       zv::WaitResult::Writable)
        && verifySocketPair(client, accepted)) {
        return true;
    }
    accepted.close();
    return false;
}

int terminationPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    const int saved = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(terminationPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

EmbeddedServerSettings readEmbeddedServerSettings(const QSettings& settings)
{
    LocalServerSettings stored;
    stored.load(settings);
    EmbeddedServerSettings result;
    // The ports below 1024 are not ours to take.
    result.receivePort = stored.receivePort < 1024 ? 0 : stored.receivePort;
    result.natTraversal = stored.natTraversalType == LocalServerSettings::NatEnabled;
    result.telemetryEnabled = stored.telemetryEnabled;
    result.saveSessionLogs = stored.saveSessionLogs;
    result.tracePackets = stored.tracePackets;
    return result;
}

std::optional<DamagedSettings> setAsideDamagedSettings(const QString& file)
{
    QSettings::Status status = QSettings::NoError;
    {
        const QSettings probe(file, QSettings::IniFormat);
        // The file is read on first use; only then does the status tell.
        probe.allKeys();
        status = probe.status();
    }
    if (status == QSettings::NoError)
        return std::nullopt;

    DamagedSettings damaged{file, file + QStringLiteral(".damaged")};
    const QByteArray from = QFile::encodeName(file);
    if (std::rename(from.constData(), QFile::encodeName(damaged.aside).constData()) == 0) {
        ZV_LOG_ERROR("Settings file %s could not be read; moved to %s.", from.constData(),
                     QFile::encodeName(damaged.aside).constData());
    } else {
        ZV_LOG_ERROR("Settings file %s could not be read nor moved aside: %s", from.constData(), std::strerror(errno));
        damaged.aside.clear();
    }
    return damaged;
}

StatusMessage damagedSettingsMessage(const DamagedSettings& damaged)
{
    const QString file = QDir::toNativeSeparators(damaged.file);
    if (damaged.aside.isEmpty()) {
        return StatusMessage(
            QCoreApplication::translate("Startup", "The settings file %1 could not be read; Tavrin started with default settings.")
                .arg(file));
    }
    return StatusMessage(QCoreApplication::translate("Startup", "The settings file %1 could not be read; it was moved to "
                                                                "%2 and Tavrin started with default settings.")
                             .arg(file, QDir::toNativeSeparators(damaged.aside)));
}

bool verifySocketPair(const zv::NetSocket& client, const zv::NetSocket& server)
{
    zv::NetAddress clientLocal;
    zv::NetAddress clientPeer;
    zv::NetAddress serverLocal;
    zv::NetAddress serverPeer;
    if (!client.localAddress(&clientLocal) || !client.peerAddress(&clientPeer)
        || !server.localAddress(&serverLocal) || !server.peerAddress(&serverPeer))
        return false;
    // Rejects a connection that another process made to the listener first.
    if (!sameAddress(clientLocal, serverPeer) || !sameAddress(clientPeer, serverLocal))
        return false;

    uint32_t clientValue = randomValue();
    uint32_t serverValue = randomValue();
    uint32_t clientReceived = 0;
    uint32_t serverReceived = 0;
    return transfer(client, &clientValue, true) && transfer(server, &serverValue, true)
        && transfer(client, &clientReceived, false) && transfer(server, &serverReceived, false)
        && serverReceived == clientValue && clientReceived == serverValue;
}

bool createLoopbackSocketPair(LoopbackSocketPair& pair)
{
    zv::NetSocket listener = zv::NetSocket::createTcp();
    if (!listener.isValid() || !listener.setNoDelay(true))
        return false;
    zv::NetSocket client = zv::NetSocket::createTcp();
    if (!client.isValid() || !client.setNoDelay(true) || !client.setNonBlocking(true))
        return false;

    zv::NetAddress address = zv::NetAddress::fromIPv4(INADDR_LOOPBACK, 0);
    if (!listener.bind(address) || !listener.listen(SOMAXCONN) || !listener.localAddress(&address))
        return false;
    if (!address.isValid()) {
        zv::setNetError(zv::NetError::Invalid);
        return false;
    }
    if (!client.connect(address)) {
        const zv::NetError error = zv::toNetError(errno);
        if (error != zv::NetError::WouldBlock && error != zv::NetError::InProgress)
            return false;
    }
    return acceptLoopbackClient(listener, client, pair);
}

bool acceptLoopbackClient(zv::NetSocket& listener, zv::NetSocket& client, LoopbackSocketPair& pair)
{
    for (int attempt = 0; attempt < kPairAttempts; ++attempt) {
        zv::NetSocket accepted;
        if (!acceptAndVerify(listener, client, accepted))
            continue;
        if (!client.setNonBlocking(false) || !accepted.setNonBlocking(false))
            continue;
        pair.listener = std::move(listener);
        pair.serverEnd = std::move(accepted);
        pair.clientEnd = std::move(client);
        return true;
    }
    return false;
}

std::vector<std::string> embeddedServerArguments(const fs::path& executableFolder,
                                                 int listenerHandle, int connectionHandle,
                                                 uint16_t receivePort, bool natTraversal,
                                                 bool tracePackets, const std::string& logPath,
                                                 bool telemetryEnabled)
{
    std::vector<std::string> args{
        (executableFolder / "server" / "tavrin-embedded-server").string(),
        "server",
        "--pre-established-listener", std::to_string(listenerHandle),
        "--pre-established-connection", std::to_string(connectionHandle),
        "--recv-port", std::to_string(receivePort),
        "--recv-nat-traversal", natTraversal ? "1" : "0",
        "--trace-packets", tracePackets ? "1" : "0",
        "--client-revision", std::to_string(kClientRevision),
    };
    if (!logPath.empty()) {
        args.emplace_back("--log");
        args.push_back(logPath);
    }
    if (!telemetryEnabled)
        args.emplace_back("--disable-telemetry");
    return args;
}

bool launchEmbeddedServer(zv::Process& process, const fs::path& executableFolder,
                          zv::NetSocket& connection, uint16_t receivePort, bool natTraversal,
                          bool tracePackets, const std::string& logPath, bool telemetryEnabled)
{
    LoopbackSocketPair pair;
    if (!createLoopbackSocketPair(pair))
        return false;
    const std::set<int> inherit{pair.listener.handle(), pair.serverEnd.handle()};
    const std::vector<std::string> args = embeddedServerArguments(
        executableFolder, pair.listener.handle(), pair.serverEnd.handle(), receivePort,
        natTraversal, tracePackets, logPath, telemetryEnabled);
    if (!process.launchProcess(args, inherit))
        return false;
    connection = std::move(pair.clientEnd);
    return true;
}

void stopEmbeddedServer(zv::Process& process, bool natTraversal)
{
    process.wait(natTraversal ? kServerWaitNatMs : kServerWaitMs);
    if (!process.isRunning())
        return;
    ZV_LOG_DETAIL("Embedded server has not shut down in time: killing.");
    if (!process.killWithin(kKilledServerWaitMs))
        ZV_LOG_WARNING("%s", "Embedded server has not ended after it was killed: the system collects it later.");
}

void logSink(void*, int, const char* line)
{
    zv::ReadWriteLock::ScopedLock lock(sLogLock);
    std::string stamped = zv::timeString(zv::TimeFormat::Display);
    stamped += " - ";
    stamped += line;
    zv::addTtyText(stamped.c_str());
}

bool createDirectoryLogged(const fs::path& folder)
{
    boost::system::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        ZV_LOG_ERROR("Could not create directory: %s.", folder.string().c_str());
        return false;
    }
    return true;
}

void rollLogs(const fs::path& logsFolder)
{
    try {
        std::vector<std::pair<std::time_t, fs::path>> files;
        for (fs::directory_iterator it(logsFolder), end; it != end; ++it) {
            if (fs::is_regular_file(it->status()))
                files.emplace_back(fs::last_write_time(it->path()), it->path());
        }
        if (files.size() <= kKeptSessionLogs)
            return;
        std::sort(files.begin(), files.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i + kKeptSessionLogs < files.size(); ++i)
            fs::remove(files[i].second);
    } catch (const fs::filesystem_error& e) {
        ZV_ASSERTION_ERROR("Log roll error: %s", e.what());
    }
}

std::string crashVersionText()
{
    return std::string(__DATE__ " " __TIME__) + "\nLinux_x64\n" + buildConfigurationName().toStdString() + "\n\n"
        + std::to_string(kClientRevision);
}

void catchTerminationSignals()
{
    if (terminationPipe[0] != -1 || ::pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signalNumber, &action, nullptr);
}

namespace {

// How often a close waits to see whether the exchange it cancelled has ended.
constexpr int kCloseRetryMs = 50;

// Windows do not close while an exchange holds input back (a close would ask its
// questions in the middle of it, and the hold refuses it): the exchange is cancelled
// first, and the windows close once it has given up. The hold outlasts the exchange by
// the end in which the input given meanwhile is handled, and a signal handled there
// waits as well: a close tried then would be refused and the signal lost.
void closeAllWindowsOnceNoExchangeWaits()
{
    if (ServerExchange::running() || ServerExchange::holdingInput()) {
        ServerExchange::cancelForQuit();
        QTimer::singleShot(kCloseRetryMs, &closeAllWindowsOnceNoExchangeWaits);
        return;
    }
    QApplication::closeAllWindows();
    // Closing the last window does not always end the event loop (Qt skips that quit
    // while anything holds its quit lock): the request ends it once every window has
    // closed, unless one refused, as the exit confirmation may.
    const QWidgetList windows = QApplication::topLevelWidgets();
    const bool anyOpen = std::any_of(windows.begin(), windows.end(), [](const QWidget* window) {
        return window->isVisible() && window->testAttribute(Qt::WA_QuitOnClose);
    });
    if (!anyOpen)
        QCoreApplication::quit();
    else
        ServerExchange::quitDeclined();
}

} // namespace

void closeWindowsOnTerminationSignals(QObject* parent)
{
    catchTerminationSignals();
    if (terminationPipe[0] == -1)
        return;
    auto* notifier = new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char buffer[16];
        while (::read(terminationPipe[0], buffer, sizeof(buffer)) > 0) {
        }
        closeAllWindowsOnceNoExchangeWaits();
    });
}
