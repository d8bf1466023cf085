/*
 * Passes connections from an accepting thread, through waitForRoom() and submit(), to a worker
 * that compares the peer's uid with this process's and calls one of the two callbacks without the
 * mutex held. Each verdict is recorded by address, and submit() picks one of two queues from those
 * records. One condition variable wakes both sides.
 */
#include "localownercheck.h"

#include <unistd.h>

#include <utility>

namespace zv::tavrin::server {

LocalOwnerCheck::LocalOwnerCheck(Admit admit, Refuse refuse)
    : mAdmit(std::move(admit))
    , mRefuse(std::move(refuse))
{
    mThread = std::thread([this] { work(); });
}

LocalOwnerCheck::~LocalOwnerCheck()
{
    stop();
}

bool LocalOwnerCheck::waitForRoom()
{
    std::unique_lock<std::mutex> lock(mMutex);
    // Both queues share the one Capacity; room is only seen here, not reserved, and submit() does
    // not test it again.
    mChanged.wait(lock, [this] { return mStopping || mWaiting.size() + mSuspected.size() < Capacity; });
    return !mStopping;
}

void LocalOwnerCheck::submit(zv::NetSocket socket, const zv::NetAddress& peer)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping)
            return;
        // Sorted as it comes in, so that taking the next costs no search.
        auto& queue = suspect(peer.hostText(), Clock::now()) ? mSuspected : mWaiting;
        queue.push_back(Waiting {std::move(socket), peer});
    }
    mChanged.notify_all();
}

void LocalOwnerCheck::stop()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
        mWaiting.clear();
        mSuspected.clear();
    }
    mChanged.notify_all();
    // A second call finds nothing to join. The callbacks run on this thread, so they must not call
    // stop(): it would join itself.
    if (mThread.joinable())
        mThread.join();
}

void LocalOwnerCheck::work()
{
    for (;;) {
        Waiting next;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mChanged.wait(lock, [this] { return mStopping || !mWaiting.empty() || !mSuspected.empty(); });
            if (mStopping)
                return;
            next = takeNext();
        }
        // The slot is free once the connection is taken, so a waiting accept thread need not sit
        // through the lookup.
        mChanged.notify_all();
        check(std::move(next));
    }
}

void LocalOwnerCheck::check(Waiting waiting)
{
    zv::NetAddress local;
    const auto owner = waiting.socket.localAddress(&local)
        ? mPeerOwner.uid(local.hostText(), local.port(), waiting.peer.hostText(), waiting.peer.port())
        : std::nullopt;
    // An empty owner equals no uid, so a failed lookup is refused.
    const bool own = owner == ::geteuid();
    // A peer gone before its lookup counts too: a flood closes its connections at once.
    remember(waiting.peer.hostText(), !own);
    if (own)
        mAdmit(std::move(waiting.socket), waiting.peer);
    else
        mRefuse(waiting.peer, owner ? Refusal::AnotherUser : Refusal::OwnerUnknown);
}

LocalOwnerCheck::Waiting LocalOwnerCheck::takeNext()
{
    auto& queue = mWaiting.empty() ? mSuspected : mWaiting;
    Waiting next = std::move(queue.front());
    queue.pop_front();
    return next;
}

bool LocalOwnerCheck::suspect(const std::string& address, Clock::time_point now) const
{
    const auto found = mSuspicions.find(address);
    return found != mSuspicions.end() && found->second.refusals >= SuspectAfter && now - found->second.last < SuspectFor;
}

void LocalOwnerCheck::remember(const std::string& address, bool foreign)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!foreign) {
        mSuspicions.erase(address);
        return;
    }
    // A full map is emptied only for a new address; one already in it keeps its count.
    if (mSuspicions.size() >= SuspectRecords && mSuspicions.count(address) == 0)
        mSuspicions.clear();
    Suspicion& suspicion = mSuspicions[address];
    const Clock::time_point now = Clock::now();
    // Measured from the latest refusal: refusals 9 s apart add up to 8 after 63 s, while a 10 s
    // gap starts again at 1.
    if (now - suspicion.last >= SuspectFor)
        suspicion.refusals = 0;
    ++suspicion.refusals;
    suspicion.last = now;
}

} // namespace zv::tavrin::server
