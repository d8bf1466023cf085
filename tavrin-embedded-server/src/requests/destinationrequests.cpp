// Destination requests: the receiving servers this server sends to.

#include "api/requestcontext.h"
#include "api/requestrefusal.h"
#include "api/requestregistry.h"
#include "api/serverstate.h"
#include "netsocket.h"
#include "transfer/transferjson.h"
#include "transfer/transferservice.h"
#include "util/jsonbuild.h"

namespace zv::tavrin::server {

namespace {

// An id that does not exist and one the caller may not see get the same answer, so nobody learns
// of other users' destinations. It throws, which lets the handlers use the result without a
// failure branch.
Destination visibleDestination(RequestContext& context, TransferService& service, const std::string& id)
{
    const auto d = service.destinations().get(id);
    if (!d || !TransferService::sees(context.session().identity(), d->owner, d->tokenSession)) {
        throw RequestRefusal("Unknown destination: " + id, "NotFound");
    }
    return *d;
}

// Makes room for one more destination of `owner` within the per-user cap: the
// owner's oldest destinations that no unfinished transfer uses go first (the
// client makes one per transfer and never deletes it). False when all are in use.
bool makeRoomForDestination(TransferService& service, const std::string& owner, std::size_t cap)
{
    // Selects by owner name alone, so destinations made in token sessions under that name fill the
    // same cap.
    const auto owned = service.destinations().list([&owner](const Destination& d) { return d.owner == owner; });
    std::size_t count = owned.size();
    // With a cap of 3 and three owned, the oldest in use, the oldest is skipped, the second
    // removed, and the count of 2 ends the loop. Nothing is removed while the count is below the
    // cap.
    for (auto it = owned.begin(); it != owned.end() && count >= cap; ++it) {
        if (service.engine().destinationInUse(it->destinationId))
            continue;
        service.udp().closeDestinationSocket(it->destinationId);
        service.destinations().remove(it->destinationId);
        --count;
    }
    return count < cap;
}

// Ports and host name are checked before makeRoomForDestination(), which may delete older
// destinations, so a request refused for one of those costs the user nothing.
const RequestRegistry::Registrar createDestination("send.createDestination", RequestRegistry::LoggedInOrToken, [](RequestContext& context) {
    const RequestParameters& params = context.params();
    const std::string address = params.string("destinationAddress");
    const auto port = params.optionalInt64("destinationPort");
    if (!port) {
        return Reply::failure("Missing parameter: destinationPort", "InvalidParameter");
    }
    // Tested at 64 bits, before the narrowing: 65536 would otherwise turn into port 0.
    if (*port < 1 || *port > 65535) {
        return Reply::failure("Invalid parameter: destinationPort", "InvalidParameter");
    }
    const auto senderPort = params.optionalInt64("senderPort");
    // Absent or 0 means the shared UDP port, -1 a socket of its own without a chosen port, and 1
    // to 65535 a socket of its own on that port.
    if (senderPort && (*senderPort < -1 || *senderPort > 65535)) {
        return Reply::failure("Invalid parameter: senderPort", "InvalidParameter");
    }
    NetAddress resolved;
    // Resolved once, here: the destination keeps the resulting address in `ip` beside the name the
    // client gave.
    if (!lookupNetHostByName(address, static_cast<uint16_t>(*port), &resolved, nullptr)) {
        return Reply::failure("Cannot resolve destination address: " + address, "InvalidParameter");
    }
    TransferService& service = context.server().component<TransferService>();
    const Session::Identity who = context.session().identity();
    const std::size_t cap = context.server().config().maxDestinationsPerUser;
    // Any destinations removed here stay removed even if opening the new one's socket fails
    // further down.
    if (!makeRoomForDestination(service, who.userName, cap)) {
        return Reply::failure("Too many destinations: user " + who.userName + " may have at most " +
                                  std::to_string(cap) + " destinations in use at once",
                              "Busy");
    }
    Destination d;
    d.owner = who.userName;
    d.tokenSession = who.tokenSession;
    d.address = address;
    d.ip = resolved.hostText();
    d.port = static_cast<uint16_t>(*port);
    d.authenticate = params.optionalBool("authenticateDestination").value_or(false);
    d.publicKey = params.optionalString("destinationPublicKey").value_or(std::string());
    // Held by shared pointer, so copies of this Destination share one limiter. -1 is passed when
    // the client names no rate.
    d.limiter = std::make_shared<RateLimiter>(params.optionalNumber("sendRateMax").value_or(-1));
    d.senderPort = service.udp().port();
    // Added before its socket is opened, because the socket is registered under the id that add()
    // returns.
    const std::string id = service.destinations().add(d);
    if (senderPort && *senderPort != 0) {
        std::string error;
        uint16_t bound = 0;
        // -1 is handed on as port 0, and the port actually bound comes back in `bound`.
        const uint16_t wanted = *senderPort < 0 ? 0 : static_cast<uint16_t>(*senderPort);
        if (!service.udp().openDestinationSocket(id, wanted, &bound, &error)) {
            // Takes the new entry out again, so that a failed request leaves no destination whose
            // id the client never learned.
            service.destinations().remove(id);
            return Reply::failure(error, "Conflict");
        }
        d.senderPort = bound;
    }
    const ServerState::ReceiverInfo receiver = context.server().receiverInfo();
    JsonNode result = json::object();
    json::set(result, "destinationId", id);
    json::set(result, "senderPort", static_cast<unsigned>(d.senderPort));
    // Larger sizes are reported as 4294967295, the most that 32 bits hold.
    json::set(result, "socketSendBufferSize",
              static_cast<std::uint64_t>(std::min<std::uint64_t>(receiver.socketSendBufferSize, UINT32_MAX)));
    return Reply::ok(std::move(result));
});

const RequestRegistry::Registrar getDestinations("send.getDestinations", RequestRegistry::LoggedInOrToken, [](RequestContext& context) {
    TransferService& service = context.server().component<TransferService>();
    const Session::Identity who = context.session().identity();
    // The same rule as in visibleDestination(), so every destination listed here can also be
    // fetched by its id.
    const auto list = service.destinations().list(
        [&](const Destination& d) { return TransferService::sees(who, d.owner, d.tokenSession); });
    // Taken once, so that all entries of one answer carry the same time.
    const uint64_t snapshot = service.eventLog().snapshotTime();
    // Without a limit the whole list is returned; a limit of 0 gives an empty array.
    const uint64_t limit = context.params().optionalUInt64("limit").value_or(UINT64_MAX);
    JsonNode result = json::array();
    for (size_t i = 0; i < list.size() && i < limit; ++i) {
        json::append(result, transferjson::destination(list[i], snapshot));
    }
    return Reply::ok(std::move(result));
});

const RequestRegistry::Registrar getDestination("send.getDestination", RequestRegistry::LoggedInOrToken, [](RequestContext& context) {
    TransferService& service = context.server().component<TransferService>();
    // An unknown or hidden id leaves the handler here, through the refusal thrown by
    // visibleDestination().
    const Destination d = visibleDestination(context, service, context.params().id("destinationId"));
    return Reply::ok(transferjson::destination(d, service.eventLog().snapshotTime()));
});

const RequestRegistry::Registrar deleteDestination("send.deleteDestination", RequestRegistry::LoggedInOrToken, [](RequestContext& context) {
    TransferService& service = context.server().component<TransferService>();
    const Destination d = visibleDestination(context, service, context.params().id("destinationId"));
    // A destination that an unfinished transfer uses is kept, the same test that protects it in
    // makeRoomForDestination(); here the client is told instead of the entry being skipped.
    if (service.engine().destinationInUse(d.destinationId)) {
        return Reply::failure("Destination in use", "Conflict");
    }
    // Also called for destinations on the shared port, which had no socket opened for them.
    service.udp().closeDestinationSocket(d.destinationId);
    service.destinations().remove(d.destinationId);
    return Reply::ok();
});

} // namespace

} // namespace zv::tavrin::server
