// Shared links: creating, listing and deleting them, and logins through them.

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

// Gives 0 for a manifest that is not found, so one such link does not make the whole listing fail.
uint64_t manifestSize(TransferService& service, const std::string& manifestId)
{
    const auto m = service.manifests().get(manifestId);
    return m ? m->totalSize : 0;
}

const RequestRegistry::Registrar
    createSharedToken("send.createSharedToken", RequestRegistry::LoggedIn, [](RequestContext& context) {
        const RequestParameters& params = context.params();
        TransferService& service = context.server().component<TransferService>();
        const Session::Identity who = context.session().identity();
        const std::string manifestId = params.id("manifestId");
        const auto m = service.manifests().get(manifestId);
        // A manifest of someone else is answered like a missing one, so the reply does not confirm
        // that it exists.
        if (!m || !TransferService::sees(who, m->owner, m->tokenSession)) {
            return Reply::failure("Unknown manifest: " + manifestId, "NotFound");
        }
        // A link needs a finished manifest. A failed one answers with its stored reason, one still
        // being built with the general message, both as "Busy".
        if (m->state != ManifestState::Ready) {
            return Reply::failure(m->state == ManifestState::Failed ? m->failure : "Manifest is not ready", "Busy");
        }
        // An empty text means that the change may go ahead. It is asked before create, so a
        // refusal leaves no link behind.
        const std::string unsaved = service.unsavedRefusal(who.userName);
        if (!unsaved.empty()) {
            return Reply::failure(unsaved, "Busy");
        }
        const uint64_t limit = params.optionalUInt64("downloadLimit").value_or(0);
        // The limit is read as 64 bits and checked before the cast: 4294967296 would otherwise
        // turn into 0, the same value as a limit not given.
        if (limit > UINT32_MAX) {
            return Reply::failure("Invalid parameter: downloadLimit", "InvalidParameter");
        }
        // Not const, because it is overwritten below once the link has been created.
        std::string passphrase = params.optionalString("password").value_or(std::string());
        std::string error;
        const SharedLink link = service.links().create(
            who.userName, manifestId, passphrase, static_cast<uint32_t>(limit),
            params.optionalUInt64("timeLimitSeconds").value_or(0),
            params.optionalString("description").value_or(std::string()), service.eventLog().now(), &error);
        // Placed ahead of both returns, so this copy of the passphrase is wiped whether or not
        // create succeeded.
        zv::secureWipe(passphrase);
        // An empty token is how create reports failure; the reason is then in error.
        if (link.token.empty()) {
            return Reply::failure(error, "Busy");
        }
        return Reply::ok(transferjson::link(link, m->totalSize));
    });

const RequestRegistry::Registrar
    getSharedTokens("send.getSharedTokens", RequestRegistry::LoggedIn, [](RequestContext& context) {
        TransferService& service = context.server().component<TransferService>();
        const Session::Identity who = context.session().identity();
        JsonNode result = json::array();
        // A raised session passes an empty name where others pass their own. deleteSharedToken
        // uses the same rule, and the two must stay in step so that a session can delete the links
        // it is shown.
        for (const auto& link : service.links().list(TransferService::raised(who) ? std::string() : who.userName)) {
            json::append(result, transferjson::link(link, manifestSize(service, link.manifestId)));
        }
        return Reply::ok(std::move(result));
    });

const RequestRegistry::Registrar
    deleteSharedToken("send.deleteSharedToken", RequestRegistry::LoggedIn, [](RequestContext& context) {
        TransferService& service = context.server().component<TransferService>();
        const Session::Identity who = context.session().identity();
        const std::string token = context.params().string("token");
        // Asked before the removal, so a refused request leaves the link in place.
        const std::string unsaved = service.unsavedRefusal(who.userName);
        if (!unsaved.empty()) {
            return Reply::failure(unsaved, "Busy");
        }
        // The store gets the user name along with the token, so a token that is not this user's
        // fails in the same way as one that does not exist.
        if (!service.links().remove(token, TransferService::raised(who) ? std::string() : who.userName)) {
            return Reply::failure("Unknown token: " + token, "NotFound");
        }
        return Reply::ok();
    });

// "authAsync" with a token, on the connection's thread.
const RequestRegistry::Registrar tokenLogin([](ServerState& server, const std::string& token,
                                               const std::string& password,
                                               const std::optional<std::string>& tokenSession,
                                               Session::Identity& identity) {
    TransferService& service = server.component<TransferService>();
    // A client that already has a token session names it here; without one the store gets an empty
    // id.
    const SharedLinkStore::LoginResult r =
        service.links().login(token, password, tokenSession.value_or(std::string()), service.eventLog().now());
    // Returns before the identity is touched, so a failed login leaves the caller's identity as it
    // was.
    if (!r.ok) {
        return Reply::failure(r.message, "AuthFailed");
    }
    // The user name is that of the link's owner, not of the visitor. The kind is therefore what
    // tells the two apart, and checks on a token session have to look at it before they compare
    // owners.
    identity.kind = Session::Kind::Token;
    identity.userName = r.session.owner;
    identity.tokenSession = r.session.sessionId;
    identity.token = r.session.token;
    // Reading the link's files needs the owner's roots (described sources are
    // confined when a download reads them).
    if (const auto owner = server.users().find(r.session.owner)) {
        // The login does not depend on this: if the owner is not found, it still succeeds and the
        // confinement keeps the value it came with.
        identity.confinement = owner->confinement;
    }
    return Reply::ok();
});

} // namespace

} // namespace zv::tavrin::server
