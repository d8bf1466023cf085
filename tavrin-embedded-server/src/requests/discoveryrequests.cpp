// Route discovery and ping over UDP between servers.

#include "api/requestcontext.h"
#include "api/requestrefusal.h"
#include "api/requestregistry.h"
#include "api/serverstate.h"
#include "transfer/transferservice.h"
#include "util/jsonbuild.h"

#include <algorithm>
#include <cmath>

namespace zv::tavrin::server {

namespace {

// A listen and a ping only wait, for a datagram or their time: they hold no
// thread, and the UDP service's own thread ends them.
const RequestRegistry::Registrar
    recvDiscoverPacketAsync("recvDiscoverPacketAsync", RequestRegistry::LoggedInOrToken, [](RequestContext& context) {
        // The job works through this reference after the request has returned, so the lambdas
        // capture the UDP service itself and nothing of the context.
        UdpService& udp = context.server().component<TransferService>().udp();
        double seconds = context.params().optionalNumber("timeoutSeconds").value_or(10.0);
        // NaN passes through std::clamp unchanged, and converting it to an integer is undefined,
        // so a value that is not finite falls back to the default first. Infinity therefore gives
        // 10 s, not 60.
        if (!std::isfinite(seconds))
            seconds = 10.0;
        // Out-of-range waits are adjusted, not refused: 0 or -5 becomes 1 s and 300 becomes 60 s.
        seconds = std::clamp(seconds, 1.0, 60.0);
        // Fractions survive in the wait but not in the message: 2.5 waits 2500 ms and is reported
        // as 3 s, since lround rounds halves away from zero.
        const auto timeout = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
        const std::string timedOut =
            "No discovery packet received within " + std::to_string(static_cast<int>(std::lround(seconds))) + " s";
        // The starter below writes to this local by reference, so it must have run before
        // startWaitingJob returns.
        JsonNode extra = json::object();
        return context.startWaitingJob(
            [&udp, &extra, timeout, timedOut](JobTable::Finish finish) {
                UdpService::Listening listening =
                    udp.listen(timeout, [finish = std::move(finish), timedOut](std::optional<UdpService::Source> source) {
                        // An empty source means the time ran out, which ends the job as a failure.
                        if (!source)
                            return finish(Reply::failure(timedOut, "NotFound"));
                        JsonNode result = json::object();
                        json::set(result, "address", source->address);
                        json::set(result, "port", static_cast<unsigned>(source->port));
                        finish(Reply::ok(std::move(result)));
                    });
                // The id exists as soon as the listen starts, so it goes into extra; the result is
                // built only once a datagram has come.
                json::set(extra, "discoverId", listening.discoverId);
                return std::move(listening.stop);
            },
            &extra);
    });

const RequestRegistry::Registrar
    sendDiscoverPacketAsync("sendDiscoverPacketAsync", RequestRegistry::LoggedIn, [](RequestContext& context) {
        const RequestParameters& params = context.params();
        const uint64_t discoverId = params.uint64("discoverId");
        const std::string host = params.string("destinationAddress");
        const auto port = params.optionalInt64("destinationPort");
        if (!port) {
            return Reply::failure("Missing parameter: destinationPort", "InvalidParameter");
        }
        // The port is still 64 bits wide here, so 65536 is refused instead of wrapping to 0 in the
        // cast below. Port 0 itself passes.
        if (*port < 0 || *port > 65535) {
            return Reply::failure("Invalid parameter: destinationPort", "InvalidParameter");
        }
        UdpService* udp = &context.server().component<TransferService>().udp();
        const uint16_t p = static_cast<uint16_t>(*port);
        return context.startJob([udp, discoverId, host, p](const std::atomic<bool>&) {
            JsonNode result = json::object();
            // What sendDiscover returns is only reported in this member; the reply is a success
            // either way.
            json::set(result, "discoverPacketSent", udp->sendDiscover(discoverId, host, p));
            return Reply::ok(std::move(result));
        });
    });

const RequestRegistry::Registrar schedulePingAsync("send.schedulePingAsync", RequestRegistry::LoggedInOrToken, [](RequestContext& context) {
    TransferService& service = context.server().component<TransferService>();
    const std::string id = context.params().id("destinationId");
    const auto d = service.destinations().get(id);
    // A destination that exists but is not visible to this session gets the same answer as one
    // that does not exist, so ids of others are not revealed.
    if (!d || !TransferService::sees(context.session().identity(), d->owner, d->tokenSession)) {
        return Reply::failure("Unknown destination: " + id, "NotFound");
    }
    // Clamping happens at 64 bits, before the narrowing to int, so a huge count becomes 10 instead
    // of wrapping. 0 or a negative count becomes 1.
    const int count =
        static_cast<int>(std::clamp<std::int64_t>(context.params().optionalInt64("pingCount").value_or(1), 1, 10));
    UdpService& udp = service.udp();
    return context.startWaitingJob([&udp, id, count](JobTable::Finish finish) {
        return udp.ping(id, count, [finish = std::move(finish)](UdpService::PingOutcome outcome) {
            // One pong is enough for success: 3 pings with 1 pong answer pingsSent 3 and
            // pongsReceived 1.
            if (outcome.pongs == 0)
                return finish(Reply::failure("No response from destination", "NotFound"));
            JsonNode result = json::object();
            json::set(result, "pingsSent", outcome.sent);
            json::set(result, "pongsReceived", outcome.pongs);
            finish(Reply::ok(std::move(result)));
        });
    });
});

} // namespace

} // namespace zv::tavrin::server
