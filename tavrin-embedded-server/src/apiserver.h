#pragma once

#include "anonymousconnections.h"
#include "apisecuritycontext.h"
#include "connectioncaps.h"
#include "netsocket.h"
#include "peerowner.h"
#include "throttledlog.h"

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
    void admit(zv::NetSocket socket, const zv::NetAddress& peer);
    // The Local server is its user's alone: true when the process at the other end
    // of `socket` runs as this process's user (logged when not).
    bool ownUsersProcess(const zv::NetSocket& socket, const zv::NetAddress& peer);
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
    PeerOwner mPeerOwner; // the accept thread's

    ThrottledLog mRefusals;
    std::size_t mLiveThreads = 0;
    bool mStopping = false;
};

} // namespace zv::tavrin::server
