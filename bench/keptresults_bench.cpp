// What one user's unfetched listings cost a standalone server (a real server
// program on 127.0.0.1): 8 connections of one user each start 64 listings of a
// folder of 70,000 files and never fetch them. Prints the server's peak RSS while
// they run (goal: under 1.5 GiB), what the unfetched results add to the RSS once
// the listings have ended, beside the user's 256 MiB budget for them (goal: at
// most 1.5 times), how long another user's login takes meanwhile (goal: within
// 2 s) and the RSS 10 s after the 8 connections closed (goal: under 512 MiB).
//
// Run from the build tree (a Release build), on an otherwise idle machine:
//   TAVRIN_BUILD_DIR=build/release build/release/bin/keptresults_bench

#include "api.h"
#include "serverprocess.h"
#include "testsupport.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace servertest;

namespace {

constexpr int kFiles = 70000;
constexpr int kConnections = 8;
constexpr int kListingsPerConnection = 64;
constexpr double kPeakGoalMiB = 1536;
constexpr double kLoginGoalSeconds = 2;
constexpr double kAfterCloseGoalMiB = 512;
constexpr double kKeptBudgetMiB = 256; // --max-kept-result-bytes-per-user's default
constexpr double kKeptGoalRatio = 1.5;

} // namespace

int main()
{
    initTls();
    zv::initNetworking();
    const std::string dir = makeTempDir();
    const std::string root = dir + "/root";
    const std::string folder = root + "/many";
    ::mkdir(root.c_str(), 0755);
    ::mkdir(folder.c_str(), 0755);
    for (int i = 0; i < kFiles; ++i)
        writeFile(folder + "/file-" + std::to_string(i) + ".txt", "");
    const std::string users =
        writeUsersFile(dir, {{"alice", "alice-pw", false, false, {}}, {"bob", "bob-pw", false, false, {}}});
    ServerProcess server;
    if (!server.start({"standalone", "--listen", "127.0.0.1:0", "--root", root, "--users", users, "--recv-address",
                       "127.0.0.1"},
                      {}, 1)) {
        std::fprintf(stderr, "cannot start %s\n", serverProgram().c_str());
        return 1;
    }
    const pid_t pid = server.process().pid();
    const std::uint16_t port = server.port();
    const double restMiB = processStatusKb(pid, "VmRSS") / 1024.0;
    std::printf("server RSS at rest: %.0f MiB\n", restMiB);

    std::vector<std::unique_ptr<zv::tavrin::API>> connections;
    std::vector<std::thread> starters;
    for (int c = 0; c < kConnections; ++c) {
        connections.push_back(std::make_unique<zv::tavrin::API>());
        connections.back()->connect("127.0.0.1", port, 20);
        connections.back()->auth("alice", "alice-pw");
    }
    for (int c = 0; c < kConnections; ++c) {
        starters.emplace_back([&, c] {
            try {
                for (int i = 0; i < kListingsPerConnection; ++i) {
                    std::uint64_t id = 0;
                    ApiResponse response;
                    if (!connections[c]->lsAsync(folder, false, &id, &response))
                        std::fprintf(stderr, "listing refused: %s\n", response.message.c_str());
                }
            } catch (const std::exception& error) {
                std::fprintf(stderr, "connection %d: %s\n", c, error.what());
            }
        });
    }
    // The login comes once the listings keep the server busy.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto loginStart = std::chrono::steady_clock::now();
    zv::tavrin::API other;
    bool loggedIn = false;
    try {
        other.connect("127.0.0.1", port, 20);
        loggedIn = other.auth("bob", "bob-pw");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "other user: %s\n", error.what());
    }
    const double loginSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - loginStart).count();
    for (std::thread& starter : starters)
        starter.join();
    // Until the listings have ended: the peak stays in VmHWM.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    const double peakMiB = processStatusKb(pid, "VmHWM") / 1024.0;
    const double heldMiB = processStatusKb(pid, "VmRSS") / 1024.0;
    for (auto& connection : connections)
        connection->close();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double afterMiB = processStatusKb(pid, "VmRSS") / 1024.0;

    std::printf("peak RSS: %.0f MiB (goal < %.0f)\n", peakMiB, kPeakGoalMiB);
    std::printf("RSS with the results unfetched: %.0f MiB, %.2f times the %.0f MiB budget above rest (goal <= %.1f)\n",
                heldMiB, (heldMiB - restMiB) / kKeptBudgetMiB, kKeptBudgetMiB, kKeptGoalRatio);
    std::printf("another user's login: %.2f s%s (goal <= %.0f)\n", loginSeconds, loggedIn ? "" : " FAILED",
                kLoginGoalSeconds);
    std::printf("RSS 10 s after close: %.0f MiB (goal < %.0f)\n", afterMiB, kAfterCloseGoalMiB);
    other.close();
    ::kill(pid, SIGTERM);
    server.waitForExit(60000);
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
