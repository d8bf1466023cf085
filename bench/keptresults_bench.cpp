// What one user's unfetched listings cost a standalone server (a real server
// program on 127.0.0.1): 8 connections of one user each start 64 listings of a
// folder of 70,000 files and never fetch them. Prints the server's peak RSS while
// they run (goal: under 1.5 GiB), how long another user's login takes meanwhile
// (goal: within 2 s) and the RSS 10 s after the 8 connections closed (goal: under
// 512 MiB).
//
// Run from the build tree (a Release build):
//   TAVRIN_BUILD_DIR=build/release build/release/bin/keptresults_bench

#include "api.h"
#include "apisecuritycontext.h"
#include "netsocket.h"
#include "passwordhash.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kFiles = 70000;
constexpr int kConnections = 8;
constexpr int kListingsPerConnection = 64;
constexpr double kPeakGoalMiB = 1536;
constexpr double kLoginGoalSeconds = 2;
constexpr double kAfterCloseGoalMiB = 512;

std::uint64_t statusKb(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}

void writeText(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

std::string userEntry(const std::string& name)
{
    return "{\"userName\": \"" + name + "\", \"passwordHash\": \"" +
        zv::tavrin::server::PasswordHash::create(name + "-pw", 1000) + "\"}";
}

// Reads the "Listening on ADDR:PORT" line of the server's standard output.
std::uint16_t listeningPort(int output)
{
    std::string line;
    char c = 0;
    while (::read(output, &c, 1) == 1) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line.rfind("Listening on ", 0) == 0)
            return static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
        line.clear();
    }
    return 0;
}

} // namespace

int main()
{
    zv::initNetworking();
    zv::tavrin::ApiSecurityContext::initialize();
    const char* build = std::getenv("TAVRIN_BUILD_DIR");
    const std::string program = std::string(build ? build : ".") + "/bin/server/tavrin-embedded-server";
    char pattern[] = "/tmp/keptresults-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const std::string dir = pattern;
    const std::string root = dir + "/root";
    const std::string folder = root + "/many";
    ::mkdir(root.c_str(), 0755);
    ::mkdir(folder.c_str(), 0755);
    for (int i = 0; i < kFiles; ++i)
        writeText(folder + "/file-" + std::to_string(i) + ".txt", "", 0644);
    writeText(dir + "/users.json", "{\"users\": [" + userEntry("alice") + ", " + userEntry("bob") + "]}", 0600);

    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    std::vector<std::string> args {program, "standalone", "--listen", "127.0.0.1:0", "--root", root,
                                   "--users", dir + "/users.json", "--recv-address", "127.0.0.1"};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", program.c_str());
        return 1;
    }
    ::close(pipeFds[1]);
    const std::uint16_t port = listeningPort(pipeFds[0]);
    std::printf("server RSS at rest: %.0f MiB\n", statusKb(pid, "VmRSS") / 1024.0);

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
    const double peakMiB = statusKb(pid, "VmHWM") / 1024.0;
    const double heldMiB = statusKb(pid, "VmRSS") / 1024.0;
    for (auto& connection : connections)
        connection->close();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double afterMiB = statusKb(pid, "VmRSS") / 1024.0;

    std::printf("peak RSS: %.0f MiB (goal < %.0f)\n", peakMiB, kPeakGoalMiB);
    std::printf("RSS with the results unfetched: %.0f MiB\n", heldMiB);
    std::printf("another user's login: %.2f s%s (goal <= %.0f)\n", loginSeconds, loggedIn ? "" : " FAILED",
                kLoginGoalSeconds);
    std::printf("RSS 10 s after close: %.0f MiB (goal < %.0f)\n", afterMiB, kAfterCloseGoalMiB);
    other.close();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
