#include "loginthrottle.h"

#include "addressprefix.h"

#include <algorithm>
#include <thread>

namespace zv::tavrin::server {

namespace {

// Failures before the delay starts to grow (a user mistyping a few times).
constexpr unsigned FreeFailures = 3;
// The first delay is this part of the longest.
constexpr unsigned MaxToBase = 30;
// Past this many failures a record's count stops growing (its delay did long before).
constexpr unsigned MaxCounted = 64;
// How often a sleeping attempt looks whether it was cancelled.
constexpr std::chrono::milliseconds SleepCancelPoll {50};

// Record keys: a kind, then its names; no address holds a NUL.
std::string ownKey(const LoginThrottle::Party& party)
{
    using Kind = LoginThrottle::Party::Kind;
    switch (party.kind) {
    case Kind::LocalOwner: return std::string("owner");
    case Kind::Link: return std::string("link") + '\0' + party.address;
    case Kind::Password: break;
    }
    return std::string("password") + '\0' + party.address + '\0' + party.userName;
}

std::string accountKey(const std::string& userName)
{
    return std::string("account") + '\0' + userName;
}

// The attempts on a user's account from one network (AddressPrefix) of addresses
// that never logged in as that user.
std::string networkKey(const LoginThrottle::Party& party)
{
    return std::string("network") + '\0' + AddressPrefix::of(party.address) + '\0' + party.userName;
}

} // namespace

LoginThrottle::LoginThrottle(std::chrono::milliseconds maxDelay)
    : LoginThrottle(Settings {
          maxDelay, DefaultWindow, DefaultMaxRecords, KnownLogins::DefaultPerUser, KnownLogins::DefaultMaxUsers, {}})
{
}

LoginThrottle::LoginThrottle(Settings settings)
    : mSettings(std::move(settings))
    , mBaseDelay(mSettings.maxDelay / MaxToBase)
    , mKnownLogins(mSettings.knownPerUser, mSettings.maxKnownUsers)
{
}

std::chrono::milliseconds LoginThrottle::delayAfter(unsigned failures) const
{
    if (failures == 0)
        return std::chrono::milliseconds(0);
    if (failures <= FreeFailures)
        return mBaseDelay;
    const unsigned doublings = std::min(failures - FreeFailures, 5u);
    return std::min<std::chrono::milliseconds>(mBaseDelay * (1u << doublings), mSettings.maxDelay);
}

std::size_t LoginThrottle::recordCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecords.size();
}

bool LoginThrottle::sleepUntil(Clock::time_point until, const std::atomic<bool>& cancelled)
{
    while (!cancelled.load()) {
        const auto now = Clock::now();
        if (now >= until)
            return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, SleepCancelPoll));
    }
    return false;
}

LoginThrottle::Clock::time_point LoginThrottle::now() const
{
    return mSettings.now ? mSettings.now() : Clock::now();
}

LoginThrottle::Outcome LoginThrottle::attempt(const Party& party, const Check& check)
{
    Claim claimed;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const Clock::time_point time = now();
        claimed = claim(party, time);
        if (claimed.refused)
            return {Verdict::Refused, settle(claimed, std::nullopt, time)};
    }
    bool ok = false;
    try {
        ok = check();
    } catch (...) {
        std::lock_guard<std::mutex> lock(mMutex);
        abandon(claimed, now());
        throw;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    const Outcome outcome {ok ? Verdict::Passed : Verdict::Failed, settle(claimed, ok, now())};
    if (ok && party.kind == Party::Kind::Password)
        mKnownLogins.remember(party.userName, party.address);
    return outcome;
}

bool LoginThrottle::returning(const Party& party) const
{
    if (party.kind == Party::Kind::LocalOwner)
        return true;
    std::lock_guard<std::mutex> lock(mMutex);
    return party.kind == Party::Kind::Password && knownLogin(party);
}

LoginThrottle::Claim LoginThrottle::claim(const Party& party, Clock::time_point now)
{
    // Room for the party's record, its account's and its network's, made before
    // any is touched so that none is the one dropped.
    makeRoom(3, now);
    Claim claimed;
    claimed.own = ownKey(party);
    claimed.turn = now;
    // The record stays while an attempt is checked: only idle records go.
    Record& own = touch(claimed.own, now);
    if (party.kind == Party::Kind::Password && !knownLogin(party))
        takeAccountTurn(party, own, claimed, now);
    if (!claimed.refused)
        ++own.checking;
    return claimed;
}

void LoginThrottle::takeAccountTurn(const Party& party, const Record& own, Claim& claimed, Clock::time_point now)
{
    const std::string key = accountKey(party.userName);
    Record& account = touch(key, now);
    // Its network's attempts on the account, refused ones too: a guesser that moves
    // to fresh addresses of its own networks finds none of them new.
    Record& network = touch(networkKey(party), now);
    const bool newNetwork = network.failures == 0;
    network.failures = std::min(network.failures + 1, MaxCounted);
    network.lastFailure = now;
    // What this address did itself delays it through its own record; the
    // account adds what the others did, attempts still being checked counted
    // as failures so that many at once learn no more.
    const auto beyond = [](std::size_t all, std::size_t own) { return all > own ? all - own : 0; };
    const std::size_t elsewhere = beyond(account.failures, own.failures) + beyond(account.checking, own.checking);
    if (elsewhere > 0) {
        const auto wait = delayAfter(static_cast<unsigned>(std::min<std::size_t>(elsewhere, MaxCounted)));
        claimed.turn = std::max(now, account.lastTurn) + wait;
    }
    // Beyond the queue, the first attempt of a new network (the real user on
    // another network, most likely) may still take a turn, as far again away: at
    // the account's pace like any other, so the account's outcomes come no faster.
    const auto furthest = newNetwork ? longestHoldBack() : mSettings.maxDelay;
    if (claimed.turn > now + furthest) {
        // Answered when the queue's last turn comes, not at once: a guesser
        // gains nothing by asking again and again, and a new try by then
        // finds a turn.
        claimed.refused = true;
        claimed.turn = account.lastTurn;
        return;
    }
    account.lastTurn = std::max(account.lastTurn, claimed.turn);
    ++account.checking;
    claimed.account = key;
}

LoginThrottle::Clock::time_point LoginThrottle::settle(const Claim& claim, std::optional<bool> ok,
                                                       Clock::time_point now)
{
    Record& own = touch(claim.own, now);
    own.checking -= ok ? 1 : 0;
    // The delay is the one earned before this attempt, whatever its verdict, so
    // that its timing tells nothing of the password.
    own.lastAnswer = std::max({now + delayAfter(own.failures), own.lastAnswer, claim.turn});
    const Clock::time_point answerAt = own.lastAnswer;
    // A right password clears no failures: another party may share the record's
    // address (behind one NAT), and a user's login must not reset a guesser's delay.
    if (ok == false) {
        own.failures = std::min(own.failures + 1, MaxCounted);
        own.lastFailure = now;
    }
    forgetIfIdle(claim.own, now);
    if (claim.account) {
        Record& account = touch(*claim.account, now);
        --account.checking;
        if (ok == false) {
            account.failures = std::min(account.failures + 1, MaxCounted);
            account.lastFailure = now;
        }
        forgetIfIdle(*claim.account, now);
    }
    return answerAt;
}

void LoginThrottle::abandon(const Claim& claim, Clock::time_point now)
{
    --touch(claim.own, now).checking;
    forgetIfIdle(claim.own, now);
    if (claim.account) {
        --touch(*claim.account, now).checking;
        forgetIfIdle(*claim.account, now);
    }
}

LoginThrottle::Record& LoginThrottle::touch(const std::string& key, Clock::time_point now)
{
    auto [found, added] = mRecords.try_emplace(key);
    Record& record = found->second;
    if (added) {
        record.age = mRecordAge.insert(mRecordAge.end(), key);
    } else {
        mRecordAge.splice(mRecordAge.end(), mRecordAge, record.age);
    }
    if (record.failures > 0 && now - record.lastFailure > mSettings.window)
        record.failures = 0;
    return record;
}

bool LoginThrottle::idle(const Record& record, Clock::time_point now)
{
    return record.checking == 0 && record.lastAnswer <= now && record.lastTurn <= now;
}

void LoginThrottle::forgetIfIdle(const std::string& key, Clock::time_point now)
{
    const auto found = mRecords.find(key);
    if (found != mRecords.end() && found->second.failures == 0 && idle(found->second, now)) {
        mRecordAge.erase(found->second.age);
        mRecords.erase(found);
    }
}

void LoginThrottle::makeRoom(std::size_t room, Clock::time_point now)
{
    // Records in use are few (one per attempt in flight, which the connection caps
    // bound), so the walk past them to the oldest idle one is short.
    for (auto key = mRecordAge.begin(); key != mRecordAge.end() && mRecords.size() + room > mSettings.maxRecords;) {
        const auto found = mRecords.find(*key);
        if (!idle(found->second, now)) {
            ++key;
            continue;
        }
        key = mRecordAge.erase(key);
        mRecords.erase(found);
    }
}

bool LoginThrottle::knownLogin(const Party& party) const
{
    return mKnownLogins.knows(party.userName, party.address);
}

} // namespace zv::tavrin::server
