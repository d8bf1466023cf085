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
// party however many each has queued. Thread-safe.
class PasswordCheckPool final
{
public:
    using Task = std::function<void()>;

    // About half the cores, at least one: the rest stays for transfers.
    static std::size_t defaultWorkers();

    explicit PasswordCheckPool(std::size_t workers = defaultWorkers());
    // Drops the tasks still queued (destroying them) and waits for the running ones.
    ~PasswordCheckPool();
    PasswordCheckPool(const PasswordCheckPool&) = delete;
    PasswordCheckPool& operator=(const PasswordCheckPool&) = delete;

    // Queues `task`, a check for a peer at `address` (text IPv4 or IPv6).
    void submit(const std::string& address, Task task);

    // Runs `task` in its turn, as submit does, and waits until it has run, for a
    // caller that has a thread of its own to wait on; what `task` throws is thrown
    // here. False when it did not run: `cancelled` became true while it was still
    // queued (it is then dropped), or the pool ended first. A task that runs is
    // waited for, cancelled or not. Called on one of the pool's own threads, it
    // runs `task` at once, since waiting there for a turn could wait for itself.
    bool runAndWait(const std::string& address, const Task& task, const std::atomic<bool>& cancelled);

    std::size_t workers() const { return mWorkers.size(); }

private:
    // The queued checks of the addresses of one prefix, in turns.
    struct Party
    {
        std::map<std::string, std::deque<Task>> byAddress;
        std::deque<std::string> turns; // addresses with queued checks, next first
    };

    void work();
    // The next task in turn. Called with mMutex held, mTurns not empty.
    Task takeNext();

    std::mutex mMutex;
    std::condition_variable mQueued;
    std::map<std::string, Party> mParties;
    std::deque<std::string> mTurns; // prefixes with queued checks, next first
    bool mStopping = false;
    std::vector<std::thread> mWorkers;
};

} // namespace zv::tavrin::server
