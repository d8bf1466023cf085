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

constexpr unsigned kUserOrToken = RequestRegistry::LoggedIn | RequestRegistry::TokenSession;

const RequestRegistry::Registrar
    recvDiscoverPacketAsync("recvDiscoverPacketAsync", kUserOrToken, [](RequestContext& context) {
        TransferService& service = context.server().component<TransferService>();
        double seconds = context.params().optionalNumber("timeoutSeconds").value_or(10.0);
        if (!std::isfinite(seconds))
            seconds = 10.0;
        seconds = std::clamp(seconds, 1.0, 60.0);
        const uint64_t discoverId = service.udp().listen();
        const auto timeout = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
        JsonNode extra = json::object();
        json::set(extra, "discoverId", discoverId);
        UdpService* udp = &service.udp();
        return context.startJob(
            [udp, discoverId, timeout, seconds](const std::atomic<bool>& cancelled) {
                std::string address;
                uint16_t port = 0;
                if (!udp->waitDiscover(discoverId, timeout, cancelled, &address, &port)) {
                    return Reply::failure("No discovery packet received within " +
                                              std::to_string(static_cast<int>(std::lround(seconds))) + " s",
                                          "NotFound");
                }
                JsonNode result = json::object();
                json::set(result, "address", address);
                json::set(result, "port", static_cast<unsigned>(port));
                return Reply::ok(std::move(result));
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
        if (*port < 0 || *port > 65535) {
            return Reply::failure("Invalid parameter: destinationPort", "InvalidParameter");
        }
        UdpService* udp = &context.server().component<TransferService>().udp();
        const uint16_t p = static_cast<uint16_t>(*port);
        return context.startJob([udp, discoverId, host, p](const std::atomic<bool>&) {
            JsonNode result = json::object();
            json::set(result, "discoverPacketSent", udp->sendDiscover(discoverId, host, p));
            return Reply::ok(std::move(result));
        });
    });

const RequestRegistry::Registrar schedulePingAsync("send.schedulePingAsync", kUserOrToken, [](RequestContext& context) {
    TransferService& service = context.server().component<TransferService>();
    const std::string id = context.params().id("destinationId");
    const auto d = service.destinations().get(id);
    if (!d || !TransferService::sees(context.session().identity(), d->owner, d->tokenSession)) {
        return Reply::failure("Unknown destination: " + id, "NotFound");
    }
    const int count =
        static_cast<int>(std::clamp<std::int64_t>(context.params().optionalInt64("pingCount").value_or(1), 1, 10));
    UdpService* udp = &service.udp();
    return context.startJob([udp, id, count](const std::atomic<bool>& cancelled) {
        int sent = 0;
        const int pongs = udp->ping(id, count, cancelled, &sent);
        if (pongs == 0) {
            return Reply::failure("No response from destination", "NotFound");
        }
        JsonNode result = json::object();
        json::set(result, "pingsSent", sent);
        json::set(result, "pongsReceived", pongs);
        return Reply::ok(std::move(result));
    });
});

} // namespace

} // namespace zv::tavrin::server
