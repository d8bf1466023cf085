#include "udpservice.h"

#include "debug.h"
#include "jsonnode.h"
#include "jsonreader.h"
#include "jsonwriter.h"
#include "util/randomid.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zv::tavrin::server {

namespace {

constexpr size_t kMaxDatagram = 512;
constexpr int kPongsPerSecond = 50;

// Pings carry room for the pong: an answer is never larger than its request,
// and the pong must still have space for a server id of up to 64 characters.
constexpr size_t kPingSize = 200;

std::string datagram(const char* type, const char* idKey, uint64_t id, const std::string& serverId, size_t padding = 0)
{
    JsonWriter w;
    w << JsonWriter::StartObject;
    w.Key("v");
    w.Uint64(1);
    w.Key("t");
    w.String(type);
    w.Key(idKey);
    w.Uint64(id);
    w.Key("serverId");
    w.String(serverId);
    if (padding != 0) {
        w.Key("pad");
        w.String(std::string(padding, ' '));
    }
    w << JsonWriter::EndObject;
    return w.text();
}

std::string pingDatagram(uint64_t seq, const std::string& serverId)
{
    const std::string bare = datagram("ping", "seq", seq, serverId);
    return bare.size() >= kPingSize ? bare : datagram("ping", "seq", seq, serverId, kPingSize - bare.size());
}

std::string dotted(const sockaddr_in& a)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

NetSocket udpSocket()
{
    return NetSocket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
}

} // namespace

UdpService::UdpService(EventLog& log, DestinationStore& destinations, std::string serverId)
    : mLog(log)
    , mDestinations(destinations)
    , mServerId(std::move(serverId))
{
    if (::pipe2(mWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        mWake[0] = mWake[1] = -1;
    }
}

UdpService::~UdpService()
{
    stop();
    for (int fd : mWake) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool UdpService::bind(const NetAddress& address, std::string* error)
{
    mReceiver = udpSocket();
    if (!mReceiver.isValid() || !mReceiver.bind(address)) {
        *error = "Cannot bind the receiver UDP port " + std::to_string(address.port()) + ": " + std::strerror(errno);
        mReceiver.close();
        return false;
    }
    NetAddress local;
    mReceiver.localAddress(&local);
    mPort = local.port();
    mReader = std::thread([this] { readLoop(); });
    return true;
}

void UdpService::stop()
{
    if (mStopping.exchange(true)) {
        return;
    }
    wake();
    if (mReader.joinable()) {
        mReader.join();
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mChanged.notify_all();
}

void UdpService::wake()
{
    if (mWake[1] >= 0) {
        const char c = 1;
        (void)::write(mWake[1], &c, 1);
    }
}

uint64_t UdpService::listen()
{
    uint64_t id = 0;
    while (id == 0) {
        id = randomBits(53);
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mListens[id] = Listen {};
    return id;
}

bool UdpService::waitDiscover(uint64_t discoverId, std::chrono::milliseconds timeout,
                              const std::atomic<bool>& cancelled, std::string* address, uint16_t* port)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        auto it = mListens.find(discoverId);
        if (it == mListens.end()) {
            return false;
        }
        if (it->second.done) {
            *address = it->second.address;
            *port = it->second.port;
            mListens.erase(it);
            return true;
        }
        if (cancelled || mStopping || std::chrono::steady_clock::now() >= end) {
            mListens.erase(it);
            return false;
        }
        mChanged.wait_for(lock, std::chrono::milliseconds(100));
    }
}

bool UdpService::sendTo(int handle, const std::string& payload, const sockaddr_in& to)
{
    if (mTrace) {
        ZV_LOG_INFO("UDP to %s:%u: %s\n", dotted(to).c_str(), ntohs(to.sin_port), payload.c_str());
    }
    return ::sendto(handle, payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(payload.size());
}

bool UdpService::sendDiscover(uint64_t discoverId, const std::string& host, uint16_t port)
{
    NetAddress to;
    if (!mReceiver.isValid() || !lookupNetHostByName(host, port, &to, nullptr)) {
        return false;
    }
    return sendTo(mReceiver.handle(), datagram("discover", "discoverId", discoverId, mServerId), to.ipv4());
}

bool UdpService::openDestinationSocket(const std::string& destinationId, uint16_t port, uint16_t* bound,
                                       std::string* error)
{
    auto socket = std::make_shared<NetSocket>(udpSocket());
    if (!socket->isValid() || !socket->bind(NetAddress::fromIPv4(INADDR_ANY, port))) {
        *error = "Cannot bind sender port " + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    NetAddress local;
    socket->localAddress(&local);
    *bound = local.port();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mDestinationSockets[destinationId] = socket;
    }
    wake();
    return true;
}

void UdpService::closeDestinationSocket(const std::string& destinationId)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mDestinationSockets.erase(destinationId);
        mPongs.erase(destinationId);
    }
    wake();
}

int UdpService::ping(const std::string& destinationId, int count, const std::atomic<bool>& cancelled, int* sent)
{
    const std::optional<Destination> d = mDestinations.get(destinationId);
    *sent = 0;
    NetAddress to;
    if (!d || !lookupNetHostByName(d->ip, d->port, &to, nullptr)) {
        return 0;
    }
    int handle = mReceiver.handle();
    std::shared_ptr<NetSocket> own;
    int before = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mDestinationSockets.find(destinationId);
        if (it != mDestinationSockets.end()) {
            own = it->second;
            handle = own->handle();
        }
        before = mPongs[destinationId];
    }
    const auto sleepUnlessCancelled = [&](std::chrono::milliseconds total) {
        const auto end = std::chrono::steady_clock::now() + total;
        while (!cancelled && !mStopping && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    for (int i = 0; i < count && !cancelled && !mStopping; ++i) {
        if (i != 0) {
            sleepUnlessCancelled(std::chrono::milliseconds(250));
        }
        uint64_t seq = 0;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            seq = mSeq++;
        }
        if (sendTo(handle, pingDatagram(seq, mServerId), to.ipv4())) {
            ++*sent;
            mDestinations.noteSend(destinationId, mLog.now());
        }
    }
    // Waits 3 s after the last ping, or less once a pong for every ping is in.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::unique_lock<std::mutex> lock(mMutex);
    while (!cancelled && !mStopping && std::chrono::steady_clock::now() < end &&
           mPongs[destinationId] - before < *sent) {
        mChanged.wait_for(lock, std::chrono::milliseconds(50));
    }
    return mPongs[destinationId] - before;
}

void UdpService::readLoop()
{
    char buffer[kMaxDatagram + 1];
    while (!mStopping) {
        std::vector<pollfd> fds;
        fds.push_back({mWake[0], POLLIN, 0});
        fds.push_back({mReceiver.handle(), POLLIN, 0});
        std::vector<std::shared_ptr<NetSocket>> keep;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (const auto& s : mDestinationSockets) {
                fds.push_back({s.second->handle(), POLLIN, 0});
                keep.push_back(s.second);
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0) {
            char drain[64];
            while (::read(mWake[0], drain, sizeof drain) > 0) { }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0) {
                continue;
            }
            sockaddr_in from {};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0 && static_cast<size_t>(n) <= kMaxDatagram && from.sin_family == AF_INET) {
                handle(fds[i].fd, buffer, static_cast<size_t>(n), from);
            }
        }
    }
}

void UdpService::handle(int handle, const char* data, size_t size, const sockaddr_in& from)
{
    const std::string text(data, size);
    if (mTrace) {
        ZV_LOG_INFO("UDP from %s:%u: %s\n", dotted(from).c_str(), ntohs(from.sin_port), text.c_str());
    }
    JsonReader reader;
    if (!reader.parse(text) || reader.root() == nullptr || !reader.root()->isMapping()) {
        return;
    }
    const JsonNode& m = *reader.root();
    std::string type, serverId;
    uint64_t version = 0;
    if (!m.get("t", type) || !m.get("v", version) || version != 1) {
        return;
    }
    m.get("serverId", serverId);
    if (type == "discover") {
        onDiscover(m, from);
    } else if (type == "ping") {
        onPing(handle, m, size, from);
    } else if (type == "pong") {
        onPong(handle, serverId, from);
    }
}

void UdpService::onDiscover(const JsonNode& message, const sockaddr_in& from)
{
    uint64_t id = 0;
    message.get("discoverId", id);
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mListens.find(id);
    if (it != mListens.end() && !it->second.done) {
        it->second.done = true;
        it->second.address = dotted(from);
        it->second.port = ntohs(from.sin_port);
        mChanged.notify_all();
    }
}

bool UdpService::takePongBudget(const sockaddr_in& from)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mMutex);
    auto& budget = mPongBudget[from.sin_addr.s_addr];
    if (now - budget.first > std::chrono::seconds(1)) {
        budget = {now, 0};
    }
    if (++budget.second > kPongsPerSecond) {
        return false;
    }
    if (mPongBudget.size() > 4096) {
        mPongBudget.clear(); // bounded memory; a burst resets the budgets
    }
    return true;
}

void UdpService::onPing(int handle, const JsonNode& message, size_t size, const sockaddr_in& from)
{
    uint64_t seq = 0;
    message.get("seq", seq);
    if (!takePongBudget(from)) {
        return;
    }
    const std::string pong = datagram("pong", "seq", seq, mServerId);
    if (pong.size() <= size) {
        sendTo(handle, pong, from);
    } else {
        // Never answer with more than was asked.
        const std::string compact = "{\"v\":1,\"t\":\"pong\",\"seq\":" + std::to_string(seq) + "}";
        if (compact.size() <= size) {
            sendTo(handle, compact, from);
        }
    }
}

void UdpService::onPong(int handle, const std::string& serverId, const sockaddr_in& from)
{
    // Which destination: the socket it came in on, or the sender's address.
    std::string destinationId;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& s : mDestinationSockets) {
            if (s.second->handle() == handle) {
                destinationId = s.first;
            }
        }
    }
    if (destinationId.empty()) {
        const std::string ip = dotted(from);
        const uint16_t port = ntohs(from.sin_port);
        for (const auto& d : mDestinations.list(nullptr)) {
            if (d.ip == ip && d.port == port) {
                destinationId = d.destinationId;
                break;
            }
        }
    }
    if (!destinationId.empty()) {
        mDestinations.noteReceive(destinationId, mLog.now(), serverId);
        std::lock_guard<std::mutex> lock(mMutex);
        ++mPongs[destinationId];
        mChanged.notify_all();
    }
}

} // namespace zv::tavrin::server
