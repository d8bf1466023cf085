#include "readwritelock.h"

#include "debug.h"

namespace zv {

ReadWriteLock::~ReadWriteLock()
{
    ZV_ASSERT(State::Unlocked == mState);
    // Destroying a held mutex is undefined; let go of it first.
    if (mState.load() != State::Unlocked)
        unlock();
}

void ReadWriteLock::lockExclusive()
{
    mMutex.lock();
    mState = State::Exclusive;
}

void ReadWriteLock::unlock()
{
    const State state = mState.exchange(State::Unlocked);
    if (state == State::Shared)
        mMutex.unlock_shared();
    else
        mMutex.unlock();
}

}  // namespace zv
