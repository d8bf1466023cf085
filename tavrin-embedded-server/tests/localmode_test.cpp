// The Local server as the client starts it: two inherited sockets, the control
// connection without login, the local key, and the two ways the run ends.

#include "serverprocess.h"

#include "api.h"
#include "jsonnode.h"
#include "netsocket.h"
#include "platform.h"

#include <gtest/gtest.h>

#include "datapeer.h"
#include "testsupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

using namespace servertest;
using zv::tavrin::API;
using namespace std::chrono_literals;

namespace {

// A loopback listener and one connection accepted on it, as the client prepares them.
struct SocketPair
{
    zv::NetSocket listener;
    zv::NetSocket serverEnd;
    zv::NetSocket clientEnd;
    std::uint16_t port = 0;

    bool make()
    {
        listener = zv::NetSocket::createTcp();
        if (!listener.bind(zv::NetAddress::fromIPv4(INADDR_LOOPBACK, 0)) || !listener.listen(16))
            return false;
        zv::NetAddress bound;
        listener.localAddress(&bound);
        port = bound.port();
        clientEnd = zv::NetSocket::createTcp();
        if (!clientEnd.connect(bound))
            return false;
        serverEnd = zv::acceptConnection(listener);
        return serverEnd.isValid();
    }
};

std::vector<std::string> localArguments(int listener, int connection)
{
    return {"server",
            "--pre-established-listener",
            std::to_string(listener),
            "--pre-established-connection",
            std::to_string(connection),
            "--recv-port",
            "0",
            "--recv-nat-traversal",
            "0",
            "--trace-packets",
            "0",
            "--client-revision",
            "93921",
            "--disable-telemetry"};
}

class LocalModeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        initTls();
        ASSERT_TRUE(mSockets.make());
        mLog = makeTempDir() + "/server_log.txt";
        auto args = localArguments(mSockets.listener.handle(), mSockets.serverEnd.handle());
        args.insert(args.end() - 1, {"--log", mLog});
        ASSERT_TRUE(mServer.start(args, {mSockets.listener.handle(), mSockets.serverEnd.handle()}));
        // The server owns its ends now, as it does when the client starts it.
        mSockets.serverEnd.close();
        mSockets.listener.close();
        mControl.establishSecurity(mSockets.clientEnd, "127.0.0.1");
    }

    enum class Gone { Reset, Closed };

    // A connection accepted by the kernel while the server is stopped and gone
    // before it looks: refused as nobody's, the server still serving its user.
    void expectGoneBeforeItsLookupIsClosed(Gone how)
    {
        const pid_t pid = mServer.process().pid();
        ASSERT_EQ(0, ::kill(pid, SIGSTOP));
        {
            zv::NetSocket socket = zv::NetSocket::createTcp();
            ASSERT_TRUE(socket.connect(zv::NetAddress::fromIPv4(INADDR_LOOPBACK, mSockets.port)));
            const linger reset {1, 0};
            if (how == Gone::Reset)
                ::setsockopt(socket.handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ASSERT_EQ(0, ::kill(pid, SIGCONT));
        EXPECT_TRUE(waitFor([this] { return readLog().find("its owner is unknown") != std::string::npos; }, 30s))
            << readLog();
        ApiResponse info;
        EXPECT_TRUE(mControl.getServerInfo(&info));
    }

    std::string readLog() const
    {
        std::ifstream in(mLog);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    SocketPair mSockets;
    std::string mLog;
    ServerProcess mServer;
    API mControl;
};

} // namespace

TEST_F(LocalModeTest, ControlConnectionIsTheLocalUserAndOnlyItSeesTheLocalKey)
{
    // The client's start sequence.
    EXPECT_TRUE(mControl.superuser());
    ApiResponse info;
    ASSERT_TRUE(mControl.getServerInfo(&info));
    const zv::JsonNode& result = info.result;
    EXPECT_EQ(mSockets.port, result.find("apiControlPort")->value().u);
    EXPECT_TRUE(result.findPath("user/authed")->value().b);
    EXPECT_TRUE(result.findPath("user/superuser")->value().b);
    EXPECT_FALSE(result.find("sharedTokensAvailable")->value().b);
    const std::string user = result.findPath("user/userName")->mText;
    EXPECT_EQ(zv::currentUserName(), user);
    const zv::JsonNode* keyNode = result.findPath("user/localAuthKey");
    ASSERT_NE(nullptr, keyNode);
    const std::string key = keyNode->mText;
    EXPECT_EQ(32u, key.size());
    EXPECT_EQ(std::string::npos,
              key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"));
    ApiResponse licenses;
    EXPECT_TRUE(mControl.getThirdPartyLicenses(&licenses));
    ApiResponse roots;
    ASSERT_TRUE(runJob(mControl, roots, [&](auto id, auto r) { return mControl.lsRootsAsync(id, r); }));
    EXPECT_EQ("/", roots.result.findPath("lsRoots/files")->at(0).find("name")->mText);

    // The Local location: the listener, logged in with the key.
    API location;
    location.connect("127.0.0.1", mSockets.port, 20);
    ASSERT_TRUE(location.getServerInfo(&info));
    EXPECT_FALSE(info.result.findPath("user/authed")->value().b);
    EXPECT_FALSE(location.auth(user, "wrong-key-wrong-key-wrong-key-xx"));
    ASSERT_TRUE(location.auth(user, key));
    ASSERT_TRUE(location.getServerInfo(&info));
    EXPECT_TRUE(info.result.findPath("user/authed")->value().b);
    EXPECT_EQ(nullptr, info.result.findPath("user/localAuthKey"));
    EXPECT_EQ(mSockets.port, info.result.find("apiControlPort")->value().u);
    // Only the client that started the server may end it.
    EXPECT_TRUE(location.superuser());
    EXPECT_FALSE(location.terminate());

    EXPECT_TRUE(mControl.terminate());
    EXPECT_EQ(0, mServer.waitForExit(30000).value_or(-1));

    // The log has the run, never the key.
    const std::string log = readLog();
    EXPECT_NE(std::string::npos, log.find("client revision 93921"));
    EXPECT_NE(std::string::npos, log.find("Failed login"));
    EXPECT_EQ(std::string::npos, log.find(key));
}

namespace {

// Whether a process running as `uid` gets an answer to getServerInfo on a
// connection to 127.0.0.1:`port`.
bool servedAs(uid_t uid, std::uint16_t port)
{
    // Made before the fork: the child makes only system calls.
    const std::string frame = plainFrame(API::buildRawRequest("getServerInfo", ""));
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(3);
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const timeval timeout {20, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::send(socket, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
            ::_exit(2);
        char byte = 0;
        ::_exit(::recv(socket, &byte, 1, 0) == 1 ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        ADD_FAILURE() << "the connecting process did not run";
        return false;
    }
    EXPECT_LE(WEXITSTATUS(status), 1) << "the connecting process could not start its connection";
    return WEXITSTATUS(status) == 0;
}

} // namespace

// The Local server is the client's own: a process of another user on this
// computer is closed before it can say anything, one of the same user is served.
TEST_F(LocalModeTest, OnlyProcessesOfItsOwnUserAreServed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a connecting process as another user";
    EXPECT_TRUE(servedAs(::geteuid(), mSockets.port));
    EXPECT_FALSE(servedAs(65534, mSockets.port)) << "a process of nobody was served";
    // The server stays with its client.
    ApiResponse info;
    EXPECT_TRUE(mControl.getServerInfo(&info));
    EXPECT_NE(std::string::npos, readLog().find("another user's process"));
}

namespace {

// A process running as `uid` that keeps `Connections` connections to
// 127.0.0.1:`port` each sending `frame`, and sends it again on a new connection
// whenever the server closes one, for at most a minute. Once the server has
// closed `Connections / 2` of them it writes a byte to `ready`.
pid_t keepSendingAs(uid_t uid, std::uint16_t port, const std::string& frame, int ready)
{
    constexpr int Connections = 9;
    const pid_t child = ::fork();
    if (child != 0)
        return child;
    // The child makes only system calls.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0)
        ::_exit(3);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto open = [&] {
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::send(socket, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
            ::_exit(2);
        return socket;
    };
    pollfd sockets[Connections];
    for (pollfd& socket : sockets)
        socket = {open(), POLLIN, 0};
    int closed = 0;
    for (int round = 0; round < 600; ++round) {
        if (::poll(sockets, Connections, 100) <= 0)
            continue;
        for (pollfd& socket : sockets) {
            char buffer[4096];
            if ((socket.revents & (POLLIN | POLLHUP | POLLERR)) == 0
                || ::recv(socket.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
                continue;
            ::close(socket.fd);
            socket.fd = open();
            if (++closed == Connections / 2)
                (void)!::write(ready, "r", 1);
        }
    }
    ::_exit(0);
}

} // namespace

// Another user of this computer guesses the Local user's password on the
// receiver port, which is open to every process: the Local user's own logins on
// the API port wait for none of those failures.
TEST_F(LocalModeTest, AnotherUsersFailuresDoNotDelayTheLocalUsersLogins)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a guessing process as another user";
    ApiResponse info;
    ASSERT_TRUE(mControl.getServerInfo(&info));
    const std::string user = info.result.findPath("user/userName")->mText;
    const std::string key = info.result.findPath("user/localAuthKey")->mText;
    const std::uint16_t receiver = receiverPortOf(mControl);
    ASSERT_NE(receiver, 0);
    Hello wrong;
    wrong.userName = user;
    wrong.password = "wrong-key-wrong-key-wrong-key-xx";
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t guesser = keepSendingAs(65534, receiver, plainFrame(helloText(wrong)), ready[1]);
    ::close(ready[1]);
    ASSERT_GT(guesser, 0);
    pollfd readyToRead {ready[0], POLLIN, 0};
    char byte = 0;
    const bool guessing = ::poll(&readyToRead, 1, 60000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    for (int login = 0; guessing && login < 3; ++login) {
        API location;
        location.connect("127.0.0.1", mSockets.port, 20);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(location.auth(user, key)) << "login " << login;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "login " << login;
    }
    ::kill(guesser, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(guesser, &status, 0), guesser);
    ASSERT_TRUE(guessing) << "the guessing process got no answers (exit status " << status << ")";
}

// A connection whose other end is gone before the server looks (reset, or
// closed by its process, while the server was stopped) has no owner to be found:
// it is closed, not served. A closed peer socket is reported as root's, which a
// server running as root must not take for its own.
TEST_F(LocalModeTest, AConnectionWhoseOwnerIsUnknownIsClosed)
{
    expectGoneBeforeItsLookupIsClosed(Gone::Reset);
}

TEST_F(LocalModeTest, AConnectionItsProcessClosedBeforeItsLookupIsClosed)
{
    expectGoneBeforeItsLookupIsClosed(Gone::Closed);
}

namespace {

// A process of `uid` holding `pairs` loopback connections (twice as many
// sockets) and then opening connections to `port` as fast as it can; ready()
// tells when its sockets are made, stop() ends it.
class ForeignCrowd final
{
public:
    enum class Start { Ready, NoDescriptors, Failed };

    Start start(uid_t uid, std::uint16_t port, int pairs)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return Start::Failed;
        mChild = ::fork();
        if (mChild == 0) {
            ::close(ready[0]);
            ::_exit(crowd(uid, port, pairs, ready[1]));
        }
        ::close(ready[1]);
        char verdict = 0;
        pollfd entry {ready[0], POLLIN, 0};
        const bool got = ::poll(&entry, 1, 120000) == 1 && ::read(ready[0], &verdict, 1) == 1;
        ::close(ready[0]);
        if (!got)
            return Start::Failed;
        return verdict == 'r' ? Start::Ready : verdict == 'd' ? Start::NoDescriptors : Start::Failed;
    }

    ~ForeignCrowd()
    {
        if (mChild > 0) {
            ::kill(mChild, SIGKILL);
            int status = 0;
            ::waitpid(mChild, &status, 0);
        }
    }

private:
    // The child: only system calls from here on.
    static int crowd(uid_t uid, std::uint16_t port, int pairs, int ready)
    {
        const rlim_t needed = static_cast<rlim_t>(2 * pairs + 64);
        const rlimit limit {needed, needed};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            (void)!::write(ready, "d", 1);
            return 4;
        }
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
            (void)!::write(ready, "f", 1);
            return 3;
        }
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4096) != 0
            || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            (void)!::write(ready, "f", 1);
            return 3;
        }
        for (int i = 0; i < pairs; ++i) {
            const int client = ::socket(AF_INET, SOCK_STREAM, 0);
            if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
                || ::accept(listener, nullptr, nullptr) < 0) {
                (void)!::write(ready, "f", 1);
                return 3;
            }
        }
        (void)!::write(ready, "r", 1);
        sockaddr_in server {};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // From an address of its own: the flood's closed connections (each waiting
        // out its TIME_WAIT) use up that address's ports towards the server, not
        // the ones the user connects from.
        sockaddr_in source {};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(0x7f000002);
        // The port is chosen at connect(), which may take one whose TIME_WAIT is
        // towards another peer: a port chosen at bind() must be free of them all,
        // which slows the flood down to a trickle within seconds.
        const int late = 1;
        for (;;) {
            const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
            ::setsockopt(socket, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late, sizeof late);
            ::bind(socket, reinterpret_cast<sockaddr*>(&source), sizeof source);
            ::connect(socket, reinterpret_cast<sockaddr*>(&server), sizeof server);
            ::close(socket);
        }
    }

    pid_t mChild = -1;
};

} // namespace

namespace {

// Seconds for the user's own connect plus getServerInfo, each printed under
// `what`; a connection that fails counts as never served.
std::vector<double> timeOwnConnections(std::uint16_t port, int count, const char* what)
{
    std::vector<double> seconds;
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        bool served = false;
        try {
            API api;
            api.connect("127.0.0.1", port, 20);
            ApiResponse info;
            served = api.getServerInfo(&info);
        } catch (const std::exception& error) {
            ADD_FAILURE() << what << ", connection " << i << ": " << error.what();
        }
        EXPECT_TRUE(served) << what << ", connection " << i;
        seconds.push_back(served ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
                                 : std::numeric_limits<double>::infinity());
        std::printf("[ figures  ] own connect and getServerInfo %s: %.3f s\n", what, seconds.back());
    }
    return seconds;
}

double median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

} // namespace

// Another user holding 15,000 loopback sockets and opening connections to the
// Local server as fast as it can (closing each at once): each of those is
// refused, and the user's own connections are served beside them. The goal is
// well under half a second, as without the crowd (both are printed); the bound
// is the median under 2 s, which a loaded machine meets with room to spare,
// while a server that lets the crowd's connections queue ahead of the user's,
// or serves them, takes seconds.
TEST_F(LocalModeTest, OwnConnectionsAreServedBesideAnotherUsersCrowdOfSockets)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a crowd of sockets as another user";
    // The server is up: what follows measures connections, not its start.
    ApiResponse up;
    ASSERT_TRUE(mControl.getServerInfo(&up));
    const double quiet = median(timeOwnConnections(mSockets.port, 3, "without a crowd"));

    ForeignCrowd crowd;
    const ForeignCrowd::Start started = crowd.start(65534, mSockets.port, 7500);
    if (started == ForeignCrowd::Start::NoDescriptors)
        GTEST_SKIP() << "cannot raise the descriptor limit to 15,000 sockets";
    ASSERT_EQ(ForeignCrowd::Start::Ready, started);
    const double crowded = median(timeOwnConnections(mSockets.port, 9, "beside 15,000 foreign sockets"));
    std::printf("[ figures  ] median %.3f s beside the crowd, %.3f s without (goal: under 0.5 s)\n", crowded, quiet);
    EXPECT_LT(crowded, 2.0);
    // Refused as another user's, or as nobody's once the flood's end had closed
    // (a closed peer is reported as root's, which the server must not take for its own).
    EXPECT_NE(std::string::npos, readLog().find("Refusing connection from 127.0.0.2"))
        << "the crowd's connections were refused";
}

TEST_F(LocalModeTest, ServerEndsWhenTheClientConnectionCloses)
{
    ApiResponse info;
    ASSERT_TRUE(mControl.getServerInfo(&info));
    mControl.close();
    EXPECT_EQ(0, mServer.waitForExit(30000).value_or(-1));
}

TEST(LocalModeStart, BadDescriptorsOrOptionsExitWithCode2)
{
    SocketPair sockets;
    ASSERT_TRUE(sockets.make());
    const int file = ::open("/dev/null", O_RDONLY);
    const int listener = sockets.listener.handle();
    const int connection = sockets.serverEnd.handle();
    auto without = [](std::vector<std::string> args, const std::string& option) {
        for (size_t i = 0; i < args.size(); ++i)
            if (args[i] == option)
                args.erase(args.begin() + i, args.begin() + i + 2);
        return args;
    };
    auto with = [](std::vector<std::string> args, const std::string& option, const std::string& value) {
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == option)
                args[i + 1] = value;
        return args;
    };
    const struct
    {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"listener is a file", localArguments(file, connection)},
        {"connection is the listener", localArguments(listener, listener)},
        {"listener is a connection", localArguments(connection, connection)},
        {"descriptor not open", localArguments(listener, 999)},
        {"missing connection", without(localArguments(listener, connection), "--pre-established-connection")},
        {"receive port below 1024", with(localArguments(listener, connection), "--recv-port", "80")},
        {"flag not 0 or 1", with(localArguments(listener, connection), "--trace-packets", "yes")},
    };
    for (const auto& c : cases) {
        ServerProcess server;
        ASSERT_TRUE(server.start(c.args, {file, listener, connection})) << c.what;
        EXPECT_EQ(2, server.waitForExit(30000).value_or(-1)) << c.what;
    }
    ::close(file);
}

// A Local server whose receiver port is held (by the Local server of an earlier run
// that has not ended yet, say) receives on a free port of its own, TCP and UDP alike,
// reports that port, and says in its log why it moved.
TEST(LocalModeStart, ReceiverPortInUseMovesTheReceiverToAFreePort)
{
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
        SCOPED_TRACE(type == SOCK_STREAM ? "TCP port held" : "UDP port held");
        zv::NetSocket holder(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(holder.bind(zv::NetAddress::fromIPv4(INADDR_ANY, 0)));
        ASSERT_TRUE(type == SOCK_DGRAM || holder.listen(1));
        zv::NetAddress held;
        holder.localAddress(&held);
        ASSERT_GE(held.port(), 1024);

        SocketPair sockets;
        ASSERT_TRUE(sockets.make());
        const std::string log = makeTempDir() + "/server_log.txt";
        auto args = localArguments(sockets.listener.handle(), sockets.serverEnd.handle());
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--recv-port")
                args[i + 1] = std::to_string(held.port());
        args.insert(args.end(), {"--log", log});
        ServerProcess server;
        ASSERT_TRUE(server.start(args, {sockets.listener.handle(), sockets.serverEnd.handle()}));
        sockets.serverEnd.close();
        sockets.listener.close();
        API control;
        control.establishSecurity(sockets.clientEnd, "127.0.0.1");
        ApiResponse info;
        ASSERT_TRUE(control.getServerInfo(&info));
        const auto port = static_cast<std::uint16_t>(info.result.findPath("receiver/receiverPort")->value().u);
        EXPECT_NE(0, port);
        EXPECT_NE(held.port(), port);
        // The data listener takes connections there, and the UDP port is the server's.
        zv::NetSocket data = zv::NetSocket::createTcp();
        EXPECT_TRUE(data.connect(zv::NetAddress::fromIPv4(INADDR_LOOPBACK, port)));
        zv::NetSocket udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        EXPECT_FALSE(udp.bind(zv::NetAddress::fromIPv4(INADDR_ANY, port)));
        EXPECT_TRUE(control.terminate());
        EXPECT_EQ(0, server.waitForExit(30000).value_or(-1));
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(std::string::npos, text.find(std::to_string(held.port()) + ": Address already in use; the receiver "
                                                                             "takes a free port instead"))
            << text;
    }
}
