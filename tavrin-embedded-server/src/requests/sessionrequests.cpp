// Session requests: server information, logins, superuser, licences, bandwidth
// caps and terminate.

#include "api/requestcontext.h"
#include "api/requestrefusal.h"
#include "api/requestregistry.h"
#include "api/serverstate.h"
#include "debug.h"
#include "platform.h"
#include "util/jsonbuild.h"
#include "util/ratelimiter.h"
#include "util/thirdpartylicenses.h"

#include <cmath>
#include <memory>
#include <optional>

namespace zv::tavrin::server {

namespace {

JsonNode userObject(const RequestContext& context)
{
    const Session::Identity identity = context.session().identity();
    JsonNode user = json::object();
    json::set(user, "authed", identity.loggedIn());
    if (!identity.loggedIn())
        return user;
    json::set(user, "userName", identity.userName);
    json::set(user, "superuser", identity.raised);
    if (identity.kind == Session::Kind::Token)
        json::set(user, "tokenSession", identity.tokenSession);
    // The local key is the Local client's login; no other connection may see it.
    if (context.session().endpoint().preEstablished && !context.server().localKey().empty())
        json::set(user, "localAuthKey", context.server().localKey());
    return user;
}

const RequestRegistry::Registrar getServerInfo("getServerInfo", RequestRegistry::Anyone, [](RequestContext& context) {
    ServerState& server = context.server();
    const Session::Endpoint& endpoint = context.session().endpoint();
    const ServerState::ReceiverInfo receiverInfo = server.receiverInfo();

    JsonNode result = json::object();
    json::set(result, "apiVersion", ServerState::ApiVersion);
    json::set(result, "serverId", server.serverId());
    json::set(result, "serverName", server.serverName());
    const std::uint16_t port = endpoint.preEstablished ? server.apiControlPort() : endpoint.localPort;
    json::set(result, "apiControlPort", static_cast<unsigned>(port));
    if (!server.config().externalAddress.empty())
        json::set(result, "serverExternalAddress", server.config().externalAddress);
    json::set(result, "publicKey", receiverInfo.publicKey);
    json::set(result, "sharedTokensAvailable", !server.isLocal());
    json::set(result, "multiplexAvailable", false);

    JsonNode receiver = json::object();
    json::set(receiver, "receiverPort", static_cast<unsigned>(receiverInfo.port));
    json::set(receiver, "authRequired", server.receiverAuthRequired());
    json::set(receiver, "encryptionEnabled", receiverInfo.encryptionEnabled);
    json::set(receiver, "socketRecvBufferSize", static_cast<std::uint64_t>(receiverInfo.socketRecvBufferSize));
    json::set(receiver, "socketSendBufferSize", receiverInfo.socketSendBufferSize);
    json::set(result, "receiver", std::move(receiver));
    json::set(result, "user", userObject(context));
    return Reply::ok(std::move(result));
});

// What one login attempt checks; its secret is wiped however the attempt ends
// (a connection that closes while its check waits included).
struct LoginAttempt final
{
    std::optional<std::string> token;
    std::optional<std::string> tokenSession;
    std::string userName;
    std::string secret;

    LoginAttempt() = default;
    LoginAttempt(const LoginAttempt&) = delete;
    LoginAttempt& operator=(const LoginAttempt&) = delete;
    ~LoginAttempt() { secureWipe(secret); }
};

// Whose failures may delay `attempt` from `address`.
LoginThrottle::Party partyOf(const ServerState& server, const std::string& address, const LoginAttempt& attempt)
{
    // In Local mode only the server's own user reaches this port (the owner rule):
    // its logins wait for no failures but its own, whatever the receiver port sees.
    if (server.isLocal())
        return LoginThrottle::Party::localOwner();
    return attempt.token ? LoginThrottle::Party::link(address)
                         : LoginThrottle::Party::password(address, attempt.userName);
}

// Checks `attempt` within the login throttle; the outcome and when it may show.
// A right one gives `session` its identity from then on.
JobTable::Settled checkLogin(ServerState& server, Session& session, const LoginAttempt& attempt)
{
    const std::string& address = session.endpoint().peerAddress;
    Reply reply;
    Session::Identity identity;
    const LoginThrottle::Party party = partyOf(server, address, attempt);
    const LoginThrottle::Outcome outcome = server.loginThrottle().attempt(party, [&] {
        if (attempt.token) {
            const auto& tokenLogin = RequestRegistry::instance().tokenLogin();
            reply = tokenLogin ? tokenLogin(server, *attempt.token, attempt.secret, attempt.tokenSession, identity)
                               : Reply::failure("Invalid link", "AuthFailed");
        } else if (const auto account = server.users().authenticate(attempt.userName, attempt.secret)) {
            identity.kind = Session::Kind::User;
            identity.userName = account->userName;
            identity.superuserAllowed = account->superuser;
            identity.readOnly = account->readOnly;
            identity.confinement = account->confinement;
            reply = Reply::ok();
        } else {
            // The same answer whether or not the user exists.
            reply = Reply::failure("Invalid user name or password", "AuthFailed");
        }
        return reply.success();
    });
    if (outcome.verdict == LoginThrottle::Verdict::Refused)
        reply = Reply::failure(LoginThrottle::RefusedMessage, "AuthFailed");
    if (outcome.verdict == LoginThrottle::Verdict::Passed)
        session.setIdentity(std::move(identity), outcome.answerAt);
    else
        ZV_LOG_INFO("Failed login from %s", address.c_str());
    return JobTable::Settled {std::move(reply), outcome.answerAt};
}

// The request is answered at once with its job; the check waits its turn in the
// server's password check pool, and its outcome (the answer, and the identity it
// gives the session) is then held back as long as the throttle says, in a job
// that needs no thread of the connection's. The connection may start no other
// login until it shows, so a connection, logged in or not, has one check at most.
const RequestRegistry::Registrar authAsync("authAsync", RequestRegistry::Anyone, [](RequestContext& context) {
    const RequestParameters& params = context.params();
    auto attempt = std::make_shared<LoginAttempt>();
    attempt->token = params.optionalString("token");
    attempt->tokenSession = params.optionalString("tokenSession");
    const auto userName = params.optionalString("userName");
    auto password = params.optionalString("password");
    if (!attempt->token) {
        if (!userName)
            return Reply::failure("Missing parameter: userName", "InvalidParameter");
        if (!password)
            return Reply::failure("Missing parameter: password", "InvalidParameter");
    }
    attempt->userName = userName.value_or(std::string());
    if (password) {
        attempt->secret = *password;
        secureWipe(*password);
    }
    if (context.jobs().holdsBack())
        return Reply::failure("A login is already pending on this connection", "Busy");
    ServerState& server = context.server();
    Session& session = context.session();
    const std::string& address = session.endpoint().peerAddress;
    const auto lane = server.loginThrottle().returning(partyOf(server, address, *attempt))
        ? PasswordCheckPool::Lane::Returning
        : PasswordCheckPool::Lane::Stranger;
    // The job's work runs only while the connection, and so its session, is there.
    return context.queuedJob([&server, &session, attempt] { return checkLogin(server, session, *attempt); },
                             [&server, address, lane](std::function<void()> task) {
                                 server.passwordChecks().submit(address, lane, std::move(task));
                             });
});

const RequestRegistry::Registrar superuser("superuser", RequestRegistry::LoggedIn, [](RequestContext& context) {
    return context.session().raise() ? Reply::ok() : Reply::failure("Not a superuser", "PermissionDenied");
});

const RequestRegistry::Registrar getThirdPartyLicenses("getThirdPartyLicenses", RequestRegistry::LoggedIn,
                                                       [](RequestContext&) {
                                                           JsonNode licenses = json::object();
                                                           for (const auto& license : ThirdPartyLicenses::all())
                                                               json::set(licenses, license.first, license.second);
                                                           JsonNode result = json::object();
                                                           json::set(result, "licenses", std::move(licenses));
                                                           return Reply::ok(std::move(result));
                                                       });

// The caps hold for every user's transfers: only the Local client that started us,
// or a raised superuser, may see or change them.
bool mayHandleBandwidthLimits(const RequestContext& context)
{
    return context.session().endpoint().preEstablished || context.session().identity().raised;
}

const RequestRegistry::Registrar
    updateBandwidthLimits("updateBandwidthLimits", RequestRegistry::LoggedIn, [](RequestContext& context) {
        const RequestParameters& params = context.params();
        ServerState& server = context.server();
        if (!mayHandleBandwidthLimits(context))
            return Reply::failure("Not allowed to change the bandwidth limits of this server", "PermissionDenied");
        ServerState::BandwidthLimits limits = server.bandwidthLimits();
        // A rate of zero or below means no cap; a positive one is at least the floor.
        const auto rateParameter = [&params](const char* key, double* rate) {
            const auto value = params.optionalNumber(key);
            if (value && *value > 0 && *value < RateLimiter::kMinimumKbitPerSecond)
                throw RequestRefusal(std::string("Invalid parameter: ") + key, "InvalidParameter");
            if (value)
                *rate = *value;
        };
        rateParameter("incomingRateLimit", &limits.incomingRate);
        rateParameter("outgoingRateLimit", &limits.outgoingRate);
        // Each key changes only its own setting: a rate does not switch its cap on.
        if (const auto active = params.optionalBool("incomingLimitActive"))
            limits.incomingActive = *active;
        if (const auto active = params.optionalBool("outgoingLimitActive"))
            limits.outgoingActive = *active;
        server.setBandwidthLimits(limits);
        return Reply::ok();
    });

// The caps as they are applied, so that what a client shows of them can be checked
// against what holds.
const RequestRegistry::Registrar
    getBandwidthLimits("getBandwidthLimits", RequestRegistry::LoggedIn, [](RequestContext& context) {
        if (!mayHandleBandwidthLimits(context))
            return Reply::failure("Not allowed to read the bandwidth limits of this server", "PermissionDenied");
        const ServerState::BandwidthLimits limits = context.server().bandwidthLimits();
        JsonNode result = json::object();
        json::set(result, "incomingLimitActive", limits.incomingActive);
        json::set(result, "incomingRateLimit", limits.incomingRate);
        json::set(result, "outgoingLimitActive", limits.outgoingActive);
        json::set(result, "outgoingRateLimit", limits.outgoingRate);
        return Reply::ok(std::move(result));
    });

const RequestRegistry::Registrar terminate("terminate", RequestRegistry::LoggedIn, [](RequestContext& context) {
    ServerState& server = context.server();
    const Session::Identity identity = context.session().identity();
    // Local mode: only the client that started us; standalone: a raised superuser.
    const bool allowed = server.isLocal() ? context.session().endpoint().preEstablished : identity.raised;
    if (!allowed)
        return Reply::failure("Not allowed to terminate this server", "PermissionDenied");
    ZV_LOG_INFO("Terminating on request of %s", identity.userName.c_str());
    context.afterResponse([&server] { server.requestStop(); });
    return Reply::ok();
});

} // namespace

} // namespace zv::tavrin::server
