#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zv::tavrin::server {

// Runs password checks (slow salted hashes) on a few threads shared by the
// whole server, so that guesses cannot take the machine from transfers and
// other work. Waiting checks cost no thread. The queue takes turns between
// parties: first between address prefixes (AddressPrefix), then between the addresses inside one
// prefix, so that a check waits behind at most about one check of each other
// party however many each has queued. Checks of returning parties (an address
// and user that logged in before) queue apart: some workers serve only them, so
// a crowd of strangers' checks never keeps a returning user waiting; the other
// workers serve both queues in turn. Thread-safe.
class PasswordCheckPool final
{
public:
    using Task = std::function<void()>;
    enum class Lane { Stranger, Returning };

    // About half the cores, at least one: the rest stays for transfers.
    static std::size_t defaultWorkers();
    // About a quarter of the cores, at least one, on top of the others: they
    // hash only for users that logged in before, so guesses never use them.
    static std::size_t defaultReturningWorkers();

    // `workers` serve both queues, `returningWorkers` more only returning parties.
    explicit PasswordCheckPool(std::size_t workers = defaultWorkers(),
                               std::size_t returningWorkers = defaultReturningWorkers());
    // Drops the tasks still queued (destroying them) and waits for the running ones.
    ~PasswordCheckPool();
    PasswordCheckPool(const PasswordCheckPool&) = delete;
    PasswordCheckPool& operator=(const PasswordCheckPool&) = delete;

    // Queues `task`, a check for a peer at `address` (text IPv4 or IPv6).
    void submit(const std::string& address, Lane lane, Task task);

    // Runs `task` in its turn, as submit does, and waits until it has run, for a
    // caller that has a thread of its own to wait on; what `task` throws is thrown
    // here. False when it did not run: `cancelled` became true while it was still
    // queued (it is then dropped), or the pool ended first. A task that runs is
    // waited for, cancelled or not. Called on one of the pool's own threads, it
    // runs `task` at once, since waiting there for a turn could wait for itself.
    bool runAndWait(const std::string& address, Lane lane, const Task& task, const std::atomic<bool>& cancelled);

    std::size_t workers() const { return mWorkers.size(); }

private:
    // The queued checks of one lane: turns between prefixes, then between the
    // addresses of a prefix.
    class Queue final
    {
    public:
        void push(const std::string& address, Task task);
        // The next task in turn; the queue must not be empty.
        Task take();
        bool empty() const { return mTurns.empty(); }

    private:
        // The queued checks of the addresses of one prefix, in turns.
        struct Party
        {
            std::map<std::string, std::deque<Task>> byAddress;
            std::deque<std::string> turns; // addresses with queued checks, next first
        };

        std::map<std::string, Party> mParties;
        std::deque<std::string> mTurns; // prefixes with queued checks, next first
    };

    void work(bool returningOnly);
    bool hasWork(bool returningOnly) const;
    // The next task for a worker. Called with mMutex held, hasWork() true.
    Task takeNext(bool returningOnly);

    std::mutex mMutex;
    std::condition_variable mQueued;
    Queue mStrangers;
    Queue mReturning;
    bool mStrangersNext = true; // whose turn it is on the workers that serve both
    bool mStopping = false;
    std::vector<std::thread> mWorkers;
};

} // namespace zv::tavrin::server
