#pragma once

#include <shared_mutex>

namespace zv {

// A reader-writer lock that records how it is held, so that a lock destroyed while
// held is reported.
class ReadWriteLock final {
public:
    enum class State : int { Unlocked = 0, Shared = 1, Exclusive = 2 };

    ReadWriteLock() = default;
    ~ReadWriteLock();
    ReadWriteLock(const ReadWriteLock&) = delete;
    ReadWriteLock& operator=(const ReadWriteLock&) = delete;

    void lockExclusive();
    void unlock();

    State state() const { return mState; }

    // Holds the lock exclusively for its lifetime.
    class ScopedLock final {
    public:
        explicit ScopedLock(ReadWriteLock& lock) : mLock(lock) { mLock.lockExclusive(); }
        ~ScopedLock() { mLock.unlock(); }
        ScopedLock(const ScopedLock&) = delete;
        ScopedLock& operator=(const ScopedLock&) = delete;

    private:
        ReadWriteLock& mLock;
    };

private:
    std::shared_mutex mMutex;
    State mState = State::Unlocked;
};

}  // namespace zv
