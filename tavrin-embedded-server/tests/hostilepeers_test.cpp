// What peers that never log in, or guess passwords, can take from a real server
// program: the connection slots of everybody else, and the login of the user
// who knows the password. The hostile peers are other 127.0.0.x addresses.

#include "receivecredential.h"
#include "serverprocess.h"
#include "testsupport.h"

#include "admission/loginthrottle.h"
#include "api.h"
#include "guessers.h"
#include "util/descriptor.h"
#include "util/passwordhash.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace servertest;
using zv::tavrin::API;
using zv::tavrin::server::Descriptor;
using zv::tavrin::server::LoginThrottle;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const std::string kWrongLogin = "\"userName\": \"bob\", \"password\": \"guess\"";

class HostilePeersTest : public ServerProgramTest
{
protected:
    void SetUp() override
    {
        ServerProgramTest::SetUp();
        mRoot = mDir + "/root";
        ASSERT_EQ(0, ::mkdir(mRoot.c_str(), 0755));
        mUsers = writeUsersFile(mDir, {{"bob", "bob-pw", false, false, {}}});
    }

    std::vector<std::string> serverArgs(const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> args {"standalone", "--listen", "127.0.0.1:0",    "--root",   mRoot,
                                       "--users",    mUsers,     "--recv-address", "127.0.0.1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Logs bob in on a new connection from 127.0.0.1, polling the login job so
    // that a login that never comes ends the wait at `limit`; the time it took.
    static std::optional<Clock::duration> logInWithin(std::uint16_t port, std::chrono::seconds limit)
    {
        const auto start = Clock::now();
        API api;
        api.connect("127.0.0.1", port, static_cast<int>(limit.count()));
        const std::string user = "bob", password = "bob-pw";
        std::uint64_t id = 0;
        ApiResponse status;
        if (!api.authAsync(&user, &password, nullptr, nullptr, &id, &status)) {
            ADD_FAILURE() << status.message;
            return std::nullopt;
        }
        while (Clock::now() - start < limit) {
            if (!api.getRequestStatus(id, &status) || text(status.result, "status") != "pending")
                break;
            std::this_thread::sleep_for(100ms);
        }
        if (text(status.result, "status") != "complete")
            return std::nullopt;
        return Clock::now() - start;
    }

    std::string mRoot, mUsers;
};

// 256 connections from eight addresses, each asking for the server information
// and never logging in, held every slot: one more address is still served, and
// its user logs in.
TEST_F(HostilePeersTest, AUserLogsInPastConnectionsThatNeverLogIn)
{
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs(), {}, 1));
    const std::string info = plainFrame(API::buildRawRequest("getServerInfo", ""));
    std::vector<zv::NetSocket> hostile;
    for (int address = 2; address <= 9; ++address) {
        for (int i = 0; i < 32; ++i) {
            hostile.push_back(connectFrom("127.0.0." + std::to_string(address), server.port()));
            hostile.back().sendAll(info.data(), info.size()); // fails once the server has closed it
        }
    }
    const auto took = logInWithin(server.port(), 10s);
    ASSERT_TRUE(took.has_value());
    EXPECT_LT(*took, 10s);
}

// Before its login a connection has one deadline from its accept, whatever it
// sends meanwhile: requests on the API port, a TLS handshake a byte at a time on
// either port, a hello a byte at a time on the receiver port.
TEST_F(HostilePeersTest, ConnectionsThatDoNotLogInEndAtTheLoginDeadlineWhateverTheySend)
{
    std::string cert, key;
    ASSERT_TRUE(makeCertificate(mDir, "127.0.0.2", cert, key));
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs({"--login-deadline", "2", "--listen", "127.0.0.2:0", "--tls-cert", cert,
                                         "--tls-key", key, "--recv-address", "0.0.0.0"}),
                             {}, 2));
    std::uint16_t receiver = 0;
    {
        API api;
        api.connect("127.0.0.1", server.port(0), 20);
        receiver = receiverPortOf(api);
    }
    const std::string clientHello =
        std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(64, 'r');
    const std::string hello = plainFrame("{\"t\": \"hello\", \"userName\": \"bob\", \"password\": \"bob-pw\"}");
    struct Peer
    {
        const char* what;
        zv::NetSocket socket;
        std::string stream; // sent a piece per round
        std::size_t piece;
        std::size_t sent = 0;
        bool closed = false;
    };
    std::vector<Peer> peers;
    peers.push_back({"API requests", connectFrom("127.0.0.1", server.port(0)),
                     plainFrame(API::buildRawRequest("getServerInfo", "")), 0});
    peers.back().piece = peers.back().stream.size();
    // Connections to 127.0.0.2 are TLS connections on both ports.
    const auto toTlsAddress = [](std::uint16_t port) {
        zv::NetSocket socket = zv::NetSocket::createTcp();
        EXPECT_TRUE(socket.connect(zv::NetAddress::fromIPv4(0x7f000002, port)));
        return socket;
    };
    peers.push_back({"API TLS handshake", toTlsAddress(server.port(1)), clientHello, 1});
    peers.push_back({"receiver TLS handshake", toTlsAddress(receiver), clientHello, 1});
    peers.push_back({"receiver hello", connectFrom("127.0.0.1", receiver), hello, 1});

    const auto start = Clock::now();
    std::size_t open = peers.size();
    while (open > 0 && Clock::now() - start < 8s) {
        for (Peer& peer : peers) {
            if (peer.closed)
                continue;
            const std::size_t offset = peer.sent % peer.stream.size();
            const std::size_t size = std::min(peer.piece, peer.stream.size() - offset);
            if (peer.stream.size() > peer.piece && offset + size == peer.stream.size())
                peer.sent = 0; // a byte stream that must never end: start over
            else
                peer.sent += size;
            peer.socket.sendAll(peer.stream.data() + offset, size);
            peer.closed = closedWithin(peer.socket, 50);
            open -= peer.closed ? 1 : 0;
        }
        std::this_thread::sleep_for(200ms);
    }
    for (const Peer& peer : peers)
        EXPECT_TRUE(peer.closed) << peer.what << " still open after 8 s";
    EXPECT_TRUE(logInWithin(server.port(0), 20s).has_value()) << "a user who logs in stays";
}

// 512 wrong logins from one address, 32 sent at once on each of 16 connections:
// each connection has one login pending and the others are refused at once,
// none holds a thread of its own, and the right password from that same address
// waits out the address's delay (at most the longest, 3 s here), never the
// attempts before it (16 of them pending would make it 48 s).
TEST_F(HostilePeersTest, TheRightLoginPassesWrongOnesQueuedFromTheSameAddress)
{
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs({"--login-max-delay", "3"}), {}, 1));
    const pid_t pid = server.process().pid();
    std::this_thread::sleep_for(500ms);
    const std::size_t idleThreads = threadCount(pid);

    const std::string wrong = plainFrame(API::buildRawRequest("authAsync", kWrongLogin));
    // A first failure, so that every one below is held back a while.
    zv::NetSocket first = connectFrom("127.0.0.1", server.port());
    ASSERT_TRUE(first.sendAll(wrong.data(), wrong.size()));
    ASSERT_NE(readResponse(first, 30000).find("\"requestId\""), std::string::npos);
    first.close();
    std::string batch;
    for (int i = 0; i < 32; ++i)
        batch += wrong;
    std::vector<zv::NetSocket> guessers;
    for (int i = 0; i < 16; ++i) {
        guessers.push_back(connectFrom("127.0.0.1", server.port()));
        ASSERT_TRUE(guessers.back().sendAll(batch.data(), batch.size()));
    }
    EXPECT_NE(readResponse(guessers.front(), 10000).find("\"requestId\""), std::string::npos);
    EXPECT_NE(readResponse(guessers.front(), 10000).find("A login is already pending on this connection"),
              std::string::npos);

    const auto took = logInWithin(server.port(), 20s);
    ASSERT_TRUE(took.has_value());
    EXPECT_LT(*took, 20s);
    const std::size_t threads = threadCount(pid);
    std::printf("[ figures  ] 512 queued wrong logins: %zu threads idle, %zu with them\n", idleThreads, threads);
    EXPECT_LE(threads, idleThreads + 16 + 8) << "a thread per connection, none per login";
}

// 16 connections of one address guess as fast as the server answers, each
// starting over on a new connection once its guess is checked, with a hash that
// takes a while: the user who knows the password logs in from that address five
// times in a row, never refused, each within the address's delay (1 s here).
TEST_F(HostilePeersTest, GuessersOfOneAddressDoNotKeepItsUserOut)
{
    writeFile(mUsers,
              "{\"users\": [{\"userName\": \"bob\", \"passwordHash\": \"" +
                  zv::tavrin::server::PasswordHash::create("bob-pw", 60000) + "\"}]}",
              0600);
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs({"--login-max-delay", "1"}), {}, 1));
    std::atomic<bool> stop {false};
    std::atomic<std::size_t> guesses {0};
    std::vector<std::thread> guessers;
    for (int i = 0; i < 16; ++i) {
        guessers.emplace_back([&] {
            const std::string wrong = plainFrame(API::buildRawRequest("authAsync", kWrongLogin));
            while (!stop) {
                zv::NetSocket socket = connectFrom("127.0.0.1", server.port());
                if (socket.isValid() && socket.sendAll(wrong.data(), wrong.size()) && !readResponse(socket, 30000).empty())
                    ++guesses;
                // Enough to keep a queue of eight full, not all the machine's time.
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    for (int login = 0; login < 5; ++login) {
        const auto took = logInWithin(server.port(), 40s);
        EXPECT_TRUE(took.has_value()) << "login " << login;
    }
    stop = true;
    for (auto& guesser : guessers)
        guesser.join();
    std::printf("[ figures  ] %zu guesses checked beside five logins\n", guesses.load());
    EXPECT_GE(guesses.load(), 16u);
}

// 32 connections of one address keep a guess each in flight for two longest
// delays (6 s here, a minute with the real 30 s); the right password goes in after
// 31 wrong ones were checked. Few outcomes are learned (those of two delays, where
// answering each at once gives thousands), and the success shows no sooner than
// the failures checked before it. The login deadline is beyond the test's time, so
// that a slow machine's late polls lose no connection that holds a failure; a
// first failure whose connection is lost all the same can no longer be watched:
// the guesser's later attempts, checked after the success, are not held to its order.
TEST_F(HostilePeersTest, GuessesInFlightLearnFewOutcomesAndTheRightOneNoSooner)
{
    constexpr auto MaxDelay = 6s;
    constexpr auto Watch = 2 * MaxDelay;
    ServerProcess server;
    ASSERT_TRUE(server.start(
        serverArgs({"--login-deadline", "3600", "--login-max-delay", std::to_string(MaxDelay.count())}), {}, 1));
    struct Guesser
    {
        std::unique_ptr<API> api;
        std::uint64_t id = 0;
        bool pending = false;
    };
    const std::string user = "bob", wrong = "guess", right = "bob-pw";
    // A new attempt on `guesser`, on a new connection when the server closed the last.
    const auto guess = [&](Guesser& guesser, const std::string& password) {
        for (int tries = 0; tries < 2; ++tries) {
            try {
                if (!guesser.api || !guesser.api->connected()) {
                    guesser.api = std::make_unique<API>();
                    guesser.api->connect("127.0.0.1", server.port(), 20);
                }
                if (guesser.api->authAsync(&user, &password, nullptr, nullptr, &guesser.id)) {
                    guesser.pending = true;
                    return;
                }
            } catch (const std::exception&) {
            }
            guesser.api.reset();
        }
    };
    // True when `guesser`'s outcome shows; a lost connection (its answer not
    // fetched in time on a loaded machine) drops its attempt.
    const auto shows = [](Guesser& guesser) {
        ApiResponse status;
        try {
            if (guesser.api->getRequestStatus(guesser.id, &status))
                return text(status.result, "status") != "pending";
        } catch (const std::exception&) {
        }
        guesser.api.reset();
        guesser.pending = false;
        return false;
    };

    std::vector<Guesser> guessers(32);
    const auto start = Clock::now();
    for (std::size_t i = 0; i + 1 < guessers.size(); ++i) {
        guess(guessers[i], wrong);
        ASSERT_TRUE(guessers[i].pending);
    }
    Guesser& rightOne = guessers.back();
    guess(rightOne, right);
    ASSERT_TRUE(rightOne.pending);
    std::vector<Guesser*> firstFailures;
    for (std::size_t i = 0; i + 1 < guessers.size(); ++i)
        firstFailures.push_back(&guessers[i]);

    // Outcomes are counted for two delays; on a loaded machine the success may
    // show later, so the watch goes on until it has.
    std::size_t learned = 0;
    bool successSeen = false;
    while (Clock::now() - start < (successSeen ? Watch : 180s)) {
        for (Guesser& guesser : guessers) {
            if (!guesser.pending) {
                guess(guesser, wrong);
                continue;
            }
            if (!shows(guesser)) {
                if (!guesser.pending)
                    firstFailures.erase(std::remove(firstFailures.begin(), firstFailures.end(), &guesser),
                                        firstFailures.end());
                continue;
            }
            learned += Clock::now() - start < Watch ? 1 : 0;
            guesser.pending = false;
            if (&guesser == &rightOne && !successSeen) {
                successSeen = true;
                ApiResponse result;
                EXPECT_NO_THROW(EXPECT_TRUE(guesser.api->getRequestResult(guesser.id, &result)) << result.message);
                for (Guesser* failure : firstFailures) {
                    const bool shown = !failure->pending || shows(*failure);
                    // shows() drops an attempt whose connection was lost meanwhile.
                    EXPECT_TRUE(shown || !failure->pending) << "a failure checked before it still pending";
                }
            }
            firstFailures.erase(std::remove(firstFailures.begin(), firstFailures.end(), &guesser), firstFailures.end());
        }
        std::this_thread::sleep_for(100ms);
    }
    std::printf("[ figures  ] 32 guesses in flight: %zu outcomes in two longest delays\n", learned);
    EXPECT_TRUE(successSeen);
    EXPECT_LE(learned, 100u);
}

// Link logins with unknown tokens, or a wrong passphrase, earn their address
// its delay as wrong passwords do: the sixth one's outcome waits at least the
// delay of five failures (400 ms with a longest delay of 3 s).
TEST_F(HostilePeersTest, WrongLinkLoginsEarnTheirAddressItsDelay)
{
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs({"--login-max-delay", "3"}), {}, 1));
    API api;
    api.connect("127.0.0.1", server.port(), 20);
    const std::string token = "no-such-link", passphrase = "guess";
    Clock::duration last {};
    for (int i = 0; i < 6; ++i) {
        const auto start = Clock::now();
        std::uint64_t id = 0;
        ApiResponse result;
        ASSERT_TRUE(api.authAsync(nullptr, &passphrase, &token, nullptr, &id, &result)) << result.message;
        EXPECT_FALSE(api.getRequestResult(id, &result));
        last = Clock::now() - start;
    }
    EXPECT_GE(last, 350ms);
}

// 120 addresses guess bob's password for two longest delays (6 s here, a minute
// with the real 30 s), each four times in a row on a connection of its own and
// then the next: the account's delay lets few outcomes through whatever the
// number of addresses, and bob, logging in from an address he used before, is
// not delayed by it (once the guessing has gone on a while, the account's queue
// would refuse him, or make him wait the longest delay).
TEST_F(HostilePeersTest, GuessesFromManyAddressesLearnFewOutcomesOfOneAccount)
{
    constexpr auto MaxDelay = 6s;
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs({"--login-max-delay", std::to_string(MaxDelay.count())}), {}, 1));
    ASSERT_TRUE(logInWithin(server.port(), 20s).has_value()) << "bob's own address, before the guessing";
    std::atomic<bool> stop {false};
    std::atomic<std::size_t> outcomes {0}, refused {0};
    std::vector<std::thread> guessers;
    constexpr int Threads = 24, AddressesEach = 5, GuessesEach = 4;
    for (int t = 0; t < Threads; ++t) {
        guessers.emplace_back([&, t] {
            const std::string user = "bob", wrong = "guess";
            for (int turn = 0; !stop; turn = (turn + 1) % AddressesEach) {
                const int n = t * AddressesEach + turn;
                const std::string address = "127.0." + std::to_string(20 + n / 100) + "." + std::to_string(1 + n % 100);
                try {
                    zv::NetSocket socket = connectFrom(address, server.port());
                    API api;
                    api.establishSecurity(socket, "127.0.0.1");
                    for (int i = 0; i < GuessesEach && !stop; ++i) {
                        std::uint64_t id = 0;
                        ApiResponse result;
                        if (!api.authAsync(&user, &wrong, nullptr, nullptr, &id) || api.getRequestResult(id, &result))
                            break;
                        if (result.message == "Invalid user name or password")
                            ++outcomes;
                        else
                            refused += result.message == LoginThrottle::RefusedMessage ? 1 : 0;
                    }
                } catch (const std::exception&) {
                    std::this_thread::sleep_for(100ms); // the server's caps; another address
                }
            }
        });
    }
    // From the login request to its answer: the connection's own start is not the throttle's.
    const auto logIn = [&]() -> std::optional<Clock::duration> {
        try {
            API api;
            api.connect("127.0.0.1", server.port(), 20);
            const auto start = Clock::now();
            if (api.auth("bob", "bob-pw"))
                return Clock::now() - start;
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        return std::nullopt;
    };
    const auto start = Clock::now();
    int logins = 0;
    std::vector<double> took;
    while (Clock::now() - start < 2 * MaxDelay) {
        std::this_thread::sleep_for(MaxDelay / 3);
        const auto login = logIn();
        took.push_back(login ? std::chrono::duration<double>(*login).count() : 99);
        logins += login && *login < MaxDelay / 2 ? 1 : 0;
    }
    stop = true;
    for (auto& guesser : guessers)
        guesser.join();
    std::printf("[ figures  ] 120 addresses for two longest delays: %zu outcomes, %zu refused unchecked; bob's "
                "logins took",
                outcomes.load(), refused.load());
    for (double seconds : took)
        std::printf(" %.2f s", seconds);
    std::printf("\n");
    EXPECT_LE(outcomes.load(), 100u);
    EXPECT_EQ(logins, static_cast<int>(took.size())) << "every login of bob's within half the longest delay";
}

// 100 addresses of one network keep a wrong login each in flight, against a
// hash that takes a while (a tenth of the real cost, so that a loaded test
// machine checks one in well under a second): the checks wait their turn in
// the server's small pool, so the user's login from another network is answered
// within 3 s, where checking them all at once takes the machine from it.
TEST_F(HostilePeersTest, ARightLoginIsAnsweredSoonWhileManyAddressesGuess)
{
    writeFile(mUsers,
              "{\"users\": [{\"userName\": \"bob\", \"passwordHash\": \"" +
                  zv::tavrin::server::PasswordHash::create("bob-pw", 60000) + "\"}]}",
              0600);
    // Fewer than the slots of connections that have not logged in, so that the
    // user's connections do not set guessers evicting each other in turn.
    constexpr std::size_t GuessingAddresses = 100;
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs(), {}, 1));
    // One guess in flight on `socket`: a new one once the last is answered. Each
    // address guesses a name of its own, so that every guess costs a check (guesses
    // at one account from many addresses take turns, and most are refused unchecked).
    struct Guesser
    {
        std::string address;
        zv::NetSocket socket;
        std::string requestId;
        std::string wrong =
            plainFrame(API::buildRawRequest("authAsync", "\"userName\": \"" + address + "\", \"password\": \"guess\""));
    };
    std::atomic<std::size_t> sent {0};
    const auto step = [&](Guesser& guesser) {
        if (!guesser.socket.isValid()) {
            guesser.socket = connectFrom(guesser.address, server.port());
            guesser.requestId.clear();
        }
        const std::string frame = guesser.requestId.empty()
            ? guesser.wrong
            : plainFrame(API::buildRawRequest("getRequestStatus", "\"requestId\": " + guesser.requestId));
        const std::string response =
            guesser.socket.sendAll(frame.data(), frame.size()) ? readResponse(guesser.socket, 30000) : std::string();
        const auto id = response.find("\"requestId\":");
        if (response.empty()) {
            guesser.socket.close(); // closed by the server: a new connection
        } else if (guesser.requestId.empty() && id != std::string::npos) {
            guesser.requestId = std::to_string(std::strtoull(response.c_str() + id + 12, nullptr, 10));
            ++sent;
        } else if (response.find("\"pending\"") == std::string::npos) {
            guesser.requestId.clear(); // answered: the next guess
        }
    };
    // Stops and joins the guessers however the test ends.
    struct Guessers
    {
        std::atomic<bool> stop {false};
        std::vector<std::thread> threads;
        ~Guessers()
        {
            stop = true;
            for (auto& thread : threads)
                thread.join();
        }
    } guessers;
    for (std::size_t t = 0; t < GuessingAddresses / 10; ++t) {
        guessers.threads.emplace_back([&, t] {
            std::vector<Guesser> own;
            for (int a = 0; a < 10; ++a)
                own.push_back({"127.0.20." + std::to_string(1 + t * 10 + static_cast<std::size_t>(a)), {}, {}});
            while (!guessers.stop) {
                for (Guesser& guesser : own)
                    step(guesser);
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    // Once the guessing loops: every address has a guess queued, and a tenth of
    // them were answered and guess again.
    EXPECT_TRUE(waitFor([&] { return sent.load() >= GuessingAddresses + GuessingAddresses / 10; }, 120s));
    // From the login request to its outcome: what the server's checks cost it.
    for (int login = 0; login < 3; ++login) {
        try {
            API api;
            api.connect("127.0.0.1", server.port(), 30);
            const auto start = Clock::now();
            ASSERT_TRUE(api.auth("bob", "bob-pw")) << "login " << login;
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            std::printf("[ figures  ] a login beside %zu guessing addresses: %.2f s (%zu guesses so far)\n",
                        GuessingAddresses, seconds, sent.load());
            EXPECT_LT(seconds, 3.0) << "login " << login;
        } catch (const std::exception& error) {
            ADD_FAILURE() << "login " << login << ": " << error.what();
        }
    }
}

// Silent connections from 150 addresses, each opened again a while after the
// server closed it, fill the slots of connections that have not logged in: the
// user still logs in from 127.0.0.1 (over TLS, as a remote client does) 19
// times in 20.
TEST_F(HostilePeersTest, SilentConnectionsFromManyAddressesDoNotCrowdOutTheUser)
{
    std::string cert, key;
    ASSERT_TRUE(makeCertificate(mDir, "127.0.0.2", cert, key));
    ::setenv("TAVRIN_TLS_CA_FILE", cert.c_str(), 1);
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs({"--listen", "127.0.0.2:0", "--tls-cert", cert, "--tls-key", key}), {}, 2));
    const std::uint16_t tlsPort = server.port(1);
    std::vector<std::string> addresses;
    for (int i = 0; i < 150; ++i)
        addresses.push_back("127.0." + std::to_string(10 + i / 100) + "." + std::to_string(1 + i % 100));
    const SilentHolders flood(server.port(0), addresses);
    // Past the first seconds, in which every slot is a newcomer's.
    std::this_thread::sleep_for(8s);
    int loggedIn = 0;
    for (int login = 0; login < 20; ++login) {
        try {
            API api;
            api.connect("127.0.0.2", tlsPort, 20);
            loggedIn += api.auth("bob", "bob-pw") ? 1 : 0;
        } catch (const std::exception& error) {
            std::printf("[ figures  ] login %d: %s\n", login, error.what());
        }
        std::this_thread::sleep_for(200ms);
    }
    std::printf("[ figures  ] %d of 20 logins past 150 silent addresses\n", loggedIn);
    EXPECT_GE(loggedIn, 19);
}

// A users file or state folder that a user could reach through a served root
// (also when named by a link from outside, and the root itself as state
// folder) ends the start.
TEST_F(HostilePeersTest, SecretsInsideAServedRootAreRefusedAtStart)
{
    const std::string outside = mDir + "/state";
    const std::string inRoot = writeUsersFile(mRoot, {{"bob", "bob-pw", false, false, {}}});
    const std::string link = mDir + "/users-link.json";
    ASSERT_EQ(0, ::symlink(inRoot.c_str(), link.c_str()));
    const struct
    {
        const char* what;
        std::string users;
        std::string state;
    } cases[] = {
        {"users file in the root", inRoot, outside},
        {"state folder below the root", mUsers, mRoot + "/sub/state"},
        {"state folder is the root", mUsers, mRoot},
        {"users file by a link into the root", link, outside},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerProcess server;
        ASSERT_TRUE(server.start(
            {"standalone", "--listen", "127.0.0.1:0", "--root", mRoot, "--users", c.users, "--state-dir", c.state}));
        EXPECT_EQ(server.waitForExit(60000), std::optional<int>(3));
    }
    ServerProcess fine;
    EXPECT_TRUE(fine.start(
        {"standalone", "--listen", "127.0.0.1:0", "--root", mRoot, "--users", mUsers, "--state-dir", outside}, {}, 1));
}

// Open descriptors of a process.
std::size_t descriptorCount(pid_t pid)
{
    return listTree("/proc/" + std::to_string(pid) + "/fd").size();
}

// One user's destinations, each with a UDP socket of its own, and unfinished
// transfers are capped: the user's oldest unused destination makes room for a
// new one, and beyond the caps what is in use is refused with the reason.
TEST_F(HostilePeersTest, OneUserHoldsABoundedShareOfDescriptorsAndTransfers)
{
    writeFile(mRoot + "/f.txt", "content");
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs({"--max-destinations-per-user", "2", "--max-transfers-per-user", "2"}), {}, 1));
    const pid_t pid = server.process().pid();
    API api;
    api.connect("127.0.0.1", server.port(), 20);
    ASSERT_TRUE(api.auth("bob", "bob-pw"));
    // A receiver that takes connections and never answers keeps transfers unfinished.
    zv::NetSocket sink = zv::NetSocket::createTcp();
    ASSERT_TRUE(sink.bind(zv::NetAddress::fromIPv4(0x7f000001, 0)) && sink.listen(8));
    zv::NetAddress sinkAddress;
    sink.localAddress(&sinkAddress);
    const std::uint16_t sinkPort = sinkAddress.port();
    const auto createDestination = [&](ApiResponse& r) {
        const int ownSocket = -1;
        return api.createDestination("127.0.0.1", nullptr, &sinkPort, nullptr, nullptr, &ownSocket, nullptr, &r);
    };

    ApiResponse r;
    ASSERT_TRUE(createDestination(r)) << r.message;
    const std::size_t before = descriptorCount(pid);
    std::vector<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(createDestination(r)) << r.message;
        ids.push_back(text(r.result, "destinationId"));
    }
    EXPECT_LE(descriptorCount(pid), before + 4);
    ASSERT_TRUE(api.getDestinations(&r));
    EXPECT_EQ(r.result.size(), 2u);

    ASSERT_TRUE(api.createManifest(zv::tavrin::FileMappings {{mRoot + "/f.txt", "f.txt"}}, &r)) << r.message;
    const std::string manifestId = text(r.result, "manifestId");
    ASSERT_TRUE(api.waitForManifest(manifestId, &r)) << r.message;
    const std::string user = "bob", password = "bob-pw", target = "/copy";
    for (std::size_t i = ids.size() - 2; i < ids.size(); ++i)
        ASSERT_TRUE(api.createTransfer(ids[i], manifestId, &target, nullptr, nullptr, &user, &password, &r))
            << r.message;
    EXPECT_FALSE(createDestination(r));
    EXPECT_EQ(r.message, "Too many destinations: user bob may have at most 2 destinations in use at once");
    EXPECT_FALSE(api.createTransfer(ids.back(), manifestId, &target, nullptr, nullptr, &user, &password, &r));
    EXPECT_EQ(r.message, "Too many transfers: user bob may have at most 2 unfinished transfers at once");
}

// Out of descriptors the listener waits instead of spinning on accept(), and
// takes connections again once there are.
TEST_F(HostilePeersTest, AcceptingBacksOffWhileOutOfDescriptors)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own checks need descriptors and end a program that has none";
#endif
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs(), {}, 1));
    const pid_t pid = server.process().pid();
    {
        API api; // the receiver is up once the server answers
        api.connect("127.0.0.1", server.port(), 20);
        ASSERT_NE(receiverPortOf(api), 0);
    }
    rlimit original {};
    ASSERT_EQ(0, ::prlimit(pid, RLIMIT_NOFILE, nullptr, &original));
    const rlimit none {static_cast<rlim_t>(descriptorCount(pid)), original.rlim_max};
    ASSERT_EQ(0, ::prlimit(pid, RLIMIT_NOFILE, &none, nullptr));
    std::vector<zv::NetSocket> waiting;
    for (int i = 0; i < 20; ++i)
        waiting.push_back(connectFrom("127.0.0.8", server.port()));
    std::this_thread::sleep_for(500ms);
    const double cpu = cpuSeconds(pid);
    std::this_thread::sleep_for(2s);
    const double used = cpuSeconds(pid) - cpu;
    std::printf("[ figures  ] out of descriptors: %.2f s CPU in 2 s\n", used);
    EXPECT_LT(used, 1.0) << "the accept loop spins";
    ASSERT_EQ(0, ::prlimit(pid, RLIMIT_NOFILE, &original, nullptr));
    waiting.clear();
    EXPECT_TRUE(logInWithin(server.port(), 20s).has_value()) << "accepting again";
}

// Refused connections are logged a line now and then, not a line each, and
// under the address they came from.
TEST_F(HostilePeersTest, RefusedConnectionsFillNoLog)
{
    const std::string log = mDir + "/server.log";
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs({"--log", log}), {}, 1));
    // 60 connections from one address: 28 beyond its share, refused.
    std::vector<zv::NetSocket> many;
    for (int i = 0; i < 60; ++i)
        many.push_back(connectFrom("127.0.0.9", server.port()));
    std::size_t closed = 0;
    for (const auto& socket : many)
        closed += closedWithin(socket, 100) ? 1 : 0;
    EXPECT_GE(closed, 28u);
    ASSERT_EQ(0, ::kill(server.process().pid(), SIGTERM));
    EXPECT_EQ(server.waitForExit(60000), std::optional<int>(0));
    const std::string written = readFile(log);
    std::size_t refusals = 0;
    for (std::size_t at = written.find("Refusing connection from 127.0.0.9"); at != std::string::npos;
         at = written.find("Refusing connection", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 1u) << written.substr(0, 2000);
    EXPECT_EQ(written.find("0.0.0.0"), std::string::npos);
}

// Eight size requests at once on a folder chain 4,000 deep, with the server
// allowed 256 descriptors more than it holds: each walk holds only a few, so each
// reaches the file at the bottom.
TEST_F(HostilePeersTest, SizeWalksOfDeepTreesHoldFewDescriptors)
{
    {
        Descriptor folder(::open(mRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int level = 0; level < 4000 && folder; ++level) {
            ASSERT_EQ(0, ::mkdirat(folder.get(), "d", 0755));
            folder = Descriptor(::openat(folder.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        ASSERT_TRUE(folder);
        Descriptor file(::openat(folder.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_EQ(7, ::write(file.get(), "content", 7));
    }
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs(), {}, 1));
    const pid_t pid = server.process().pid();
    std::vector<std::unique_ptr<API>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<API>());
        clients.back()->connect("127.0.0.1", server.port(), 20);
        ASSERT_TRUE(clients.back()->auth("bob", "bob-pw"));
    }
    rlimit limit {};
    ASSERT_EQ(0, ::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit));
    limit.rlim_cur = descriptorCount(pid) + 256;
    ASSERT_EQ(0, ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr));
    std::vector<std::uint64_t> ids(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i)
        ASSERT_TRUE(clients[i]->duAsync(mRoot + "/", &ids[i], nullptr));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        ApiResponse r;
        ASSERT_TRUE(clients[i]->getRequestResult(ids[i], &r)) << r.message;
        EXPECT_EQ(number(r.result, "du"), 7u);
    }
}

// 100 addresses of one network keep a wrong data-port login each in flight,
// each under a name of its own so that none earns a delay. The receiver port
// takes no user's password, so a user name there costs no hash, as a made-up
// credential's never did, and is answered at once: the guessers loop as fast as
// the pace of new connections lets them, and the server's threads churn. Their
// checks still wait their turn in the server's small pool with those of the API
// port, the server uses no more cores than the pool has, the user's logins (the
// API port's password, of a cheap hash so that what is timed is the wait and not
// the hash on a loaded machine, and the receiver port's credential) are answered
// within 3 s, and the server still ends when stopped.
TEST_F(HostilePeersTest, ReceiverPortGuessesWaitTheirTurnAmongThePasswordChecks)
{
    writeFile(mUsers,
              "{\"users\": [{\"userName\": \"bob\", \"passwordHash\": \"" +
                  zv::tavrin::server::PasswordHash::create("bob-pw", 10000) + "\"}]}",
              0600);
    constexpr std::size_t Threads = 10, AddressesPerThread = 10;
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs(), {}, 1));
    const pid_t pid = server.process().pid();
    std::uint16_t receiverPort = 0;
    Credential credential;
    {
        API api;
        api.connect("127.0.0.1", server.port(), 30);
        ASSERT_TRUE(api.auth("bob", "bob-pw"));
        receiverPort = receiverPortOf(api);
        credential = issueCredential(api, nullptr, {});
    }
    ASSERT_NE(0, receiverPort);
    Guessers guessers;
    for (std::size_t t = 0; t < Threads; ++t) {
        std::vector<std::string> addresses;
        for (std::size_t a = 1; a <= AddressesPerThread; ++a)
            addresses.push_back("127.0.30." + std::to_string(t * AddressesPerThread + a));
        guessers.start(Guessers::Port::Receiver, receiverPort, std::move(addresses));
    }
    const std::size_t guessing = Threads * AddressesPerThread;
    ASSERT_TRUE(waitFor([&] { return guessers.answered() >= 2 * guessing; }, 120s));
    // What the server's checks take of the machine while the guessing goes on.
    const auto cpuStart = cpuSeconds(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(5s);
    const double cores = (cpuSeconds(pid) - cpuStart) / std::chrono::duration<double>(Clock::now() - start).count();
    const std::size_t poolThreads = std::max(1u, std::thread::hardware_concurrency() / 2);
    std::printf("[ figures  ] %zu addresses guessing on the receiver port: the server used %.1f cores (%zu checks "
                "at once at most)\n",
                guessing, cores, poolThreads);
    EXPECT_LE(cores, static_cast<double>(poolThreads) + 1.0);
    for (int login = 0; login < 3; ++login) {
        auto apiStart = Clock::now();
        try {
            API api;
            api.connect("127.0.0.1", server.port(), 30);
            apiStart = Clock::now();
            EXPECT_TRUE(api.auth("bob", "bob-pw")) << "login " << login;
        } catch (const std::exception& error) {
            ADD_FAILURE() << "login " << login << ": " << error.what();
        }
        const double apiSeconds = std::chrono::duration<double>(Clock::now() - apiStart).count();
        const auto dataStart = Clock::now();
        const auto channel = helloFrom("127.0.0.1", receiverPort, credential.userName, credential.password);
        ASSERT_TRUE(channel);
        EXPECT_EQ("accept", nextReply(*channel).type) << "login " << login;
        const double dataSeconds = std::chrono::duration<double>(Clock::now() - dataStart).count();
        std::printf("[ figures  ] logins beside them: %.2f s on the API port, %.2f s on the receiver port (%zu "
                    "guesses answered so far)\n",
                    apiSeconds, dataSeconds, guessers.answered());
        EXPECT_LT(apiSeconds, 3.0) << "login " << login;
        EXPECT_LT(dataSeconds, 3.0) << "login " << login;
    }
    // Stopped while guesses still wait for their checks, the server ends.
    ASSERT_EQ(0, ::kill(pid, SIGTERM));
    EXPECT_EQ(server.waitForExit(60000), std::optional<int>(0));
}

} // namespace
