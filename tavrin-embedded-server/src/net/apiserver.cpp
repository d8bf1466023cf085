/*
 * One accept thread polls the listeners together with a wake pipe and passes each new socket
 * through the owner check, if there is one, and the connection caps to start(ApiConnection), which
 * gives it a detached thread. serve() joins that path for a socket already connected.
 * mConnections, mLiveThreads and mStopping are shared under mMutex, and stop() waits for the live
 * count rather than for an empty map, since a thread leaves the map before it has finished. Add
 * listeners before the accept thread starts: it walks mListeners without a lock.
 */
#include "apiserver.h"

#include "api/serverstate.h"
#include "apiconnection.h"
#include "debug.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

namespace zv::tavrin::server {

ApiServer::ApiServer(ServerState& server, ApiSecurityContext::Ref tlsContext)
    : mServer(server)
    , mTlsContext(std::move(tlsContext))
    , mAnonymous(std::chrono::milliseconds(server.config().loginDeadlineMs), AnonymousConnections::DefaultCap)
{
    // Both ends stay -1 when no pipe can be had, and start() then refuses: an accept thread that
    // cannot be woken could never be joined.
    if (::pipe2(mWakePipe, O_CLOEXEC) != 0)
        mWakePipe[0] = mWakePipe[1] = -1;
}

ApiServer::~ApiServer()
{
    // The 5000 ms only decide when the warning is logged; stop() still waits for the last
    // connection thread. The pipe is closed after it because the accept thread polls it.
    stop(5000);
    for (const int fd : mWakePipe)
        if (fd >= 0)
            ::close(fd);
}

void ApiServer::addListener(zv::NetSocket listener)
{
    mListeners.push_back(std::move(listener));
}

bool ApiServer::listen(const std::string& host, std::uint16_t port, std::uint16_t& boundPort, std::string& error)
{
    // Takes dotted IPv4 only: inet_pton() resolves no names, so "localhost" is refused here.
    in_addr address {};
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1) {
        error = "Invalid listen address " + host;
        return false;
    }
    zv::NetSocket socket = zv::NetSocket::createTcp();
    const int yes = 1;
    // Lets a restarted server bind its port again while old connections on it still linger in
    // TIME_WAIT.
    if (socket.isValid())
        ::setsockopt(socket.handle(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const zv::NetAddress bindAddress = zv::NetAddress::fromIPv4(ntohl(address.s_addr), port);
    if (!socket.isValid() || !socket.bind(bindAddress) || !socket.listen(128)) {
        error = "Cannot listen on " + host + ":" + std::to_string(port) + ": " + errnoText();
        return false;
    }
    // With port 0 the system picks the port, so the real one is read back from the socket.
    zv::NetAddress bound;
    socket.localAddress(&bound);
    boundPort = bound.port();
    mListeners.push_back(std::move(socket));
    return true;
}

bool ApiServer::start()
{
    if (mWakePipe[0] < 0)
        return false;
    // Created before the accept thread, which reads mOwnerCheck without a lock.
    if (mServer.isLocal()) {
        mOwnerCheck = std::make_unique<LocalOwnerCheck>(
            [this](zv::NetSocket socket, const zv::NetAddress& peer) { admit(std::move(socket), peer); },
            [this](const zv::NetAddress& peer, LocalOwnerCheck::Refusal why) { refuseForeign(peer, why); });
    }
    mAcceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

void ApiServer::acceptLoop()
{
    // Entry i belongs to mListeners[i] and the wake pipe comes last; the loop below relies on
    // both.
    std::vector<pollfd> polls;
    for (const auto& listener : mListeners)
        polls.push_back({listener.handle(), POLLIN, 0});
    polls.push_back({mWakePipe[0], POLLIN, 0});
    for (;;) {
        for (auto& entry : polls)
            entry.revents = 0;
        if (::poll(polls.data(), polls.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            ZV_LOG_ERROR("Accepting API connections failed: %s", errnoText().c_str());
            return;
        }
        // Looked at before the listeners, so a stop wins over waiting connections. The byte is
        // left in the pipe, which therefore stays readable.
        if (polls.back().revents)
            return;
        for (size_t i = 0; i + 1 < polls.size(); ++i) {
            if (!(polls[i].revents & POLLIN))
                continue;
            // Takes no connection the owner check has no room for: it waits in the backlog.
            if (mOwnerCheck && !mOwnerCheck->waitForRoom())
                return;
            zv::NetAddress peer;
            zv::NetSocket socket = zv::acceptConnection(mListeners[i], &peer);
            if (socket.isValid()) {
                accepted(std::move(socket), peer);
            } else if (ConnectionCaps::mustBackOff(errno)) {
                // The connection that could not be taken keeps its listener readable, so polling
                // again at once would spin. Other accept errors just move on to the next listener.
                mRefusals.warning("Cannot accept API connections for now: " + errnoText());
                if (!backOff())
                    return;
            }
        }
    }
}

bool ApiServer::backOff()
{
    pollfd wake {mWakePipe[0], POLLIN, 0};
    const int timeoutMs = static_cast<int>(ConnectionCaps::AcceptBackOff.count());
    int ready = 0;
    // An interrupted wait starts over with the full time. Only a result of 0, time passed without
    // a wake byte, lets the accept loop go on.
    while ((ready = ::poll(&wake, 1, timeoutMs)) < 0 && errno == EINTR) { }
    return ready == 0;
}

void ApiServer::accepted(zv::NetSocket socket, const zv::NetAddress& peer)
{
    // Before the caps count it, so that other users cannot crowd them either.
    if (mOwnerCheck)
        mOwnerCheck->submit(std::move(socket), peer);
    else
        admit(std::move(socket), peer);
}

void ApiServer::refuseForeign(const zv::NetAddress& peer, LocalOwnerCheck::Refusal why)
{
    using Refusal = LocalOwnerCheck::Refusal;
    mRefusals.warning("Refusing connection from " + peer.hostText() + ":" + std::to_string(peer.port()) + ": "
                      + (why == Refusal::AnotherUser ? "another user's process" : "its owner is unknown"));
}

void ApiServer::admit(zv::NetSocket socket, const zv::NetAddress& peer)
{
    const std::string address = peer.hostText();
    // Once admitted, the address holds a place that has to be released exactly once: by the early
    // return in start() or by its `finished`.
    if (!mCaps.admit(address)) {
        mRefusals.warning("Refusing connection from " + address + ": too many connections");
        return;
    }
    start(std::make_shared<ApiConnection>(mServer, std::move(socket), mTlsContext, false), address);
}

void ApiServer::serve(zv::NetSocket socket, bool preEstablished)
{
    auto connection = std::make_shared<ApiConnection>(mServer, std::move(socket), mTlsContext, preEstablished);
    const std::string address = connection->endpoint().peerAddress;
    // Counts the connection without asking whether there is room, so this path never refuses one.
    mCaps.add(address);
    start(std::move(connection), address);
}

void ApiServer::start(std::shared_ptr<ApiConnection> connection, const std::string& address)
{
    ApiConnection* const key = connection.get();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Checked under the same lock that stop() holds to walk the map: a connection is either in
        // the map by then and gets shut down, or it is dropped here. It has no ticket or thread
        // yet, so only its place in the caps is given back.
        if (mStopping) {
            mCaps.release(address);
            return;
        }
        mConnections.emplace(key, connection);
        // Counted before the thread exists, so that stop() also waits for one that is just being
        // started.
        ++mLiveThreads;
    }
    // The Local client's own connection is logged in from the start.
    const AnonymousConnections::Ticket ticket =
        connection->endpoint().preEstablished ? 0 : mAnonymous.watch(address, [key] { key->shutdown(); });
    // Both actions are set before the thread below calls run(). They hold copies, since start()
    // has usually returned when they fire.
    connection->setOnLogin([this, ticket, address](const Session::Identity& identity) {
        // A link's token vouches for no address: its holder may be anyone.
        if (identity.kind == Session::Kind::User)
            mAnonymous.loggedIn(address, identity.userName);
        mAnonymous.forget(ticket);
    });
    connection->setOnLoginPending([this, ticket](ApiConnection::Clock::time_point until) {
        mAnonymous.extend(ticket, until);
    });
    const auto finished = [this, key, address, ticket] {
        // The watch goes first: its action holds the bare `key`, which the erase below may leave
        // without an owner.
        mAnonymous.forget(ticket);
        mCaps.release(address);
        std::lock_guard<std::mutex> lock(mMutex);
        mConnections.erase(key);
    };
    try {
        std::thread([this, connection = std::move(connection), finished]() mutable {
            connection->run();
            finished();
            // The connection's jobs end with it, before stop() may return.
            connection.reset();
            std::lock_guard<std::mutex> lock(mMutex);
            --mLiveThreads;
            // Notify under the lock: stop() may return and the server go away as soon
            // as it is released.
            mConnectionsChanged.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        // Out of threads: this connection is closed, the server goes on.
        ZV_LOG_ERROR("Cannot serve connection from %s: %s", address.c_str(), error.what());
        // The lambda took its own copy of `finished`, so this one still works after the failed
        // start. It locks mMutex itself, hence the lock below is taken only afterwards.
        finished();
        std::lock_guard<std::mutex> lock(mMutex);
        --mLiveThreads;
        mConnectionsChanged.notify_all();
    }
}

void ApiServer::stop(int timeoutMs)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Makes a repeated call cheap, such as the destructor's after an explicit stop().
        if (mStopping && !mAcceptThread.joinable() && mLiveThreads == 0)
            return;
        mStopping = true;
    }
    // First: the accept thread may be waiting for the check's room. Before the
    // connections are shut down, since it may still start one.
    if (mOwnerCheck)
        mOwnerCheck->stop();
    if (mAcceptThread.joinable()) {
        const char wake = 1;
        if (::write(mWakePipe[1], &wake, 1) < 0)
            ZV_LOG_WARNING("Cannot wake the API listener: %s", errnoText().c_str());
        mAcceptThread.join();
    }
    // Closed only after the join, because the accept thread uses these handles until it ends.
    for (auto& listener : mListeners)
        listener.close();
    std::unique_lock<std::mutex> lock(mMutex);
    // The lock keeps the map still during the walk; threads that end meanwhile block in `finished`
    // until the wait below releases it.
    for (auto& entry : mConnections)
        entry.second->shutdown();
    if (!mConnectionsChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [this] { return mLiveThreads == 0; })) {
        ZV_LOG_WARNING("%zu API connections did not end in time", mLiveThreads);
        // The remaining threads still refer to this object: wait for them, since
        // leaving would pull the ground from under them.
        mConnectionsChanged.wait(lock, [this] { return mLiveThreads == 0; });
    }
}

} // namespace zv::tavrin::server
