// Transfer requests and the event log.

#include "api/requestcontext.h"
#include "api/requestrefusal.h"
#include "api/requestregistry.h"
#include "api/serverstate.h"
#include "platform.h"
#include "transfer/transferjson.h"
#include "transfer/transferservice.h"
#include "util/jsonbuild.h"

namespace zv::tavrin::server {

namespace {

// Passes the engine's message and error type through unchanged; a success carries no payload.
Reply outcomeReply(const TransferEngine::Outcome& outcome)
{
    return outcome.ok ? Reply::ok() : Reply::failure(outcome.message, outcome.errorType);
}

// The transfer id of the request, checked to be visible to the session.
std::string visibleTransfer(RequestContext& context, TransferService& service)
{
    const std::string id = context.params().id("transferId");
    uint64_t snapshot = 0;
    const auto t = service.engine().get(id, &snapshot);
    // A transfer that exists but belongs to somebody else is refused exactly like an unknown id,
    // so the answer does not tell which ids are in use. The refusal is thrown, so a handler
    // calling this stops before it touches the engine any further.
    if (!t || !TransferService::sees(context.session().identity(), t->owner, t->tokenSession)) {
        throw RequestRefusal("Unknown transfer: " + id, "NotFound");
    }
    return id;
}

// Reads the parameters, then checks destination, manifest and unsaved state, and only then claims
// the link's download and creates the transfer. The claim comes last because it is the one step
// here that must be undone when the creation fails.
const RequestRegistry::Registrar createTransfer("send.createTransfer", RequestRegistry::LoggedInOrToken, [](RequestContext& context) {
    const RequestParameters& params = context.params();
    TransferService& service = context.server().component<TransferService>();
    const Session::Identity who = context.session().identity();

    TransferEngine::CreateParams p;
    p.destinationId = params.id("destinationId");
    p.manifestId = params.id("manifestId");
    p.destinationPath = params.optionalString("destinationPath");
    p.flags = static_cast<int>(params.optionalInt64("transferFlags").value_or(AllTransferFlags));
    p.userName = params.optionalString("userName").value_or(std::string());
    p.password = params.optionalString("password").value_or(std::string());
    p.priority = static_cast<int>(params.optionalInt64("priority").value_or(100));
    p.priorityLane = params.optionalString("priorityLane").value_or("normal");
    p.sendRateMax = params.optionalNumber("sendRateMax").value_or(-1);
    p.checkpointSeconds = params.optionalUInt64("checkpointFrequencySeconds").value_or(60);
    // Owner, token session and roots come from the session, never from the request: the "userName"
    // parameter read above has no say in who owns the transfer.
    p.owner = who.userName;
    p.tokenSession = who.tokenSession;
    p.roots = who.confinement;
    p.maxUnfinishedOfOwner = context.server().config().maxTransfersPerUser;

    const auto d = service.destinations().get(p.destinationId);
    if (!d || !TransferService::sees(who, d->owner, d->tokenSession)) {
        // Every early return from here up to the create call wipes the password held in p first; a
        // new check placed in between has to do the same.
        secureWipe(p.password);
        return Reply::failure("Unknown destination: " + p.destinationId, "NotFound");
    }
    const auto m = service.manifests().get(p.manifestId);
    bool manifestVisible = m && TransferService::sees(who, m->owner, m->tokenSession);
    // For a token session the manifest named by its link session decides, replacing the ownership
    // test above. If the link session names "m1" and the request asks for "m2", the result is
    // false even if sees() had said yes. Testing m first also keeps the dereferences here and
    // below valid.
    if (who.kind == Session::Kind::Token) {
        const auto session = service.links().session(who.tokenSession);
        manifestVisible = m && session && session->manifestId == m->manifestId;
    }
    if (!manifestVisible) {
        secureWipe(p.password);
        return Reply::failure("Unknown manifest: " + p.manifestId, "NotFound");
    }
    // Asked for the manifest's owner, who need not be the session's user. An empty text means
    // there is no objection; any other text becomes the answer.
    const std::string unsaved = service.unsavedRefusal(m->owner);
    if (!unsaved.empty()) {
        secureWipe(p.password);
        return Reply::failure(unsaved, "Busy");
    }
    if (who.kind == Session::Kind::Token) {
        std::string error;
        // Only token sessions must name a destination path. This is checked before startDownload,
        // so a request without one leaves no started download behind.
        if (!p.destinationPath || p.destinationPath->empty()) {
            secureWipe(p.password);
            return Reply::failure("destinationPath required", "InvalidParameter");
        }
        if (!service.links().startDownload(who.tokenSession, service.eventLog().now(), &error)) {
            secureWipe(p.password);
            return Reply::failure(error, "PermissionDenied");
        }
    }
    std::string id;
    // p is moved from here on, so the failure path below reads who instead.
    const TransferEngine::Outcome outcome = service.engine().create(std::move(p), &id);
    if (!outcome.ok) {
        // Takes back the startDownload above, which was made for token sessions only. Without it
        // the link session would still count a download that has no transfer.
        if (who.kind == Session::Kind::Token) {
            service.links().cancelDownload(who.tokenSession);
        }
        return Reply::failure(outcome.message, outcome.errorType);
    }
    JsonNode result = json::object();
    json::set(result, "transferId", id);
    return Reply::ok(std::move(result));
});

const RequestRegistry::Registrar getTransfers("send.getTransfers", RequestRegistry::LoggedInOrToken, [](RequestContext& context) {
    TransferService& service = context.server().component<TransferService>();
    const Session::Identity who = context.session().identity();
    const RequestParameters& params = context.params();
    // An absent id leaves the filter open to all destinations; one that is present goes through
    // the same id() reading as in the other requests.
    const auto destinationId =
        params.has("destinationId") ? std::optional<std::string>(params.id("destinationId")) : std::nullopt;
    const uint64_t after = params.optionalUInt64("after").value_or(0);
    const uint64_t before = params.optionalUInt64("before").value_or(UINT64_MAX);
    const uint64_t limit = params.optionalUInt64("limit").value_or(UINT64_MAX);
    uint64_t snapshot = 0;
    const auto list = service.engine().list(
        [&](const TransferRecord& t) {
            // The window excludes "after" and includes "before": with after=100 and before=200, a
            // request time of 100 is left out while 101 and 200 are listed. A client can therefore
            // pass the last "before" as the next "after" without repeats or gaps.
            return TransferService::sees(who, t.owner, t.tokenSession) &&
                (!destinationId || t.destinationId == *destinationId) && t.requestTime > after &&
                t.requestTime <= before;
        },
        &snapshot);
    JsonNode result = json::array();
    // The limit cuts the filtered list, so transfers of others never use it up; it keeps the first
    // entries in the engine's order, and a limit of 0 gives an empty array.
    for (size_t i = 0; i < list.size() && i < limit; ++i) {
        json::append(result, transferjson::transfer(list[i], snapshot));
    }
    return Reply::ok(std::move(result));
});

const RequestRegistry::Registrar getTransfer("send.getTransfer", RequestRegistry::LoggedInOrToken, [](RequestContext& context) {
    TransferService& service = context.server().component<TransferService>();
    const std::string id = visibleTransfer(context, service);
    uint64_t snapshot = 0;
    const auto t = service.engine().get(id, &snapshot);
    // The transfer can be removed between the visibility check and this second read.
    if (!t) {
        return Reply::failure("Unknown transfer: " + id, "NotFound");
    }
    return Reply::ok(transferjson::transfer(*t, snapshot));
});

const RequestRegistry::Registrar waitForTransfer("send.waitForTransfer", RequestRegistry::LoggedInOrToken, [](RequestContext& context) {
    TransferService& service = context.server().component<TransferService>();
    const std::string id = visibleTransfer(context, service);
    bool deleted = false;
    // The engine is waited on in steps, so that heartbeats can go out in between. A false result
    // means the client is gone, not that the transfer failed.
    if (!context.waitWithHeartbeats(
            [&](std::chrono::milliseconds step) { return service.engine().waitSettled(id, step, &deleted); })) {
        return Reply::failure("Client went away", "Internal");
    }
    uint64_t snapshot = 0;
    const auto t = service.engine().get(id, &snapshot);
    // The flag reports a deletion noticed while waiting; the empty record covers one that happened
    // after the wait ended.
    if (deleted || !t) {
        return Reply::failure("Transfer was deleted", "NotFound");
    }
    return Reply::ok(transferjson::transfer(*t, snapshot));
});

const RequestRegistry::Registrar
    suspendTransferAsync("send.suspendTransferAsync", RequestRegistry::LoggedInOrToken, [](RequestContext& context) {
        TransferService& service = context.server().component<TransferService>();
        const std::string id = visibleTransfer(context, service);
        // The effect is immediate so that the next poll shows it; the job only
        // carries the outcome.
        const Reply reply = outcomeReply(service.engine().suspend(id));
        // The reply is captured by value because the job may outlive this handler. The flag is
        // ignored, as no work is left to do.
        return context.startJob([reply](const std::atomic<bool>&) { return reply; });
    });

const RequestRegistry::Registrar
    resumeTransferAsync("send.resumeTransferAsync", RequestRegistry::LoggedInOrToken, [](RequestContext& context) {
        TransferService& service = context.server().component<TransferService>();
        const std::string id = visibleTransfer(context, service);
        // An engine refusal travels inside the job's outcome, whereas an unknown transfer is
        // refused by visibleTransfer before any job exists.
        const Reply reply = outcomeReply(service.engine().resume(id));
        return context.startJob([reply](const std::atomic<bool>&) { return reply; });
    });

const RequestRegistry::Registrar deleteTransfer("send.deleteTransfer", RequestRegistry::LoggedInOrToken, [](RequestContext& context) {
    TransferService& service = context.server().component<TransferService>();
    // The argument is evaluated first, so a refused id never reaches remove().
    return outcomeReply(service.engine().remove(visibleTransfer(context, service)));
});

const RequestRegistry::Registrar failTransfer("send.failTransfer", RequestRegistry::LoggedInOrToken, [](RequestContext& context) {
    TransferService& service = context.server().component<TransferService>();
    const std::string id = visibleTransfer(context, service);
    const std::string message = context.params().optionalString("message").value_or("Transfer failed by request");
    return outcomeReply(service.engine().fail(id, message));
});

const RequestRegistry::Registrar
    setTransferPriorityAsync("send.setTransferPriorityAsync", RequestRegistry::LoggedInOrToken, [](RequestContext& context) {
        TransferService& service = context.server().component<TransferService>();
        const std::string id = visibleTransfer(context, service);
        const auto priority = context.params().optionalInt64("priority");
        const auto lane = context.params().optionalString("priorityLane");
        std::optional<int> p;
        if (priority) {
            // Clamped while still 64 bits wide, then narrowed: 4294967297 becomes 1001, where a
            // bare cast would typically give 1, and -7 becomes -1. An absent priority stays empty
            // instead of taking a default.
            p = static_cast<int>(std::clamp<std::int64_t>(*priority, -1, 1001));
        }
        const Reply reply = outcomeReply(service.engine().setPriority(id, p, lane));
        return context.startJob([reply](const std::atomic<bool>&) { return reply; });
    });

const RequestRegistry::Registrar
    setTransferSendRateMaxAsync("send.setTransferSendRateMaxAsync", RequestRegistry::LoggedInOrToken, [](RequestContext& context) {
        TransferService& service = context.server().component<TransferService>();
        const std::string id = visibleTransfer(context, service);
        const auto rate = context.params().optionalNumber("sendRateMax");
        // Unlike in createTransfer, the rate has no default here: a request without it changes
        // nothing and starts no job.
        if (!rate) {
            return Reply::failure("Missing parameter: sendRateMax", "InvalidParameter");
        }
        const Reply reply = outcomeReply(service.engine().setSendRateMax(id, *rate));
        return context.startJob([reply](const std::atomic<bool>&) { return reply; });
    });

const RequestRegistry::Registrar getEventLog("getEventLog", RequestRegistry::LoggedInOrToken, [](RequestContext& context) {
    TransferService& service = context.server().component<TransferService>();
    const Session::Identity who = context.session().identity();
    const RequestParameters& params = context.params();
    const uint64_t after = params.optionalUInt64("after").value_or(0);
    const auto beforeParam = params.optionalUInt64("before");
    // The default end is the event log's own clock, read once before the window is taken.
    const uint64_t before = beforeParam ? *beforeParam : service.eventLog().now();
    const auto name = params.optionalString("eventName");
    const uint64_t limit = params.optionalUInt64("limit").value_or(UINT64_MAX);
    const auto events = service.eventLog().window(after, before, [&](const Event& e) {
        return TransferService::sees(who, e.owner, e.tokenSession) && (!name || e.name == *name);
    });
    JsonNode list = json::array();
    // As in getTransfers, the limit applies after the visibility and name filters, so it counts
    // only events the session may see.
    for (size_t i = 0; i < events.size() && i < limit; ++i) {
        json::append(list, transferjson::event(events[i]));
    }
    JsonNode result = json::object();
    json::set(result, "eventLog", std::move(list));
    return Reply::ok(std::move(result));
});

} // namespace

} // namespace zv::tavrin::server
