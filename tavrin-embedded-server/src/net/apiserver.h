#pragma once

#include "admission/anonymousconnections.h"
#include "admission/connectioncaps.h"
#include "admission/localownercheck.h"
#include "apisecuritycontext.h"
#include "netsocket.h"
#include "util/throttledlog.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zv::tavrin::server {

class ApiConnection;
class ServerState;

// Accepts API connections on the server's listeners and runs each connection on
// its own thread, within the caps on connections in total and per address, and
// on those that have not logged in yet.
class ApiServer final
{
public:
    ApiServer(ServerState& server, ApiSecurityContext::Ref tlsContext);
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // Adds a listening socket (bound and listening already).
    void addListener(zv::NetSocket listener);

    // Binds and listens on host:port; false with `error` set when that fails.
    bool listen(const std::string& host, std::uint16_t port, std::uint16_t& boundPort, std::string& error);

    // Serves an already connected socket (the Local client's control connection).
    void serve(zv::NetSocket socket, bool preEstablished);

    // Starts accepting on every listener.
    bool start();

    // Stops accepting, shuts every connection down and waits (at most `timeoutMs`)
    // for their threads to end.
    void stop(int timeoutMs);

private:
    void acceptLoop();
    // Waits ConnectionCaps::AcceptBackOff or until stop(); false when stopping.
    bool backOff();
    // Hands `socket` on: in Local mode to the owner check first, since the Local
    // server is its user's alone.
    void accepted(zv::NetSocket socket, const zv::NetAddress& peer);
    void admit(zv::NetSocket socket, const zv::NetAddress& peer);
    void refuseForeign(const zv::NetAddress& peer, LocalOwnerCheck::Refusal why);
    // Runs the connection on a thread of its own; the caps already count it.
    void start(std::shared_ptr<ApiConnection> connection, const std::string& address);

    ServerState& mServer;
    ApiSecurityContext::Ref mTlsContext;
    std::vector<zv::NetSocket> mListeners;
    int mWakePipe[2] = {-1, -1};
    std::thread mAcceptThread;

    std::mutex mMutex;
    std::condition_variable mConnectionsChanged;
    std::map<ApiConnection*, std::shared_ptr<ApiConnection>> mConnections;
    ConnectionCaps mCaps;
    AnonymousConnections mAnonymous;
    // Local mode: whose connections they are, looked up off the accept thread.
    std::unique_ptr<LocalOwnerCheck> mOwnerCheck;

    ThrottledLog mRefusals;
    std::size_t mLiveThreads = 0;
    bool mStopping = false;
};

} // namespace zv::tavrin::server
