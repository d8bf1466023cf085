// tavrin-embedded-server: the Local server that the Tavrin client starts with two
// inherited sockets, or a standalone server used as a remote location.

#include "api/requestregistry.h"
#include "api/serverstate.h"
#include "api/userjoblimits.h"
#include "apisecuritycontext.h"
#include "debug.h"
#include "net/apiserver.h"
#include "netsocket.h"
#include "platform.h"
#include "state/serverconfig.h"
#include "state/statefile.h"
#include "util/passwordhash.h"
#include "util/randomid.h"

#include <openssl/rand.h>

#include <arpa/inet.h>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <functional>
#include <malloc.h>
#include <thread>
#include <utility>
#include <unistd.h>

using namespace zv;
using namespace zv::tavrin;
using namespace zv::tavrin::server;

namespace {

constexpr int ExitBadCommandLine = 2;
constexpr int ExitStartupFailure = 3;

FILE* gLogFile = nullptr;

// Without --log only warnings and errors are worth a line (on stderr); with it,
// everything is appended to the file.
bool setUpLogging(const ServerConfig& config)
{
    DebugConfig& debug = debugConfig();
    if (config.logPath.empty()) {
        debug.output = stderr;
        debug.levelMask = Warning | Error | Assertion | Fatal;
        return true;
    }
    // The log names the paths and users of every request: readable by its owner
    // alone, also when an older run left it wider open.
    const int fd = ::open(config.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && ::fchmod(fd, 0600) == 0)
        gLogFile = ::fdopen(fd, "a");
    if (!gLogFile) {
        std::fprintf(stderr, "tavrin-embedded-server: cannot open log file %s: %s\n", config.logPath.c_str(),
                     std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    std::setvbuf(gLogFile, nullptr, _IOLBF, 0);
    debug.output = gLogFile;
    return true;
}

std::string makeUuid()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        ::getrandom(bytes, sizeof bytes, 0);
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// An inherited descriptor must be a stream socket; the listener must listen and
// the connection's peer must be 127.0.0.1.
bool checkInheritedSocket(int fd, bool listener, std::string& error)
{
    const std::string what = listener ? "--pre-established-listener" : "--pre-established-connection";
    struct stat st
    { };
    int type = 0;
    socklen_t length = sizeof type;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
        type != SOCK_STREAM) {
        error = what + " " + std::to_string(fd) + " is not a stream socket";
        return false;
    }
    if (listener) {
        int accepting = 0;
        length = sizeof accepting;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || !accepting) {
            error = what + " " + std::to_string(fd) + " is not listening";
            return false;
        }
    } else {
        sockaddr_in peer {};
        socklen_t peerLength = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 || peer.sin_family != AF_INET ||
            ntohl(peer.sin_addr.s_addr) != INADDR_LOOPBACK) {
            error = what + " " + std::to_string(fd) + " is not connected to 127.0.0.1";
            return false;
        }
    }
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        error = what + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// SIGINT and SIGTERM end the run like "terminate": the signals are blocked in
// every thread and taken by one waiting thread.
void blockStopSignals(sigset_t& signals)
{
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void watchStopSignals(ServerState& state, const sigset_t& signals)
{
    std::thread([&state, signals] {
        int signal = 0;
        if (sigwait(&signals, &signal) == 0) {
            ZV_LOG_INFO("Stopping on signal %d", signal);
            state.requestStop();
        }
    }).detach();
}

int runServer(ServerState& state, ApiServer& api, const sigset_t& signals)
{
    watchStopSignals(state, signals);
    if (!api.start()) {
        ZV_LOG_ERROR("Cannot start the API listener");
        return ExitStartupFailure;
    }
    state.waitForStop();
    // The client kills a Local server that takes more than 5 s after "terminate".
    RequestRegistry::instance().runStopHooks(state);
    api.stop(3000);
    // The jobs of the closed connections use the server's parts, which go when the
    // state does: none may outlive them. Threads stuck in the file system past the
    // wait are left behind by ending here (the state is saved by now).
    if (!state.component<UserJobLimits>().pool().stop(JobPool::kEndWait)) {
        ZV_LOG_ERROR("Request threads have not returned; the server ends without them");
        std::fflush(nullptr);
        std::_Exit(0);
    }
    ZV_LOG_INFO("Server stopped");
    return 0;
}

int runLocal(const ServerConfig& config, const sigset_t& signals)
{
    std::string error;
    if (!checkInheritedSocket(config.listenerFd, true, error) ||
        !checkInheritedSocket(config.connectionFd, false, error)) {
        std::fprintf(stderr, "tavrin-embedded-server: %s\n", error.c_str());
        return ExitBadCommandLine;
    }
    ZV_LOG_INFO("Local server starting (client revision %s)", config.clientRevision.c_str());
    if (config.natTraversal)
        ZV_LOG_INFO("NAT traversal was requested; this server does no NAT traversal");

    NetSocket listener(config.listenerFd);
    // A queue as long as the system allows, whatever the client chose: a burst of
    // other users' connections, each refused, must not crowd out the user's own.
    listener.listen(SOMAXCONN);
    NetSocket connection(config.connectionFd);
    NetAddress listenAddress;
    listener.localAddress(&listenAddress);

    const std::string userName = currentUserName();
    if (userName.empty()) {
        std::fprintf(stderr, "tavrin-embedded-server: cannot tell the current user's name\n");
        return ExitStartupFailure;
    }
    std::string key = randomAlphanumeric(kLocalKeyLength);
    ServerState state(config, makeUuid(), hostName());
    state.users().setLocalUser(userName, key);
    state.setLocalKey(std::move(key));
    state.setApiControlPort(listenAddress.port());

    ApiServer api(state, nullptr);
    api.addListener(std::move(listener));
    // The receiver must be up before the first getServerInfo can ask for its port.
    // Without it the client can still browse and manage this computer, so a Local
    // server goes on (reporting receiver port 0) rather than leave the client with
    // no Local location at all.
    if (!RequestRegistry::instance().runStartHooks(state, error))
        ZV_LOG_ERROR("%s", error.c_str());
    api.serve(std::move(connection), true);
    return runServer(state, api, signals);
}

bool prepareStateDir(const std::string& dir, std::string& error)
{
    std::string partial;
    for (size_t pos = 0; pos != std::string::npos;) {
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "Cannot create state folder " + dir + ": " + std::strerror(errno);
            return false;
        }
    }
    struct stat st
    { };
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "State folder " + dir + " is not a folder";
        return false;
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        error = "State folder " + dir + " must not be accessible by others (chmod 700)";
        return false;
    }
    return true;
}

// The users file and the state folder hold the password hashes and the server's
// secrets: inside a served root a user could read and rewrite them through the
// server. "" or the refusal.
std::string secretsInsideRoots(const ServerConfig& config)
{
    // The real path, also of a state folder not made yet: its nearest existing parent resolved.
    const std::function<std::string(const std::string&)> real = [&real](const std::string& path) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved))
            return std::string(resolved);
        const auto slash = path.find_last_of('/');
        if (slash == std::string::npos || slash == 0)
            return path;
        return real(path.substr(0, slash)) + path.substr(slash);
    };
    const std::pair<const char*, std::string> secrets[] = {{"users file", config.usersFile},
                                                           {"state folder", config.stateDir}};
    for (const auto& root : config.roots) {
        const std::string realRoot = real(root);
        const std::string prefix = realRoot == "/" ? realRoot : realRoot + "/";
        for (const auto& [what, path] : secrets) {
            if (path.empty())
                continue;
            const std::string realPath = real(path);
            if (realPath == realRoot || realPath.rfind(prefix, 0) == 0)
                return std::string("The ") + what + " " + path + " is inside the served root " + root +
                    ": move it out of every --root";
        }
    }
    return {};
}

// The server id survives restarts in the state folder; without one it is new per run.
std::string loadServerId(const std::string& stateDir)
{
    if (stateDir.empty())
        return makeUuid();
    const StateFile file(stateDir + "/server-id");
    std::string text;
    std::string error;
    if (file.read(&text, &error) == StateFile::ReadResult::Read) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        if (text.size() == 36)
            return text;
        ZV_LOG_ERROR("Ignoring malformed server id in %s", file.path().c_str());
    } else if (!error.empty()) {
        ZV_LOG_ERROR("%s", error.c_str());
    }
    const std::string id = makeUuid();
    if (!file.write(id + "\n", &error))
        ZV_LOG_ERROR("Cannot keep the server id: %s", error.c_str());
    return id;
}

int runStandalone(const ServerConfig& config, const sigset_t& signals)
{
    std::string error;
    for (const auto& root : config.roots) {
        struct stat st
        { };
        if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "tavrin-embedded-server: root %s is not a folder\n", root.c_str());
            return ExitStartupFailure;
        }
    }
    error = secretsInsideRoots(config);
    if (!error.empty()) {
        std::fprintf(stderr, "tavrin-embedded-server: %s\n", error.c_str());
        return ExitStartupFailure;
    }
    if (!config.stateDir.empty() && !prepareStateDir(config.stateDir, error)) {
        std::fprintf(stderr, "tavrin-embedded-server: %s\n", error.c_str());
        return ExitStartupFailure;
    }
    if (!config.stateDir.empty())
        StateFile::removeTemporaries(config.stateDir);
    ServerState state(config, loadServerId(config.stateDir),
                      config.serverName.empty() ? hostName() : config.serverName);
    if (!state.users().load(config.usersFile, config.roots, error)) {
        std::fprintf(stderr, "tavrin-embedded-server: %s\n", error.c_str());
        return ExitStartupFailure;
    }
    ApiSecurityContext::Ref tls;
    if (!config.tlsCert.empty()) {
        tls = ApiSecurityContext::createServer(config.tlsCert, config.tlsKey);
        if (!tls) {
            std::fprintf(stderr, "tavrin-embedded-server: cannot use certificate %s with key %s\n",
                         config.tlsCert.c_str(), config.tlsKey.c_str());
            return ExitStartupFailure;
        }
    }
    ApiServer api(state, tls);
    for (const auto& address : config.listen) {
        std::uint16_t port = 0;
        if (!api.listen(address.host, address.port, port, error)) {
            std::fprintf(stderr, "tavrin-embedded-server: %s\n", error.c_str());
            return ExitStartupFailure;
        }
        if (state.apiControlPort() == 0)
            state.setApiControlPort(port);
        // Scripts and tests that asked for port 0 learn the real one here.
        std::printf("Listening on %s:%u\n", address.host.c_str(), static_cast<unsigned>(port));
        std::fflush(stdout);
    }
    if (!RequestRegistry::instance().runStartHooks(state, error)) {
        std::fprintf(stderr, "tavrin-embedded-server: %s\n", error.c_str());
        RequestRegistry::instance().runStopHooks(state);
        return ExitStartupFailure;
    }
    return runServer(state, api, signals);
}

int hashPassword()
{
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty()) {
        std::fprintf(stderr, "tavrin-embedded-server: no password on standard input\n");
        secureWipe(password);
        return ExitBadCommandLine;
    }
    const std::string hash = PasswordHash::create(password);
    secureWipe(password);
    if (hash.empty())
        return ExitStartupFailure;
    std::printf("%s\n", hash.c_str());
    return 0;
}

// Large blocks (kept job results, listings being built) get mappings of their
// own, given back whole when freed. The allocator would otherwise raise this
// threshold after the first such block is freed and serve the next ones from
// heaps, where what is freed among kept results stays with the process.
void keepLargeBlocksApart()
{
#ifdef M_MMAP_THRESHOLD
    constexpr int kLargeBlock = 256 * 1024;
    mallopt(M_MMAP_THRESHOLD, kLargeBlock);
#endif
}

} // namespace

int main(int argc, char** argv)
{
    keepLargeBlocksApart();
    std::string error;
    std::vector<std::string> warnings;
    const auto config = ServerConfig::parse(argc, argv, error, warnings);
    if (!config) {
        std::fprintf(stderr, "tavrin-embedded-server: %s\n\n%s", error.c_str(), ServerConfig::usage().c_str());
        return ExitBadCommandLine;
    }
    switch (config->mode) {
    case ServerConfig::Mode::Help: std::printf("%s", ServerConfig::usage().c_str()); return 0;
    case ServerConfig::Mode::HashPassword: return hashPassword();
    default: break;
    }
    if (config->helpStandalone) {
        std::printf("%s", ServerConfig::standaloneUsage().c_str());
        return 0;
    }
    if (!setUpLogging(*config))
        return ExitStartupFailure;
    for (const auto& warning : warnings)
        ZV_LOG_WARNING("%s", warning.c_str());

    sigset_t signals;
    blockStopSignals(signals);
    initNetworking();
    ApiSecurityContext::initialize();
    const int code = config->isLocal() ? runLocal(*config, signals) : runStandalone(*config, signals);
    ApiSecurityContext::cleanup();
    if (gLogFile) {
        debugConfig().output = stderr;
        std::fclose(gLogFile);
    }
    return code;
}
