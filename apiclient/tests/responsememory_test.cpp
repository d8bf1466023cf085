// The client's memory while it takes in one large response, measured on a real
// process: the API call runs in a child process, a scripted peer in this process
// sends the response, and the child reports how far its peak resident memory grew.
// The responses are dense arrays of one-digit numbers, the shape that costs a tree
// the most per byte (an 8 MB one once took the client to 1.1 GB, a 60 MB one to
// 5.6 GB and std::bad_alloc).

#include "api.h"
#include "testpeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How far a response may grow the client, whatever it holds.
constexpr long long kGrowthLimitKb = 256 * 1024;
// A child past this is stopped at once rather than left to exhaust the machine.
constexpr long long kRunawayKb = 3 * 1024 * 1024;
constexpr auto kChildTimeLimit = std::chrono::seconds(240);

// A "kB" line of /proc/<pid>/status ("VmHWM:", "VmRSS:"); -1 when absent.
long long statusKb(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size(), field) == 0)
            return std::stoll(line.substr(field.size()));
    }
    return -1;
}

// A successful response of about `bytes` bytes whose "return" holds "list", an array
// of `*values` one-digit numbers.
std::string denseResponse(std::size_t bytes, std::size_t* values)
{
    std::string text = R"({"success": true, "message": "", "return": {"list": [0)";
    text.reserve(bytes + 16);
    *values = 1;
    while (text.size() + 4 < bytes) {
        text += ",0";
        ++*values;
    }
    return text + "]}}";
}

// What the child reports through its pipe.
struct Outcome {
    enum Kind : int { Parsed, Refused, Failed } kind = Failed;
    long long growthKb = 0;
    long long values = 0;
    char message[256] = {};
};

// The child: one getServerInfo call on a fresh connection to `port`.
Outcome callInChild(std::uint16_t port)
{
    Outcome outcome;
    zv::tavrin::API api;
    try {
        api.connect("127.0.0.1", port, 20);
        const long long before = statusKb(::getpid(), "VmHWM:");
        ApiResponse response;
        if (api.getServerInfo(&response)) {
            const zv::JsonNode* list = response.result.find("list");
            outcome.kind = Outcome::Parsed;
            outcome.values = list ? static_cast<long long>(list->size()) : -1;
        } else {
            outcome.kind = Outcome::Refused;
            std::snprintf(outcome.message, sizeof(outcome.message), "%s", response.message.c_str());
        }
        outcome.growthKb = statusKb(::getpid(), "VmHWM:") - before;
    } catch (const zv::tavrin::APIError& e) {
        outcome.kind = Outcome::Refused;
        std::snprintf(outcome.message, sizeof(outcome.message), "%s", e.what());
    }
    return outcome;
}

struct ChildRun {
    bool exitedCleanly = false;
    bool stoppedAsRunaway = false;
    long long peakKb = 0;  // the largest resident size seen from outside
    Outcome outcome;
};

// Serves the response of about `bytes` to a child that asks for it and watches the
// child's size while it works.
ChildRun runChild(std::size_t bytes, std::size_t* values)
{
    ChildRun run;
    testpeer::ScriptedPeer peer;
    int channel[2];
    if (::pipe(channel) != 0)
        return run;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        const Outcome outcome = callInChild(peer.port());
        const ssize_t written = ::write(channel[1], &outcome, sizeof(outcome));
        ::_exit(written == static_cast<ssize_t>(sizeof(outcome)) ? 0 : 1);
    }
    ::close(channel[1]);
    if (child < 0) {
        ::close(channel[0]);
        return run;
    }
    // Made after the fork, so that the child's size holds none of it.
    peer.serveReplies({testpeer::frame(denseResponse(bytes, values), true)});

    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        const long long rss = statusKb(child, "VmRSS:");
        run.peakKb = std::max(run.peakKb, rss);
        if (rss > kRunawayKb || std::chrono::steady_clock::now() - start > kChildTimeLimit) {
            run.stoppedAsRunaway = true;
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.exitedCleanly = !run.stoppedAsRunaway && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (::read(channel[0], &run.outcome, sizeof(run.outcome)) != static_cast<ssize_t>(sizeof(run.outcome)))
        run.outcome = Outcome();
    ::close(channel[0]);
    return run;
}

TEST(ResponseMemory, LargeDenseResponsesKeepTheClientWithinItsBound)
{
    const struct {
        const char* name;
        std::size_t bytes;
    } cases[] = {{"8 MB", 8'000'000}, {"60 MB", 60'000'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t values = 0;
        const ChildRun run = runChild(c.bytes, &values);
        std::printf("%s response, %zu values: %s, peak growth %lld MB (largest size seen %lld MB)%s%s\n",
                    c.name, values,
                    run.outcome.kind == Outcome::Parsed    ? "parsed"
                    : run.outcome.kind == Outcome::Refused ? "refused"
                                                           : "no outcome",
                    run.outcome.growthKb / 1024, run.peakKb / 1024,
                    run.outcome.message[0] ? ": " : "", run.outcome.message);
        ASSERT_FALSE(run.stoppedAsRunaway) << "the client grew past " << kRunawayKb / 1024 << " MB";
        ASSERT_TRUE(run.exitedCleanly) << "the client died taking in the response";
        // Either the whole array, or a refusal of a response that is too large (an API
        // error, or a failed call); never anything in between.
        if (run.outcome.kind == Outcome::Parsed)
            EXPECT_EQ(run.outcome.values, static_cast<long long>(values));
        else
            EXPECT_EQ(run.outcome.kind, Outcome::Refused);
        // Holds once the client's response parse counts values and refuses a response
        // past its limit (the reader's value limit, merged separately): the tree alone
        // costs about 100 bytes per value of these arrays, its copy included.
        EXPECT_LE(run.outcome.growthKb, kGrowthLimitKb)
            << "MEMORY BOUND: needs the value limit of the client's response parse";
    }
}

}  // namespace
