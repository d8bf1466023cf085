#pragma once

#include "reply.h"
#include "session.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zv::tavrin::server {

class RequestContext;
class ServerState;

// The table of API requests the server answers. Each request file (src/requests/)
// registers its handlers with a static Registrar, so new requests need no change
// elsewhere:
//
//     static const RequestRegistry::Registrar reg("send.getTransfers",
//         RequestRegistry::Access::LoggedIn | RequestRegistry::Access::TokenSession,
//         [](RequestContext& context) { ... return Reply::ok(...); });
//
// Parts of the server that run beside the requests (receivers, schedulers) register
// start and stop hooks the same way; stop hooks also run on "terminate".
class RequestRegistry final
{
public:
    // Who may call a request. A handler registered without LoggedIn is open to
    // every connection; with it, the session must be logged in, and a token
    // session only passes when TokenSession is given as well.
    enum Access : unsigned {
        Anyone = 0,
        LoggedIn = 1,
        TokenSession = 2, // with LoggedIn: token sessions may call it too
        LoggedInOrToken = LoggedIn | TokenSession,
        LocalControlOnly = 4, // only the Local client's control connection
    };

    using Handler = std::function<Reply(RequestContext& context)>;
    using Hook = std::function<void(ServerState& server)>;
    // A start hook that cannot bring its part up returns false with the reason;
    // the caller decides whether the server can run without it.
    using StartHook = std::function<bool(ServerState& server, std::string& error)>;
    // "authAsync" with a "token": checked by the shared-links part. On success it
    // fills `identity`, which the caller gives the session when the throttle lets
    // the outcome show, as for any login.
    using TokenLogin =
        std::function<Reply(ServerState& server, const std::string& token, const std::string& password,
                            const std::optional<std::string>& tokenSession, Session::Identity& identity)>;

    struct Entry
    {
        unsigned access = LoggedIn;
        Handler handler;
    };

    class Registrar final
    {
    public:
        Registrar(const char* name, unsigned access, Handler handler);
        // A start hook (run once the server's listeners exist) and a stop hook
        // (run on shut-down, in reverse order of registration); either may be empty.
        Registrar(StartHook start, Hook stop);
        explicit Registrar(TokenLogin tokenLogin);
    };

    static RequestRegistry& instance();

    void add(const std::string& name, Entry entry);
    const Entry* find(const std::string& name) const;

    // Empty until the shared-links part registers one.
    const TokenLogin& tokenLogin() const { return mTokenLogin; }

    // Runs every start hook, also after one failed; false with the first
    // failure's reason when any did.
    bool runStartHooks(ServerState& server, std::string& error) const;
    void runStopHooks(ServerState& server) const;

private:
    RequestRegistry() = default;

    std::map<std::string, Entry> mEntries;
    std::vector<StartHook> mStartHooks;
    std::vector<Hook> mStopHooks;
    TokenLogin mTokenLogin;
};

} // namespace zv::tavrin::server
