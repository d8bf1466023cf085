// What a crowd of strangers, a link's holder and a guesser can take from the users
// of a real server program, each measured beside a control on the same server.
// One server serves every case; each case has users and addresses of its own.
// Hashes cost a tenth of the real ones, so that every guess costs a check a
// loaded machine still makes in well under a second.

#include "receivecredential.h"
#include "serverprocess.h"
#include "testsupport.h"

#include "admission/loginthrottle.h"
#include "api.h"
#include "guessers.h"
#include "util/passwordhash.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace servertest;
using zv::tavrin::API;
using zv::tavrin::server::LoginThrottle;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The longest login delay the server is given: the account's turns come this
// far apart under attack (30 s on a real server), so a fifteenth of the time shows it.
constexpr int kMaxDelaySeconds = 2;
constexpr double kMaxDelay = kMaxDelaySeconds;

class AdmissionTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        initTls();
        zv::initNetworking();
        const std::string dir = makeTempDir();
        const std::string root = dir + "/root";
        ::mkdir(root.c_str(), 0755);
        writeFile(root + "/shared.txt", "shared");
        sRoot = root;
        std::string users = "{\"users\": [";
        for (const char* name : {"bob", "carol", "alice"}) {
            users += std::string(users.back() == '[' ? "" : ", ") + "{\"userName\": \"" + name +
                "\", \"passwordHash\": \"" + zv::tavrin::server::PasswordHash::create(password(name), 60000) + "\"}";
        }
        writeFile(dir + "/users.json", users + "]}", 0600);
        sServer = std::make_unique<ServerProcess>();
        if (!sServer->start({"standalone", "--listen", "127.0.0.1:0", "--root", root, "--users", dir + "/users.json",
                             "--recv-address", "127.0.0.1", "--login-max-delay", std::to_string(kMaxDelaySeconds)},
                            {}, 1)) {
            sServer.reset();
            return;
        }
        API api;
        api.connect("127.0.0.1", sServer->port(), 30);
        sReceiverPort = receiverPortOf(api);
    }

    static void TearDownTestSuite() { sServer.reset(); }

    static std::string password(const std::string& user) { return user + "-pw"; }
    static std::uint16_t apiPort() { return sServer->port(); }

    // A login of `user` on a new connection from `address`; its verdict's
    // message ("" when logged in) and how long the answer took, or nothing when
    // the connection was closed first.
    struct Login
    {
        std::string refusal;
        double seconds = 0;
    };
    static std::optional<Login> logIn(const std::string& user, const std::string& address = "127.0.0.1")
    {
        try {
            zv::NetSocket socket = connectFrom(address, apiPort());
            API api;
            api.establishSecurity(socket, "127.0.0.1");
            const std::string secret = password(user);
            const auto start = Clock::now();
            std::uint64_t id = 0;
            ApiResponse result;
            if (!api.authAsync(&user, &secret, nullptr, nullptr, &id, &result))
                return std::nullopt;
            const bool passed = api.getRequestResult(id, &result);
            return Login {passed ? std::string() : result.message,
                          std::chrono::duration<double>(Clock::now() - start).count()};
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // Logins of bob from his own address on `kind` of port, seven at once as a
    // client opening its panels does (on the receiver port, seven transfers'
    // receive credentials of his, the same ones each time): how many were
    // served, and the slowest.
    struct Batch
    {
        int served = 0;
        double slowest = 0;
    };
    static Batch returningLogins(Guessers::Port kind)
    {
        constexpr int Connections = 7;
        Batch batch;
        const auto start = Clock::now();
        const auto took = [&start] { return std::chrono::duration<double>(Clock::now() - start).count(); };
        if (kind == Guessers::Port::Receiver) {
            for (std::uint16_t port = apiPort(); sReceiveLogins.size() < Connections;)
                sReceiveLogins.push_back(issueCredentialAs(port, "bob", password("bob"), nullptr, {}));
            std::vector<std::unique_ptr<zv::tavrin::server::DataChannel>> hellos;
            for (int i = 0; i < Connections; ++i) {
                const Credential& login = sReceiveLogins[static_cast<std::size_t>(i)];
                hellos.push_back(helloFrom("127.0.0.1", sReceiverPort, login.userName, login.password, std::to_string(i)));
            }
            for (const auto& hello : hellos) {
                const bool accepted = hello && nextReply(*hello).type == "accept";
                batch.served += accepted ? 1 : 0;
                batch.slowest = accepted ? std::max(batch.slowest, took()) : batch.slowest;
            }
            return batch;
        }
        struct Pending
        {
            API api;
            std::uint64_t id = 0;
        };
        std::vector<std::unique_ptr<Pending>> pending;
        const std::string user = "bob", secret = password("bob");
        for (int i = 0; i < Connections; ++i) {
            auto login = std::make_unique<Pending>();
            try {
                login->api.connect("127.0.0.1", apiPort(), 30);
                if (login->api.authAsync(&user, &secret, nullptr, nullptr, &login->id))
                    pending.push_back(std::move(login));
            } catch (const std::exception&) {
            }
        }
        // Each polled in turn, so that a connection closed while its check waits shows as such.
        while (!pending.empty() && took() < 120) {
            for (auto login = pending.begin(); login != pending.end();) {
                ApiResponse status;
                bool settled = true;
                try {
                    if (login->get()->api.getRequestStatus(login->get()->id, &status)) {
                        settled = text(status.result, "status") != "pending";
                        const bool served = text(status.result, "status") == "complete";
                        batch.served += served ? 1 : 0;
                        batch.slowest = served ? std::max(batch.slowest, took()) : batch.slowest;
                    }
                } catch (const std::exception&) {
                }
                login = settled ? pending.erase(login) : login + 1;
            }
            std::this_thread::sleep_for(50ms);
        }
        return batch;
    }

    static std::unique_ptr<ServerProcess> sServer;
    static std::uint16_t sReceiverPort;
    static std::string sRoot;
    static std::vector<Credential> sReceiveLogins;
};

std::unique_ptr<ServerProcess> AdmissionTest::sServer;
std::uint16_t AdmissionTest::sReceiverPort = 0;
std::string AdmissionTest::sRoot;
std::vector<Credential> AdmissionTest::sReceiveLogins;

// 120 addresses in 120 networks loop wrong logins, each under a fresh user name
// (on the API port every one costs a check), on the API port and then on the
// receiver port: bob, who logged in from his address before (on the receiver
// port: his credentials did), opens seven connections at once beside them and
// every one is served (his checks do not queue behind the
// strangers', and a connection whose check waits is never made room with).
// Control: the same seven on the same server before the storm.
TEST_F(AdmissionTest, AStormOfChecksFromManyNetworksClosesNoneOfAReturningUsersConnections)
{
    ASSERT_TRUE(sServer);
    ASSERT_NE(sReceiverPort, 0);
    const auto first = logIn("bob");
    ASSERT_TRUE(first && first->refusal.empty()) << "bob's first login, before any storm";
    for (const Guessers::Port kind : {Guessers::Port::Api, Guessers::Port::Receiver}) {
        const bool api = kind == Guessers::Port::Api;
        SCOPED_TRACE(api ? "API port" : "receiver port");
        const Batch quiet = returningLogins(kind);
        Guessers storm;
        for (int thread = 0; thread < 12; ++thread) {
            std::vector<std::string> addresses;
            for (int network = thread * 10; network < thread * 10 + 10; ++network)
                addresses.push_back("127." + std::to_string(api ? 60 : 61) + "." + std::to_string(network) + ".1");
            storm.start(kind, api ? apiPort() : sReceiverPort, std::move(addresses));
        }
        // Each of the 120 has had an answer and guesses again: the queue is full.
        ASSERT_TRUE(waitFor([&] { return storm.answered() >= 120; }, 300s)) << storm.answered() << " answered";
        const Batch stormy = returningLogins(kind);
        std::printf("[ figures  ] %s: 7 of bob's logins at once, slowest %.2f s quiet, %.2f s beside 120 networks "
                    "guessing (%zu guesses answered)\n",
                    api ? "API port" : "receiver port", quiet.slowest, stormy.slowest, storm.answered());
        EXPECT_EQ(quiet.served, 7) << "control";
        EXPECT_EQ(stormy.served, 7) << "connections closed while their checks waited";
    }
}

// A holder of alice's link logs in with its token from 300 addresses of three
// networks, alice's own among them, then opens silent connections from all of
// them as fast as the server closes them: link logins make no address "known",
// so these get neither the reserved slots nor a pass from the pace, and alice
// logs in 19 times in 20 or more. Control: the same crowd from 300 addresses
// that never logged in.
TEST_F(AdmissionTest, ALinksHolderBuysNoReservedSlotsWithItsLogins)
{
    ASSERT_TRUE(sServer);
    const std::string alicesAddress = "127.0.90.250";
    zv::NetSocket socket = connectFrom(alicesAddress, apiPort());
    API owner;
    owner.establishSecurity(socket, "127.0.0.1");
    ASSERT_TRUE(owner.auth("alice", password("alice")));
    ApiResponse r;
    ASSERT_TRUE(owner.createManifest(zv::tavrin::FileMappings {{sRoot + "/shared.txt", "shared.txt"}}, &r))
        << r.message;
    const std::string manifestId = text(r.result, "manifestId");
    ASSERT_TRUE(owner.waitForManifest(manifestId, &r)) << r.message;
    ASSERT_TRUE(owner.createSharedToken(manifestId, nullptr, nullptr, nullptr, nullptr, &r)) << r.message;
    const std::string token = text(r.result, "token");

    // 100 in each of alice's network and two more.
    const auto addresses = [](int first) {
        std::vector<std::string> all;
        for (int i = 0; i < 300; ++i)
            all.push_back("127.0." + std::to_string(90 + i / 100) + "." + std::to_string(first + i % 100));
        return all;
    };
    const std::vector<std::string> linkAddresses = addresses(1), strangers = addresses(101);
    std::atomic<int> linkLogins {0};
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t i = static_cast<std::size_t>(t); i < linkAddresses.size(); i += 6) {
                    try {
                        zv::NetSocket socket = connectFrom(linkAddresses[i], apiPort());
                        API holder;
                        holder.establishSecurity(socket, "127.0.0.1");
                        std::uint64_t id = 0;
                        ApiResponse result;
                        if (holder.authAsync(nullptr, nullptr, &token, nullptr, &id, &result) &&
                            holder.getRequestResult(id, &result))
                            ++linkLogins;
                    } catch (const std::exception&) {
                    }
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
    }
    EXPECT_GE(linkLogins.load(), 290) << "the link's logins";

    for (const bool linkHolder : {false, true}) {
        const SilentHolders crowd(apiPort(), linkHolder ? linkAddresses : strangers, 0ms);
        // Every slot taken and the crowd opening anew.
        ASSERT_TRUE(waitFor([&] { return crowd.closedByServer() >= 300; }, 120s));
        int served = 0;
        for (int login = 0; login < 20; ++login) {
            const auto done = logIn("alice", alicesAddress);
            served += done && done->refusal.empty() ? 1 : 0;
        }
        std::printf("[ figures  ] alice's logins beside 300 silent addresses %s: %d of 20\n",
                    linkHolder ? "that logged in with her link" : "that never logged in", served);
        EXPECT_GE(served, 19) << (linkHolder ? "beside the link's holder" : "control");
    }
}

// Wrong passwords for carol from ever fresh addresses of a few networks, fifteen
// a second (one a second against the real 30 s delay): the guesser learns about
// one outcome per longest delay once the delays have grown (two a minute on a
// real server), carol's known address is not held back, and her login from a
// network new to the account is let through on a turn of its own within two
// longest delays, where the account's full queue refused it before.
TEST_F(AdmissionTest, AGuesserOnFreshAddressesLearnsFewOutcomesAndTheUserGetsInFromANewNetwork)
{
    ASSERT_TRUE(sServer);
    const auto known = logIn("carol");
    ASSERT_TRUE(known && known->refusal.empty()) << "carol's own address, before the guessing";
    std::atomic<bool> stop {false};
    std::atomic<int> next {0};
    // Outcomes learned, each with when it came (seconds from the start).
    std::mutex mutex;
    std::vector<double> outcomes;
    std::atomic<int> refused {0};
    const auto start = Clock::now();
    const auto seconds = [&start] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    constexpr int Threads = 60; // each one guess per two longest delays: thirty per delay
    std::vector<std::thread> guessers;
    for (int g = 0; g < Threads; ++g) {
        guessers.emplace_back([&, g] {
            const std::string user = "carol", wrong = "guess";
            for (int round = 0; !stop; ++round) {
                const double due = (round + static_cast<double>(g) / Threads) * 2 * kMaxDelay;
                while (!stop && seconds() < due)
                    std::this_thread::sleep_for(10ms);
                const int n = next++;
                const std::string address = "127.80." + std::to_string(n / 250 % 4) + "." + std::to_string(1 + n % 250);
                try {
                    zv::NetSocket socket = connectFrom(address, apiPort());
                    API api;
                    api.establishSecurity(socket, "127.0.0.1");
                    std::uint64_t id = 0;
                    ApiResponse result;
                    if (!api.authAsync(&user, &wrong, nullptr, nullptr, &id) || api.getRequestResult(id, &result))
                        continue;
                    if (result.message == "Invalid user name or password") {
                        std::lock_guard<std::mutex> lock(mutex);
                        outcomes.push_back(seconds());
                    } else if (result.message == LoginThrottle::RefusedMessage) {
                        ++refused;
                    }
                } catch (const std::exception&) {
                }
            }
        });
    }
    // Past the first delays, which grow from a thirtieth of the longest.
    constexpr double WarmUp = 2 * kMaxDelay, Window = 9 * kMaxDelay;
    while (seconds() < WarmUp + Window / 2)
        std::this_thread::sleep_for(50ms);
    const auto fromKnown = logIn("carol");
    const auto fromNew = logIn("carol", "127.0.77.1");
    while (seconds() < WarmUp + Window)
        std::this_thread::sleep_for(50ms);
    stop = true;
    for (auto& guesser : guessers)
        guesser.join();
    const auto learned =
        std::count_if(outcomes.begin(), outcomes.end(), [](double at) { return at >= WarmUp && at < WarmUp + Window; });
    std::printf("[ figures  ] %d guesses from fresh addresses in %.0f s: %zu outcomes learned (%ld in %.0f s at one "
                "turn per %.0f s), %d refused unchecked; carol from her own address %.2f s, from a new network "
                "%.2f s (%s)\n",
                next.load(), seconds(), outcomes.size(), static_cast<long>(learned), Window, kMaxDelay, refused.load(),
                fromKnown ? fromKnown->seconds : -1.0, fromNew ? fromNew->seconds : -1.0,
                fromNew ? (fromNew->refusal.empty() ? "logged in" : fromNew->refusal.c_str()) : "closed");
    EXPECT_LE(learned, 9 + 5) << "about one outcome per longest delay";
    ASSERT_TRUE(fromKnown && fromNew);
    EXPECT_EQ(fromKnown->refusal, "") << "control: carol's own address";
    EXPECT_LT(fromKnown->seconds, 10.0) << "control: carol's own address";
    EXPECT_EQ(fromNew->refusal, "") << "carol from a new network";
    EXPECT_LT(fromNew->seconds, 2 * kMaxDelay + 10.0) << "carol from a new network: a turn within two delays";
}

} // namespace
