#pragma once
// Test helper: files, folder trees, waiting for a condition, the environment of
// the server programs a test starts, and reading fields of the JSON records the
// server answers with.

#include "framecodec.h"
#include "jsonnode.h"
#include "netaddress.h"
#include "netsocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace servertest {

// Sets an environment variable for the server programs this test starts.
class ScopedEnv final
{
public:
    ScopedEnv(const char* name, const std::string& value)
        : mName(name)
    {
        if (const char* old = std::getenv(name))
            mOld = std::make_unique<std::string>(old);
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (mOld)
            ::setenv(mName, mOld->c_str(), 1);
        else
            ::unsetenv(mName);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* mName;
    std::unique_ptr<std::string> mOld;
};

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool exists(const std::string& path)
{
    struct stat st
    { };
    return ::lstat(path.c_str(), &st) == 0;
}

// Everything below `root`, as relative paths, so tests can say "nothing written".
inline std::vector<std::string> listTree(const std::string& root, const std::string& rel = "")
{
    std::vector<std::string> out;
    DIR* d = ::opendir((root + rel).c_str());
    if (d == nullptr)
        return out;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        out.push_back(rel + "/" + name);
        auto sub = listTree(root, rel + "/" + name);
        out.insert(out.end(), sub.begin(), sub.end());
    }
    ::closedir(d);
    return out;
}

// The part file the receiver writes for `name` in `folder` ("NAME.TAG.tavrin-part"),
// or a path that does not exist while there is none.
inline std::string partFileOf(const std::string& folder, const std::string& name)
{
    const std::string suffix = ".tavrin-part";
    std::string found = folder + "/" + name + ".none" + suffix;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string entry = e->d_name;
            if (entry.size() >= name.size() + suffix.size() && entry.compare(0, name.size() + 1, name + ".") == 0 &&
                entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0)
                found = folder + "/" + entry;
        }
        ::closedir(d);
    }
    return found;
}

// Polls `condition` until it holds or `limit` ran out; generous for a loaded CI machine.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(120))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

inline std::string text(const zv::JsonNode& record, const char* key)
{
    const zv::JsonNode* node = record.find(key);
    return node != nullptr ? node->mText : std::string("<absent>");
}

inline std::uint64_t number(const zv::JsonNode& record, const char* key)
{
    const zv::JsonNode* node = record.find(key);
    return node != nullptr ? node->value().u : 0;
}

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM"); 0 when unreadable.
inline std::uint64_t processStatusKb(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}

// CPU seconds a process has used (user and system).
inline double cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t nameEnd = all.rfind(')');
    if (nameEnd == std::string::npos)
        return 0;
    std::istringstream fields(all.substr(nameEnd + 1));
    std::string field;
    unsigned long long ticks = 0;
    // utime and stime: fields 14 and 15 of the line, 12 and 13 after the name.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        ticks += (i == 14 || i == 15) ? std::stoull(field) : 0;
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The threads of a process.
inline std::size_t threadCount(pid_t pid)
{
    std::size_t count = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (const dirent* e = ::readdir(d))
            count += e->d_name[0] != '.' ? 1 : 0;
        ::closedir(d);
    }
    return count;
}

// A plain TCP connection to 127.0.0.1:`port` from the loopback address `source`
// (127.x.y.z), so that tests can be several peers; invalid when it fails.
inline zv::NetSocket connectFrom(const std::string& source, std::uint16_t port)
{
    zv::NetSocket socket = zv::NetSocket::createTcp();
    sockaddr_in local {};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (::bind(socket.handle(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        !socket.connect(zv::NetAddress::fromIPv4(INADDR_LOOPBACK, port)))
        socket.close();
    return socket;
}

// A "KZ" frame of `payload` as zlib's compress() makes it.
inline std::string compressedFrame(const std::string& payload)
{
    uLongf size = compressBound(static_cast<uLong>(payload.size()));
    std::string body(8 + size, '\0');
    zv::tavrin::FrameCodec::formatHex8(static_cast<std::uint32_t>(payload.size()), body.data());
    ::compress(reinterpret_cast<Bytef*>(body.data() + 8), &size, reinterpret_cast<const Bytef*>(payload.data()),
               static_cast<uLong>(payload.size()));
    body.resize(8 + size);
    char header[zv::tavrin::FrameCodec::kHeaderSize] = {'K', 'Z'};
    zv::tavrin::FrameCodec::formatHex8(static_cast<std::uint32_t>(body.size()), header + 2);
    return std::string(header, sizeof header) + body;
}

// `payload` as one plain frame.
inline std::string plainFrame(const std::string& payload)
{
    std::string frame;
    EXPECT_EQ(zv::tavrin::FrameCodec::encodeToString(payload, false, frame), zv::tavrin::FrameStatus::Ok);
    return frame;
}

// One response frame read from a raw socket within `timeoutMs`, or "" on none.
inline std::string readResponse(zv::NetSocket& socket, int timeoutMs)
{
    socket.setReceiveTimeout(timeoutMs);
    std::string payload;
    const auto read = [&](char* buffer, std::size_t count) { return socket.receiveAll(buffer, count); };
    if (zv::tavrin::FrameCodec::readFrame(read, zv::tavrin::FrameLimits {}, &payload) != zv::tavrin::FrameStatus::Ok)
        return {};
    return payload;
}

// True when the peer closes `socket` within `timeoutMs` (unread bytes make the
// close a reset).
inline bool closedWithin(const zv::NetSocket& socket, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        // Never past `end`: a socket still open costs its caller `timeoutMs`, not more.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        const zv::WaitResult ready =
            zv::waitSocket(socket, zv::WaitResult::Readable, static_cast<int>(std::clamp<long long>(left, 1, 100)));
        if (ready == zv::WaitResult::TimedOut || ready == zv::WaitResult::Interrupted)
            continue;
        const ssize_t got = ::recv(socket.handle(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
    return false;
}

} // namespace servertest
