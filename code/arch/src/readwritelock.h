#pragma once

#include <atomic>
#include <shared_mutex>

namespace zv {

// A reader-writer lock that records how it is held, so that a lock destroyed while
// held is reported. The record is atomic: the owner of an object that holds the lock
// reads it for that report while another thread may be taking or releasing the lock.
class ReadWriteLock final {
public:
    enum class State : int { Unlocked = 0, Shared = 1, Exclusive = 2 };

    ReadWriteLock() = default;
    ~ReadWriteLock();
    ReadWriteLock(const ReadWriteLock&) = delete;
    ReadWriteLock& operator=(const ReadWriteLock&) = delete;

    void lockExclusive();
    void unlock();

    State state() const { return mState.load(); }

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
    std::atomic<State> mState {State::Unlocked};
};

}  // namespace zv
