#pragma once
// Test helper: starts the real server program and gives its API ports, and makes
// the temporary folders, users files and certificates the tests need.

#include "api.h"
#include "apisecuritycontext.h"
#include "jsonnode.h"
#include "netsocket.h"
#include "process.h"
#include "util/passwordhash.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <fstream>
#include <string>
#include <vector>

namespace servertest {

inline std::string serverProgram()
{
    const char* build = std::getenv("TAVRIN_BUILD_DIR");
    return std::string(build ? build : ".") + "/bin/server/tavrin-embedded-server";
}

// A fresh folder below the test environment's temporary folder.
inline std::string makeTempDir()
{
    const char* base = std::getenv("TAVRIN_TEST_TMP");
    std::string pattern = std::string(base ? base : "/tmp") + "/server-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        ADD_FAILURE() << "mkdtemp failed";
    return pattern;
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

struct TestUser
{
    std::string name;
    std::string password;
    bool superuser = false;
    bool readOnly = false;
    std::vector<std::string> roots; // empty: the server's roots
};

// A users file (mode 0600) with cheap hashes, so that logins stay fast in tests.
inline std::string writeUsersFile(const std::string& dir, const std::vector<TestUser>& users)
{
    std::string text = "{\"users\": [";
    for (size_t i = 0; i < users.size(); ++i) {
        const TestUser& user = users[i];
        text += i ? ", " : "";
        text += "{\"userName\": \"" + user.name + "\", \"passwordHash\": \"" +
            zv::tavrin::server::PasswordHash::create(user.password, 1000) +
            "\", \"superuser\": " + (user.superuser ? "true" : "false") +
            ", \"readOnly\": " + (user.readOnly ? "true" : "false");
        if (!user.roots.empty()) {
            text += ", \"roots\": [";
            for (size_t k = 0; k < user.roots.size(); ++k)
                text += (k ? ", \"" : "\"") + user.roots[k] + "\"";
            text += "]";
        }
        text += "}";
    }
    text += "]}";
    const std::string path = dir + "/users.json";
    writeFile(path, text, 0600);
    return path;
}

// A self-signed certificate for `ip` (as an IP subject alternative name) that the
// API client trusts through TAVRIN_TLS_CA_FILE; an ECDSA key, or an RSA one.
inline bool makeCertificate(const std::string& dir, const std::string& ip, std::string& cert, std::string& key,
                            bool rsa = false)
{
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    const std::string newKey = rsa ? "-newkey rsa:2048" : "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
    const std::string command = "openssl req -x509 " + newKey + " -nodes -days 2"
                                " -subj /CN=" +
        ip + " -addext subjectAltName=IP:" + ip + " -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Runs an "...Async" request and fetches its job's envelope into `response`.
template <typename Start> bool runJob(zv::tavrin::API& api, ApiResponse& response, Start start)
{
    std::uint64_t id = 0;
    if (!start(&id, &response))
        return false;
    return api.getRequestResult(id, &response);
}

// The transfer's record from send.getTransfers (Undefined when not listed).
inline zv::JsonNode transferRecord(zv::tavrin::API& api, const std::string& id)
{
    ApiResponse r;
    zv::JsonNode out;
    if (!api.getTransfers(&r) || !r.result.isSequence())
        return out;
    for (size_t i = 0; i < r.result.size(); ++i) {
        const zv::JsonNode* transferId = r.result.at(i).find("transferId");
        if (transferId != nullptr && transferId->mText == id)
            r.result.at(i).copyTo(out);
    }
    return out;
}

inline void initTls()
{
    if (!zv::tavrin::ApiSecurityContext::initialized())
        zv::tavrin::ApiSecurityContext::initialize();
}

// The receiver port a server reports in getServerInfo; 0 when it reports none.
inline std::uint16_t receiverPortOf(zv::tavrin::API& api)
{
    ApiResponse info;
    EXPECT_TRUE(api.getServerInfo(&info)) << info.message;
    const zv::JsonNode* port = info.result.findPath("receiver/receiverPort");
    return port != nullptr ? static_cast<std::uint16_t>(port->value().u) : 0;
}

// The server program as a child process.
class ServerProcess final
{
public:
    ServerProcess() = default;
    ~ServerProcess()
    {
        if (mOutput >= 0)
            ::close(mOutput);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts `args` (after the program) with stdout captured, and for a standalone
    // server waits for its "Listening on" lines, one per listener.
    bool start(const std::vector<std::string>& args, const std::set<int>& inherit = {}, size_t listeners = 0)
    {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0)
            return false;
        // The child inherits the standard streams: lend it the pipe as stdout.
        std::fflush(stdout);
        const int savedStdout = ::dup(1);
        ::dup2(pipeFds[1], 1);
        std::vector<std::string> argv {serverProgram()};
        argv.insert(argv.end(), args.begin(), args.end());
        const bool launched = mProcess.launchProcess(argv, inherit);
        ::dup2(savedStdout, 1);
        ::close(savedStdout);
        ::close(pipeFds[1]);
        mOutput = pipeFds[0];
        if (!launched)
            return false;
        while (mPorts.size() < listeners) {
            std::string line;
            if (!readLine(line, 60000))
                return false;
            const auto colon = line.rfind(':');
            if (line.rfind("Listening on ", 0) == 0 && colon != std::string::npos)
                mPorts.push_back(static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1))));
        }
        return true;
    }

    std::uint16_t port(size_t index = 0) const { return mPorts.at(index); }
    zv::Process& process() { return mProcess; }

    // The exit code once the child has ended within `timeoutMs`, else nothing.
    std::optional<int> waitForExit(int timeoutMs)
    {
        mProcess.wait(timeoutMs);
        if (mProcess.isRunning())
            return std::nullopt;
        return mProcess.exitCode();
    }

    // Everything the child wrote to stdout until it closed it.
    std::string remainingOutput(int timeoutMs)
    {
        std::string all;
        std::string line;
        while (readLine(line, timeoutMs))
            all += line + "\n";
        return all;
    }

private:
    bool readLine(std::string& line, int timeoutMs)
    {
        line.clear();
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd entry {mOutput, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char c = 0;
            if (::read(mOutput, &c, 1) != 1)
                return false;
            if (c == '\n')
                return true;
            line += c;
        }
    }

    zv::Process mProcess;
    int mOutput = -1;
    std::vector<std::uint16_t> mPorts;
};

// The start every fixture that runs server programs shares: TLS and sockets
// ready (a peer that goes away must not end the test with SIGPIPE), and a fresh
// folder mDir for its roots, users files and state.
class ServerProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        initTls();
        zv::initNetworking();
        mDir = makeTempDir();
    }

    std::string mDir;
};

} // namespace servertest
