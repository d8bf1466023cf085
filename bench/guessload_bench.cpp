// A transfer's speed while password guesses queue on its receiver: one 1 GiB file
// moved between two server programs on 127.0.0.1, first quietly, then while 120
// loopback addresses of twelve networks (127.0.40.x to 127.0.51.x) loop wrong
// logins against the receiving server, half of them on its API port and half on
// its receiver port, each under a fresh name so that every guess on the API port
// costs a check at the default cost (the receiver port takes no user's password,
// so its guesses cost no hash). The receiver's checks run in its small pool, so the transfer
// should keep at least half its quiet speed (the ratio is printed beside that
// goal), with the guesses answered meanwhile and the receiver's CPU use.
//
// Then a returning user's logins beside a storm of checks: 120 addresses in 120
// networks (127.0.60.1 to 127.0.179.1) loop wrong logins under fresh names on the
// receiver's API port, then on its receiver port, while bob, who logged in from
// 127.0.0.1 before, logs in from there on the same port (on the receiver port
// with a receive credential of his, as a sending server does): his check must not
// queue behind the strangers', so each login should take under 3 s (the times
// are printed beside that goal).
//
// Run from the build tree (a Release build), on an otherwise idle machine
// ("logins" runs the second part alone):
//   TAVRIN_BUILD_DIR=build/release build/release/bin/guessload_bench [logins]

#include "api.h"
#include "guessers.h"
#include "platform.h"
#include "serverprocess.h"
#include "testsupport.h"
#include "util/passwordhash.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace servertest;
using zv::tavrin::API;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kFileBytes = 1ull << 30;
constexpr int kRuns = 3;
constexpr std::size_t kNetworks = 12;
constexpr std::size_t kAddressesPerNetwork = 10;
constexpr double kGoal = 0.5; // loaded speed / quiet speed, at least
constexpr std::size_t kStormNetworks = 120;
constexpr int kReturningLogins = 5;
constexpr double kLoginGoal = 3.0; // seconds, at most

// A sender (alice) with src/big.bin and a receiver (bob, whose password hash has
// the default cost, so that a guess at an unknown name costs as much), with a
// destination on the sender for the receiver.
class TwoServers final
{
public:
    explicit TwoServers(const std::string& dir)
        : mDir(dir)
    {
        for (const char* folder : {"/src", "/dst", "/a", "/b"})
            ::mkdir((mDir + folder).c_str(), 0755);
        const std::string source =
            "head -c " + std::to_string(kFileBytes) + " /dev/urandom > '" + mDir + "/src/big.bin'";
        if (std::system(source.c_str()) != 0)
            throw std::runtime_error("cannot write the source file");
        const std::string senderUsers = writeUsersFile(mDir + "/a", {{"alice", "alice-pw", false, false, {}}});
        const std::string receiverUsers = mDir + "/b/users.json";
        writeFile(receiverUsers,
                  "{\"users\": [{\"userName\": \"bob\", \"passwordHash\": \"" +
                      zv::tavrin::server::PasswordHash::create("bob-pw") + "\"}]}",
                  0600);
        start(mSender, senderUsers, "/src");
        start(mReceiver, receiverUsers, "/dst");
        mA.connect("127.0.0.1", mSender.port(), 30);
        mB.connect("127.0.0.1", mReceiver.port(), 30);
        if (!mA.auth("alice", "alice-pw") || !mB.auth("bob", "bob-pw"))
            throw std::runtime_error("login refused");
        ApiResponse r;
        if (!mB.getServerInfo(&r))
            throw std::runtime_error("getServerInfo: " + r.message);
        mReceiverPort = static_cast<std::uint16_t>(number(*r.result.find("receiver"), "receiverPort"));
        const std::string key = text(r.result, "publicKey");
        const bool authenticate = true;
        if (!mA.createDestination("127.0.0.1", nullptr, &mReceiverPort, &authenticate, &key, nullptr, nullptr, &r))
            throw std::runtime_error("createDestination: " + r.message);
        mDestination = text(r.result, "destinationId");
    }

    ~TwoServers()
    {
        mA.close();
        mB.close();
        for (ServerProcess* server : {&mSender, &mReceiver}) {
            ::kill(server->process().pid(), SIGTERM);
            server->waitForExit(30000);
        }
    }

    TwoServers(const TwoServers&) = delete;
    TwoServers& operator=(const TwoServers&) = delete;

    std::uint16_t receiverApiPort() const { return mReceiver.port(); }
    std::uint16_t receiverPort() const { return mReceiverPort; }
    pid_t receiverPid() { return mReceiver.process().pid(); }

    // bob's login on the receiver port, as a sending server has one: a receive
    // credential of his (writing nothing), the same one each time.
    const zv::tavrin::ReceiveCredential& receiverLogin()
    {
        ApiResponse r;
        if (mReceiverLogin.userName.empty() && !mB.createNoWriteReceiveCredential(mReceiverLogin, &r))
            throw std::runtime_error("createNoWriteReceiveCredential: " + r.message);
        return mReceiverLogin;
    }

    // Moves src/big.bin to dst (with a receive credential, as the client does);
    // the seconds of its stream, from the receiver's accept to its end.
    double transfer()
    {
        ApiResponse r;
        const std::string folder = mDir + "/dst";
        zv::tavrin::ReceiveCredential credential;
        if (!mB.createReceiveCredential(folder, {folder + "/big.bin"}, credential, &r))
            throw std::runtime_error("createReceiveCredential: " + r.message);
        const std::string user = credential.userName;
        std::string password = PrivateString::decrypt(credential.password);
        const zv::WipeOnExit wipe(password);
        zv::tavrin::ManifestMappings mappings;
        mappings[folder + "/big.bin"] = ManifestMapping {mDir + "/src/big.bin", 0, 0, 0};
        if (!mA.createManifest(mappings, nullptr, &r) || !mA.waitForManifest(text(r.result, "manifestId"), &r))
            throw std::runtime_error("manifest: " + r.message);
        const std::string manifest = text(r.result, "manifestId");
        if (!mA.createTransfer(mDestination, manifest, nullptr, nullptr, nullptr, &user, &password, &r))
            throw std::runtime_error("createTransfer: " + r.message);
        const std::string id = text(r.result, "transferId");
        if (!mA.waitForTransfer(id, &r) || text(r.result, "status") != "complete")
            throw std::runtime_error("transfer failed: " + r.message);
        const double seconds = static_cast<double>(number(r.result, "endTime") - number(r.result, "startTime")) / 1e6;
        mA.deleteTransfer(id);
        mA.deleteManifest(manifest);
        ::unlink((folder + "/big.bin").c_str());
        return seconds;
    }

private:
    void start(ServerProcess& server, const std::string& users, const std::string& root)
    {
        if (!server.start({"standalone", "--listen", "127.0.0.1:0", "--root", mDir + root, "--users", users,
                           "--recv-address", "127.0.0.1", "--log", users + ".log"},
                          {}, 1))
            throw std::runtime_error("cannot start " + serverProgram());
    }

    const std::string mDir;
    ServerProcess mSender;
    ServerProcess mReceiver;
    API mA;
    API mB;
    std::uint16_t mReceiverPort = 0;
    std::string mDestination;
    zv::tavrin::ReceiveCredential mReceiverLogin;
};

// The speeds of kRuns transfers, in MiB/s, fastest first.
std::vector<double> speeds(TwoServers& servers, const char* what)
{
    std::vector<double> out;
    for (int run = 0; run < kRuns; ++run) {
        ::sync();
        const double seconds = servers.transfer();
        out.push_back(static_cast<double>(kFileBytes) / (1024.0 * 1024.0) / seconds);
        std::printf("  %s run %d: %.3f s, %.0f MiB/s\n", what, run + 1, seconds, out.back());
    }
    std::sort(out.rbegin(), out.rend());
    return out;
}

// One login of bob's from 127.0.0.1 on `kind` of the receiver's ports; its seconds.
double returningLogin(TwoServers& servers, Guessers::Port kind)
{
    const auto start = Clock::now();
    if (kind == Guessers::Port::Api) {
        API api;
        api.connect("127.0.0.1", servers.receiverApiPort(), 60);
        if (!api.auth("bob", "bob-pw"))
            throw std::runtime_error("bob's login refused");
    } else {
        const zv::tavrin::ReceiveCredential& login = servers.receiverLogin();
        std::string password = PrivateString::decrypt(login.password);
        const zv::WipeOnExit wipe(password);
        const auto channel = helloFrom("127.0.0.1", servers.receiverPort(), login.userName, password);
        if (!channel || nextReply(*channel).type != "accept")
            throw std::runtime_error("bob's receiver-port login refused or closed");
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// bob's logins beside 120 networks guessing on `kind` of the receiver's ports.
void returningLogins(TwoServers& servers, Guessers::Port kind)
{
    const bool api = kind == Guessers::Port::Api;
    const double quiet = returningLogin(servers, kind);
    Guessers storm;
    for (std::size_t thread = 0; thread < kStormNetworks / kAddressesPerNetwork; ++thread) {
        std::vector<std::string> addresses;
        for (std::size_t network = 0; network < kAddressesPerNetwork; ++network)
            addresses.push_back("127.0." + std::to_string(60 + thread * kAddressesPerNetwork + network) + ".1");
        storm.start(kind, api ? servers.receiverApiPort() : servers.receiverPort(), std::move(addresses));
    }
    if (!waitFor([&] { return storm.answered() >= kStormNetworks; }, std::chrono::seconds(600)))
        throw std::runtime_error("the storm did not get going");
    std::vector<double> times;
    for (int login = 0; login < kReturningLogins; ++login)
        times.push_back(returningLogin(servers, kind));
    const std::size_t answered = storm.answered();
    storm.stop();
    std::sort(times.begin(), times.end());
    std::printf("%s port: bob's login %.2f s quiet; beside %zu networks guessing (%zu guesses answered): median "
                "%.2f s, slowest %.2f s (goal < %.0f s): %s\n",
                api ? "API" : "receiver", quiet, kStormNetworks, answered, times[times.size() / 2], times.back(),
                kLoginGoal, times.back() < kLoginGoal ? "met" : "missed");
}

// The transfer's speed quietly and beside 120 addresses guessing.
void transferSpeeds(TwoServers& servers)
{
    const std::vector<double> quiet = speeds(servers, "quiet");

    Guessers guessers;
    for (std::size_t network = 0; network < kNetworks; ++network) {
        std::vector<std::string> addresses;
        for (std::size_t a = 1; a <= kAddressesPerNetwork; ++a)
            addresses.push_back("127.0." + std::to_string(40 + network) + "." + std::to_string(a));
        const bool api = network % 2 == 0;
        guessers.start(api ? Guessers::Port::Api : Guessers::Port::Receiver,
                       api ? servers.receiverApiPort() : servers.receiverPort(), std::move(addresses));
    }
    // Once every address has had an answer and guesses again.
    const std::size_t guessing = kNetworks * kAddressesPerNetwork;
    if (!waitFor([&] { return guessers.answered() >= 2 * guessing; }, std::chrono::seconds(300)))
        throw std::runtime_error("the guessing did not get going");
    const std::size_t answeredBefore = guessers.answered();
    const double cpuBefore = cpuSeconds(servers.receiverPid());
    const auto start = Clock::now();
    const std::vector<double> loaded = speeds(servers, "guessed at");
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cores = (cpuSeconds(servers.receiverPid()) - cpuBefore) / wall;
    const std::size_t answered = guessers.answered() - answeredBefore;
    guessers.stop();

    const double ratio = loaded.front() / quiet.front();
    std::printf("\n%zu addresses guessing (half on the API port, half on the receiver port): %zu guesses answered "
                "in %.1f s (%.0f a second), the receiver used %.1f cores\n",
                guessing, answered, wall, static_cast<double>(answered) / wall, cores);
    std::printf("best of %d: quiet %.0f MiB/s, guessed at %.0f MiB/s; loaded/quiet %.2f (goal >= %.1f): %s\n", kRuns,
                quiet.front(), loaded.front(), ratio, kGoal, ratio >= kGoal ? "met" : "missed");
}

void run(const std::string& dir, bool loginsOnly)
{
    TwoServers servers(dir);
    if (!loginsOnly)
        transferSpeeds(servers);
    std::printf("\n");
    returningLogins(servers, Guessers::Port::Api);
    returningLogins(servers, Guessers::Port::Receiver);
}

} // namespace

int main(int argc, char** argv)
{
    const bool loginsOnly = argc > 1 && std::string(argv[1]) == "logins";
    initTls();
    zv::initNetworking();
    const std::string dir = makeTempDir();
    int status = 0;
    try {
        run(dir, loginsOnly);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "guessload_bench: %s\n", error.what());
        status = 1;
    }
    std::system(("rm -rf '" + dir + "'").c_str());
    return status;
}
