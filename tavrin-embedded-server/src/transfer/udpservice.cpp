/*
 * Exchanges small JSON datagrams (discover, ping, pong) through the receiver socket and the
 * sockets opened per destination. One reader thread, started by bind(), polls the sockets and a
 * wake pipe, hands each datagram to its handler and then runs the timers that are due. Other
 * threads change the maps under mMutex and write to the pipe, so that the reader looks at them
 * again. Listens and pings share one time-ordered timer map and keep iterators into it, so an
 * entry and its timer must change together. Callbacks are gathered under the lock but called after
 * it is released.
 */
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

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

namespace zv::tavrin::server {

namespace {

constexpr size_t kMaxDatagram = 512;
constexpr int kPongsPerSecond = 50;

// Pings carry room for the pong: an answer is never larger than its request,
// and the pong must still have space for a server id of up to 64 characters.
constexpr size_t kPingSize = 200;

// Builds every message with a server id; `idKey` is the field that carries `id`. With a padding of
// 0 there is no "pad" field at all.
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

// Pads short pings to at least kPingSize. A bare ping of 60 bytes gets 140 spaces, and the "pad"
// key with its quotes comes on top, so the result is slightly over 200.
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
    // Non-blocking at both ends: the reader drains the pipe until it is empty, and wake() must not
    // hang on a full one. Without a pipe both ends are -1, which poll() ignores and wake() checks
    // for.
    if (::pipe2(mWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        mWake[0] = mWake[1] = -1;
    }
}

UdpService::~UdpService()
{
    // The reader polls the pipe, so it has to be joined before the pipe is closed.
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
        // Closed after the message is built, since closing could change errno.
        mReceiver.close();
        return false;
    }
    NetAddress local;
    // Read back from the socket, so that binding to port 0 yields the port the system chose. The
    // reader starts last, when the socket and mPort are set.
    mReceiver.localAddress(&local);
    mPort = local.port();
    mReader = std::thread([this] { readLoop(); });
    return true;
}

// Only the first call does the work; a later one returns at once, without waiting for the reader
// to end.
void UdpService::stop()
{
    if (mStopping.exchange(true)) {
        return;
    }
    // The flag is set before this, so the reader sees it when it wakes; with no timer pending it
    // would otherwise sleep without limit.
    wake();
    if (mReader.joinable()) {
        mReader.join();
    }
    // What still waits is never called back: the server is ending. The callbacks
    // go without the lock.
    std::map<uint64_t, Listen> listens;
    std::map<uint64_t, Pinging> pings;
    // Declared after the two maps and so destroyed before them: the lock is free again when the
    // callbacks they hold are destroyed.
    std::lock_guard<std::mutex> lock(mMutex);
    mTimers.clear();
    std::swap(listens, mListens);
    std::swap(pings, mPings);
}

void UdpService::wake()
{
    if (mWake[1] >= 0) {
        // A full pipe makes this write fail, which does no harm: the unread bytes already wake the
        // reader.
        const char c = 1;
        (void)::write(mWake[1], &c, 1);
    }
}

// `heard` gets the source of the first discover datagram with the returned id, or nullopt on
// timeout. Calling `stop` before either drops it uncalled.
UdpService::Listening UdpService::listen(std::chrono::milliseconds timeout, Heard heard)
{
    Listening listening;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // 0 means no id picked yet, and onDiscover() starts from 0 for a message without an id, so
        // no listen may have it. 53 bits survive JSON parsers that hold numbers as doubles.
        while (listening.discoverId == 0 || mListens.count(listening.discoverId) != 0)
            listening.discoverId = randomBits(53);
        // The flag beside the id tells the two kinds of timer apart: false for a listen, true for
        // a ping.
        const Timers::iterator timer =
            mTimers.emplace(Clock::now() + timeout, std::make_pair(false, listening.discoverId));
        mListens.emplace(listening.discoverId, Listen {timer, std::move(heard)});
    }
    wake();
    listening.stop = [this, id = listening.discoverId] { dropListen(id); };
    return listening;
}

// Finding nothing is normal: the listen was already heard or timed out, and its timer went with
// it.
void UdpService::dropListen(uint64_t discoverId)
{
    Heard dropped; // goes after the lock is released
    std::lock_guard<std::mutex> lock(mMutex);
    const auto listen = mListens.find(discoverId);
    if (listen == mListens.end())
        return;
    mTimers.erase(listen->second.timer);
    dropped = std::move(listen->second.heard);
    mListens.erase(listen);
}

// True means the system took the whole datagram, not that it arrived.
bool UdpService::sendTo(int handle, const std::string& payload, const sockaddr_in& to)
{
    if (mTrace) {
        ZV_LOG_INFO("UDP to %s:%u: %s\n", dotted(to).c_str(), ntohs(to.sin_port), payload.c_str());
    }
    return ::sendto(handle, payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(payload.size());
}

// Sent from the receiver socket, so the address the other end sees is the one belonging to the
// receiver port.
bool UdpService::sendDiscover(uint64_t discoverId, const std::string& host, uint16_t port)
{
    NetAddress to;
    if (!mReceiver.isValid() || !lookupNetHostByName(host, port, &to, nullptr)) {
        return false;
    }
    return sendTo(mReceiver.handle(), datagram("discover", "discoverId", discoverId, mServerId), to.ipv4());
}

// Port 0 lets the system choose, and `bound` reports the result. A second call for the same
// destination replaces its socket; the old one stays open while a ping or the reader still shares
// it.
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
    // The reader's poll() covers only the sockets it knew when it began, so it has to start a new
    // round to hear this one.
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

// The name lookup may block, so it comes before the lock. If the destination is unknown or the
// lookup fails, `pinged` is called right here, on the caller's thread, with an empty outcome.
UdpService::Stop UdpService::ping(const std::string& destinationId, int count, Pinged pinged)
{
    const std::optional<Destination> d = mDestinations.get(destinationId);
    NetAddress to;
    if (!d || !lookupNetHostByName(d->ip, d->port, &to, nullptr)) {
        pinged(PingOutcome {});
        return [] {};
    }
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        id = mNextPing++;
        Pinging ping;
        ping.destinationId = destinationId;
        ping.handle = mReceiver.handle();
        const auto own = mDestinationSockets.find(destinationId);
        if (own != mDestinationSockets.end()) {
            // Sharing the socket keeps its descriptor open for as long as the ping lives, even if
            // the destination's socket is closed meanwhile.
            ping.own = own->second;
            ping.handle = ping.own->handle();
        }
        ping.to = to.ipv4();
        ping.count = count;
        // Pongs are counted per destination and not matched by seq, so a ping's answers are the
        // growth of that count from here on.
        ping.pongsBefore = mPongs[destinationId];
        // Due at once: the reader thread sends the first datagram as soon as it wakes.
        ping.timer = mTimers.emplace(Clock::now(), std::make_pair(true, id));
        ping.pinged = std::move(pinged);
        mPings.emplace(id, std::move(ping));
    }
    wake();
    return [this, id] { dropPing(id); };
}

// May come while runTimers() is sending this ping's datagram without the lock. The ping then has
// no timer to erase, and pingSent() finds it gone and does nothing.
void UdpService::dropPing(uint64_t id)
{
    Pinged dropped; // goes after the lock is released
    std::lock_guard<std::mutex> lock(mMutex);
    const auto ping = mPings.find(id);
    if (ping == mPings.end())
        return;
    if (ping->second.timer != mTimers.end())
        mTimers.erase(ping->second.timer);
    dropped = std::move(ping->second.pinged);
    mPings.erase(ping);
}

// Gives poll() its timeout: -1 waits without limit, 0 means a timer is overdue. Rounding up
// matters: with 0.4 ms left, 0 would make the reader spin until the timer is due, while 1 sleeps
// past it.
int UdpService::untilNextTimer()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mTimers.empty())
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(mTimers.begin()->first - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
}

// Works in steps so that neither sending nor callbacks happen under the lock: take what is due,
// send, record the results, then call back.
void UdpService::runTimers()
{
    std::vector<DuePing> due;
    Callbacks ended;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        takeDueTimers(Clock::now(), due, ended);
    }
    std::vector<std::pair<uint64_t, bool>> sent;
    for (const DuePing& ping : due) {
        const bool ok = sendTo(ping.handle, ping.payload, ping.to);
        if (ok)
            mDestinations.noteSend(ping.destinationId, mLog.now());
        sent.emplace_back(ping.id, ok);
    }
    if (!sent.empty()) {
        std::lock_guard<std::mutex> lock(mMutex);
        const Clock::time_point now = Clock::now();
        for (const auto& [id, ok] : sent)
            pingSent(id, ok, now, ended);
    }
    for (const auto& callback : ended)
        callback();
}

void UdpService::takeDueTimers(Clock::time_point now, std::vector<DuePing>& due, Callbacks& ended)
{
    while (!mTimers.empty() && mTimers.begin()->first <= now) {
        const auto [isPing, id] = mTimers.begin()->second;
        mTimers.erase(mTimers.begin());
        if (!isPing) {
            // Needs no check for end(): a listen and its timer are added and removed under the
            // same lock, so a listen timer still in the map has its listen.
            const auto listen = mListens.find(id);
            ended.push_back([heard = std::move(listen->second.heard)] { heard(std::nullopt); });
            mListens.erase(listen);
            continue;
        }
        const auto ping = mPings.find(id);
        Pinging& p = ping->second;
        p.timer = mTimers.end(); // none while its datagram is on its way
        // All datagrams were issued before, so this timer is the final wait. With a count of 2
        // they go at about 0 and 250 ms and the ping ends at about 3250 ms, unless the pongs end
        // it sooner. A count of 0 ends here at once.
        if (p.issued == p.count) {
            endPing(ping, ended); // 3 s after the last ping
            continue;
        }
        ++p.issued;
        // The copy of `own` keeps the socket open during the send, even if the ping is dropped in
        // between.
        due.push_back(DuePing {id, p.own, p.handle, p.to, p.destinationId, pingDatagram(mSeq++, mServerId)});
    }
}

// A failed send is left out of `sent` but still uses up one of the `count` datagrams; it is not
// repeated.
void UdpService::pingSent(uint64_t id, bool ok, Clock::time_point now, Callbacks& ended)
{
    const auto ping = mPings.find(id);
    if (ping == mPings.end())
        return;
    Pinging& p = ping->second;
    if (ok)
        ++p.sent;
    if (p.issued < p.count) {
        p.timer = mTimers.emplace(now + std::chrono::milliseconds(250), std::make_pair(true, id));
        return;
    }
    p.timer = mTimers.emplace(now + std::chrono::seconds(3), std::make_pair(true, id));
    // Ends the ping without the 3 s wait if nothing is outstanding, for example when every send
    // failed: 0 pongs are enough for 0 sent.
    endPingIfAnswered(ping, ended);
}

void UdpService::endPingIfAnswered(std::map<uint64_t, Pinging>::iterator ping, Callbacks& ended)
{
    const Pinging& p = ping->second;
    // A ping without a timer has a datagram on its way that `sent` does not count yet, so
    // comparing now could end it too early.
    const bool allOut = p.issued == p.count && p.timer != mTimers.end();
    if (allOut && mPongs[p.destinationId] - p.pongsBefore >= p.sent)
        endPing(ping, ended);
}

// Needs mMutex held. It only queues the callback, and it erases the ping, so the caller's iterator
// and references to it are invalid afterwards.
void UdpService::endPing(std::map<uint64_t, Pinging>::iterator ping, Callbacks& ended)
{
    Pinging& p = ping->second;
    if (p.timer != mTimers.end())
        mTimers.erase(p.timer);
    // closeDestinationSocket() resets the pong count, which can leave it below `pongsBefore`: 0 -
    // 7 is reported as 0 pongs.
    const PingOutcome outcome {p.sent, std::max(0, mPongs[p.destinationId] - p.pongsBefore)};
    ended.push_back([pinged = std::move(p.pinged), outcome] { pinged(outcome); });
    mPings.erase(ping);
}

void UdpService::readLoop()
{
    // The extra byte exposes oversized datagrams: one of 600 bytes is cut to 513, which exceeds
    // kMaxDatagram, and is dropped instead of parsed in part.
    char buffer[kMaxDatagram + 1];
    while (!mStopping) {
        std::vector<pollfd> fds;
        fds.push_back({mWake[0], POLLIN, 0});
        fds.push_back({mReceiver.handle(), POLLIN, 0});
        // Holds the sockets open through this round, so that no polled descriptor is closed and
        // reused for something else.
        std::vector<std::shared_ptr<NetSocket>> keep;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (const auto& s : mDestinationSockets) {
                fds.push_back({s.second->handle(), POLLIN, 0});
                keep.push_back(s.second);
            }
        }
        if (::poll(fds.data(), fds.size(), untilNextTimer()) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0) {
            char drain[64];
            while (::read(mWake[0], drain, sizeof drain) > 0) { }
        }
        // Takes one datagram per socket and round; poll() reports a socket again while more are
        // waiting, so a busy one cannot hold up the others or the timers.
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
        runTimers();
    }
}

// Drops without an answer whatever is not a JSON mapping with a type and version 1. The server id
// is optional.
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
    Heard heard;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto listen = mListens.find(id);
        if (listen == mListens.end())
            return; // nobody listens for it: a hole-punch datagram, or a late one
        // Removed before the callback runs, so a repeated datagram with the same id finds nothing
        // and `heard` is called once.
        mTimers.erase(listen->second.timer);
        heard = std::move(listen->second.heard);
        mListens.erase(listen);
    }
    heard(Source {dotted(from), ntohs(from.sin_port)});
}

// Counts per IPv4 address, whatever the port. The 50th ping in a window is still answered and the
// 51st is not; a new window opens with the first ping more than a second after the last one began.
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
    // Goes back through the socket the ping came in on, with the same seq.
    const std::string pong = datagram("pong", "seq", seq, mServerId);
    if (pong.size() <= size) {
        sendTo(handle, pong, from);
    } else {
        // Never answer with more than was asked.
        const std::string compact = "{\"v\":1,\"t\":\"pong\",\"seq\":" + std::to_string(seq) + "}";
        // The compact form leaves out the server id. With a seq of 7 it takes 26 bytes, so a
        // shorter ping gets no answer.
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
    // A pong on the shared receiver socket can be told apart only by its source, and both address
    // and port must match the destination.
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
    if (destinationId.empty())
        return;
    mDestinations.noteReceive(destinationId, mLog.now(), serverId);
    Callbacks ended;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mPongs[destinationId];
        for (auto ping = mPings.begin(); ping != mPings.end();) {
            // Taken first because endPingIfAnswered() may erase the current ping. One pong can end
            // several pings to the same destination.
            const auto next = std::next(ping);
            if (ping->second.destinationId == destinationId)
                endPingIfAnswered(ping, ended);
            ping = next;
        }
    }
    for (const auto& callback : ended)
        callback();
}

} // namespace zv::tavrin::server
