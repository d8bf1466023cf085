#pragma once

#include "api/jobtable.h"
#include "api/reply.h"
#include "api/session.h"
#include "apisocket.h"
#include "netsocket.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zv::tavrin::server {

class ServerState;

// One API connection: reads request frames, answers each with exactly one
// response (heartbeats in between while it waits) and owns the connection's
// session and jobs. Requests of one connection run strictly in order.
class ApiConnection final
{
public:
    // `socket` is connected; `tlsContext` is used when the connection came in on an
    // address other than 127.0.0.1 (it may be null for loopback-only servers).
    ApiConnection(ServerState& server, zv::NetSocket socket, ApiSecurityContext::Ref tlsContext, bool preEstablished);
    ~ApiConnection();
    ApiConnection(const ApiConnection&) = delete;
    ApiConnection& operator=(const ApiConnection&) = delete;

    // Serves the connection until the peer closes it, a framing error, or shutdown().
    void run();

    // From another thread: makes a blocked read return so that run() ends.
    void shutdown();

    const Session::Endpoint& endpoint() const { return mEndpoint; }

    // Before run(): `action` runs once, on the connection's thread, when the peer
    // has logged in, with the identity it logged in as.
    using OnLogin = std::function<void(const Session::Identity&)>;
    void setOnLogin(OnLogin action) { mOnLogin = std::move(action); }
    // Before run(): `action` runs on the connection's thread after each request
    // that leaves a login's answer held back, with the latest time it shows.
    using Clock = std::chrono::steady_clock;
    void setOnLoginPending(std::function<void(Clock::time_point)> action) { mOnLoginPending = std::move(action); }

    // The response text of a reply: its envelope.
    static std::string envelope(const Reply& reply);

private:
    // The response text for one request payload; `secret` tells that it holds a
    // secret (zeroed once sent).
    std::string handlePayload(const std::string& payload, bool& compressResponse, bool& secret);

    bool establish();
    bool sendHeartbeat();
    bool waitForRequest();
    // Reads, answers and follows up one request; false when the connection ends.
    bool serveRequest();
    bool loggedIn() const;
    Reply dispatch(const std::string& payload, bool& compressResponse);

    ServerState& mServer;
    zv::NetSocket mPendingSocket;
    ApiSecurityContext::Ref mTlsContext;
    Session::Endpoint mEndpoint;
    ApiSocket mSocket;
    std::mutex mSocketMutex; // serialises shutdown() against the socket's close
    std::atomic<bool> mShutdown {false};
    std::unique_ptr<Session> mSession;
    JobTable mJobs;
    std::vector<std::function<void()>> mAfterResponse;
    OnLogin mOnLogin;
    std::function<void(Clock::time_point)> mOnLoginPending;
};

} // namespace zv::tavrin::server
