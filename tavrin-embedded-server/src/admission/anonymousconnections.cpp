#include "anonymousconnections.h"

#include "addressprefix.h"

#include <algorithm>
#include <vector>

namespace zv::tavrin::server {

AnonymousConnections::AnonymousConnections(std::chrono::milliseconds deadline, std::size_t cap, Now now)
    : mDeadline(deadline)
    , mCap(cap)
    , mNow(std::move(now))
    , mRandom(std::random_device {}())
    , mThread([this] { run(); })
{
}

AnonymousConnections::~AnonymousConnections()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mChanged.notify_all();
    mThread.join();
}

AnonymousConnections::Ticket AnonymousConnections::watch(const std::string& address, Interrupt interrupt)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const Clock::time_point now = mNow();
    const std::string prefix = AddressPrefix::of(address);
    const bool known = mKnown.knowsAddress(address);
    Budget& ofAddress = refill(mAddressBudgets, address, AddressPace, now);
    Budget& ofPrefix = refill(mPrefixBudgets, prefix, PrefixPace, now);
    // A prefix beyond its pace is not refused (a user may share it with a flood),
    // but it is the one that gives way first.
    const bool paced = known || ofAddress.tokens >= 1;
    if (!paced && mEntries.size() >= mCap / 2) {
        mLog.warning("Refusing a connection from " + address + ": it opens connections too fast");
        interrupt();
        return 0;
    }
    // Spent also beyond the pace, so that the fastest party shows as such.
    ofAddress.tokens = std::max(ofAddress.tokens - 1, -AddressPace.burst);
    ofPrefix.tokens = std::max(ofPrefix.tokens - 1, -PrefixPace.burst);
    const std::size_t room = known || mCap <= Reserved ? mCap : mCap - Reserved;
    if (mEntries.size() >= room) {
        const auto victim = evictionCandidate(now, prefix, known);
        if (victim == mEntries.end()) {
            mLog.warning("Refusing a connection from " + address + ": too many connections that have not logged in");
            interrupt();
            return 0;
        }
        mLog.warning("Closing a connection from " + victim->second.address + " that has not logged in, to make room");
        end(victim);
    }
    const Ticket ticket = mNextTicket++;
    mEntries.emplace(ticket, Entry {address, prefix, now, Clock::now() + mDeadline, {}, std::move(interrupt)});
    ++mPerAddress[address];
    dropFullBudgets(now);
    if (mEntries.size() == 1)
        mChanged.notify_all();
    return ticket;
}

void AnonymousConnections::extend(Ticket ticket, Clock::time_point until)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mEntries.find(ticket);
    if (found == mEntries.end())
        return;
    found->second.deadline = std::max(found->second.deadline, until);
    found->second.heldOpenUntil = std::max(found->second.heldOpenUntil, until);
}

void AnonymousConnections::forget(Ticket ticket)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mEntries.find(ticket);
    if (found == mEntries.end())
        return;
    if (--mPerAddress[found->second.address] == 0)
        mPerAddress.erase(found->second.address);
    mEntries.erase(found);
}

void AnonymousConnections::loggedIn(const std::string& address, const std::string& userName)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mKnown.remember(userName, address);
}

bool AnonymousConnections::spared(const Entry& entry, Clock::time_point clock, bool spareKnown) const
{
    return entry.heldOpenUntil > clock || (spareKnown && mKnown.knowsAddress(entry.address));
}

void AnonymousConnections::run()
{
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mStopping) {
        if (mEntries.empty()) {
            mChanged.wait(lock);
            continue;
        }
        const auto first = nextToExpire();
        // A copy: the entry may go while this waits.
        const Clock::time_point deadline = first->second.deadline;
        if (Clock::now() < deadline) {
            mChanged.wait_until(lock, deadline);
            continue;
        }
        mLog.warning("Closing connection from " + first->second.address + ": no login in time");
        end(first);
    }
}

AnonymousConnections::Entries::iterator AnonymousConnections::end(Entries::iterator entry)
{
    // Under the lock, so that the connection cannot be gone (its forget() waits).
    entry->second.interrupt();
    if (--mPerAddress[entry->second.address] == 0)
        mPerAddress.erase(entry->second.address);
    return mEntries.erase(entry);
}

AnonymousConnections::Entries::iterator AnonymousConnections::nextToExpire()
{
    return std::min_element(mEntries.begin(), mEntries.end(),
                            [](const auto& a, const auto& b) { return a.second.deadline < b.second.deadline; });
}

AnonymousConnections::Entries::iterator
AnonymousConnections::evictionCandidate(Clock::time_point now, const std::string& prefix, bool newcomerKnown)
{
    // A newcomer that may not take the reserved slots makes room among the others
    // while those who may hold no more than the reserved slots.
    const auto holdsReserved = [this](const Entries::value_type& entry) {
        return mKnown.knowsAddress(entry.second.address);
    };
    const bool spareKnown = !newcomerKnown &&
        static_cast<std::size_t>(std::count_if(mEntries.begin(), mEntries.end(), holdsReserved)) <= Reserved;
    const auto past = oldestPastGrace(now, spareKnown);
    return past != mEntries.end() ? past : youngestOfFastest(now, prefix, spareKnown);
}

AnonymousConnections::Entries::iterator AnonymousConnections::oldestPastGrace(Clock::time_point now, bool spareKnown)
{
    // The oldest entry of each address past its grace, in ticket order: the first
    // seen is the oldest.
    std::map<std::string, Entries::iterator> oldest;
    const Clock::time_point clock = Clock::now();
    for (auto it = mEntries.begin(); it != mEntries.end(); ++it)
        if (now - it->second.accepted >= EvictionGrace && !spared(it->second, clock, spareKnown))
            oldest.emplace(it->second.address, it);
    std::vector<Entries::iterator> tied;
    std::size_t most = 0;
    for (const auto& [address, entry] : oldest) {
        const std::size_t count = mPerAddress[address];
        if (count > most)
            tied.clear();
        if (count >= most) {
            most = count;
            tied.push_back(entry);
        }
    }
    return tied.empty() ? mEntries.end()
                        : tied[std::uniform_int_distribution<std::size_t>(0, tied.size() - 1)(mRandom)];
}

AnonymousConnections::Entries::iterator
AnonymousConnections::youngestOfFastest(Clock::time_point now, const std::string& prefix, bool spareKnown)
{
    // Fastest: the least left of its budget. The newcomer's prefix takes part, so
    // that a party opening fastest loses its own newcomer rather than another's slot.
    double least = refill(mPrefixBudgets, prefix, PrefixPace, now).tokens;
    Entries::iterator youngest = mEntries.end();
    const Clock::time_point clock = Clock::now();
    // From the youngest: the first entry of a prefix is its youngest.
    for (auto it = mEntries.rbegin(); it != mEntries.rend(); ++it) {
        if (spared(it->second, clock, spareKnown))
            continue;
        const double tokens = refill(mPrefixBudgets, it->second.prefix, PrefixPace, now).tokens;
        if (tokens < least) {
            least = tokens;
            youngest = std::prev(it.base());
        }
    }
    return youngest;
}

AnonymousConnections::Budget& AnonymousConnections::refill(Budgets& budgets, const std::string& key, const Pace& pace,
                                                           Clock::time_point now)
{
    const auto [found, added] = budgets.try_emplace(key, Budget {pace.burst, now});
    Budget& budget = found->second;
    if (!added && now > budget.at) {
        const double seconds = std::chrono::duration<double>(now - budget.at).count();
        budget.tokens = std::min(pace.burst, budget.tokens + seconds * pace.perSecond);
        budget.at = now;
    }
    return budget;
}

void AnonymousConnections::dropFullBudgets(Clock::time_point now)
{
    // Bounded by the connections of the last moments: a full budget is a new one.
    const std::size_t many = 4 * mCap;
    const auto drop = [now, many](Budgets& budgets, const Pace& pace) {
        if (budgets.size() <= many)
            return;
        for (auto it = budgets.begin(); it != budgets.end();) {
            const double seconds = std::chrono::duration<double>(now - it->second.at).count();
            it = it->second.tokens + seconds * pace.perSecond >= pace.burst ? budgets.erase(it) : std::next(it);
        }
    };
    drop(mAddressBudgets, AddressPace);
    drop(mPrefixBudgets, PrefixPace);
}

} // namespace zv::tavrin::server
