// Route discovery and ping between two UDP services on 127.0.0.1, and what the
// receiver socket does with datagrams it must not trust.
#include "netaddress.h"
#include "netsocket.h"
#include "state/destinationstore.h"
#include "state/eventlog.h"
#include "transfer/udpservice.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using namespace zv::tavrin::server;
using namespace std::chrono_literals;

namespace {

// A UDP service with a log and destination store of its own, bound to loopback. The tests put two
// of these in one process and let them talk through real datagrams, so nothing passes between them
// except what goes over the sockets.
struct Side
{
    explicit Side(const char* id)
        : udp(log, destinations, id)
    {
        std::string error;
        // Port 0 lets the system pick a free port, so tests read it back with `udp.port()`. A
        // constructor cannot use ASSERT, which returns, so a failed bind is recorded and the test
        // runs on.
        EXPECT_TRUE(udp.bind(zv::NetAddress::fromIPv4(INADDR_LOOPBACK, 0), &error)) << error;
    }
    // The log and the store stand before `udp`, which is constructed with them: members are
    // destroyed in reverse order, so the service goes first.
    EventLog log;
    DestinationStore destinations;
    UdpService udp;
};

// What a listen or a ping hands back, once, from the service's thread.
template <typename T> struct Outcome
{
    // Shared because std::function needs a copyable callable and a promise can only be moved. It
    // also keeps the promise alive for a callback that comes after the test stopped waiting.
    std::shared_ptr<std::promise<T>> promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();

    std::function<void(T)> callback() const
    {
        return [promise = promise](T value) { promise->set_value(std::move(value)); };
    }
    // The outcome, or nothing when it has not come within `limit`.
    std::optional<T> within(std::chrono::seconds limit)
    {
        if (future.wait_for(limit) != std::future_status::ready)
            return std::nullopt;
        // `get` empties the future, so an outcome can be taken once; after a timeout the future
        // can still be waited on.
        return future.get();
    }
};

} // namespace

TEST(UdpServiceTest, DiscoveryFindsTheProbersReceiverPort)
{
    Side listener("listener");
    Side prober("prober");
    Outcome<std::optional<UdpService::Source>> heard;
    const UdpService::Listening listening = listener.udp.listen(30s, heard.callback());
    const uint64_t id = listening.discoverId;
    EXPECT_NE(id, 0u);
    // Integers below 2^53 are exact in a double, the form in which many JSON readers hold numbers.
    EXPECT_LT(id, uint64_t {1} << 53);
    // A datagram for another listen is ignored; the right one completes it.
    ASSERT_TRUE(prober.udp.sendDiscover(id + 1, "127.0.0.1", listener.udp.port()));
    ASSERT_TRUE(prober.udp.sendDiscover(id, "127.0.0.1", listener.udp.port()));
    const auto source = heard.within(30s);
    ASSERT_TRUE(source.has_value()) << "the listen was never called back";
    ASSERT_TRUE(source->has_value());
    EXPECT_EQ((*source)->address, "127.0.0.1");
    // The port heard is the prober's bound one, so the discover left through that socket and not
    // through a temporary one.
    EXPECT_EQ((*source)->port, prober.udp.port());
    // The top-level domain .invalid is reserved and never resolves, so this exercises the failed
    // lookup.
    EXPECT_FALSE(prober.udp.sendDiscover(id, "no-such-host.invalid", 1));
}

// A listen nobody answers ends by its time; one that is stopped is never called back.
TEST(UdpServiceTest, AListenEndsByItsTimeOrItsStop)
{
    Side listener("listener");
    Side prober("prober");
    Outcome<std::optional<UdpService::Source>> timedOut;
    listener.udp.listen(200ms, timedOut.callback());
    std::atomic<bool> stoppedHeard {false};
    const UdpService::Listening stopped =
        listener.udp.listen(200ms, [&stoppedHeard](std::optional<UdpService::Source>) { stoppedHeard = true; });
    stopped.stop();
    const auto source = timedOut.within(30s);
    ASSERT_TRUE(source.has_value()) << "the listen did not end by its time";
    // The outer optional says that the callback came, the inner one that it brought no source.
    EXPECT_FALSE(source->has_value());
    ASSERT_TRUE(prober.udp.sendDiscover(stopped.discoverId, "127.0.0.1", listener.udp.port()));
    // Longer than the 200 ms of the stopped listen, so both the late datagram and the expiry have
    // had their chance to call back.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(stoppedHeard.load());
}

TEST(UdpServiceTest, PingsFromADestinationSocketAreAnswered)
{
    Side sender("sender");
    Side receiver("receiver");
    Destination d;
    d.ip = "127.0.0.1";
    d.port = receiver.udp.port();
    const std::string id = sender.destinations.add(d);
    uint16_t own = 0;
    std::string error;
    ASSERT_TRUE(sender.udp.openDestinationSocket(id, 0, &own, &error)) << error;
    EXPECT_NE(own, sender.udp.port());

    Outcome<UdpService::PingOutcome> answered;
    sender.udp.ping(id, 2, answered.callback());
    const auto outcome = answered.within(30s);
    ASSERT_TRUE(outcome.has_value()) << "the ping never ended";
    EXPECT_EQ(outcome->pongs, 2);
    EXPECT_EQ(outcome->sent, 2);
    const auto after = sender.destinations.get(id);
    // The pong also updates the stored destination: the time it was heard and the id given to the
    // answering service.
    EXPECT_GT(after->lastRecvTime, 0u);
    EXPECT_EQ(after->lastDestinationServerId, "receiver");

    // Nobody listening: no pongs, and the wait still ends.
    Destination silent;
    silent.ip = "127.0.0.1";
    silent.port = 9; // discard port; nothing answers there
    const std::string quiet = sender.destinations.add(silent);
    Outcome<UdpService::PingOutcome> unanswered;
    sender.udp.ping(quiet, 1, unanswered.callback());
    const auto none = unanswered.within(30s);
    ASSERT_TRUE(none.has_value()) << "the ping never ended";
    EXPECT_EQ(none->sent, 1);
    EXPECT_EQ(none->pongs, 0);
}

TEST(UdpServiceTest, UntrustedDatagramsAreDroppedAndRepliesNeverGrow)
{
    // The id has 44 characters and the ping below 26 bytes, so a pong carrying the whole id would
    // break the size check at the end.
    Side receiver("a-server-id-much-longer-than-the-ping-itself");
    zv::NetSocket probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(probe.bind(zv::NetAddress::fromIPv4(INADDR_LOOPBACK, 0)));
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(receiver.udp.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto send = [&](const std::string& payload) {
        ::sendto(probe.handle(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    send("not json at all");
    send("{\"v\":2,\"t\":\"ping\",\"seq\":1}");
    send("[1,2,3]");
    // Version and type are valid here, so only the padding sets this ping apart. Its own `seq`
    // would show in a reply.
    send("{\"v\":1,\"t\":\"ping\",\"seq\":2,\"pad\":\"" + std::string(600, 'x') + "\"}");
    const std::string ping = "{\"v\":1,\"t\":\"ping\",\"seq\":7}";
    send(ping);

    pollfd entry {probe.handle(), POLLIN, 0};
    // Bounds the wait, since `recv` on this blocking socket would otherwise hang if no reply came.
    ASSERT_EQ(::poll(&entry, 1, 30000), 1);
    char reply[2048];
    const ssize_t n = ::recv(probe.handle(), reply, sizeof reply, 0);
    ASSERT_GT(n, 0);
    const std::string text(reply, static_cast<size_t>(n));
    EXPECT_NE(text.find("\"pong\""), std::string::npos) << text;
    EXPECT_NE(text.find("7"), std::string::npos) << "the first answer is the one for the valid ping: " << text;
    EXPECT_LE(text.size(), ping.size());
}
