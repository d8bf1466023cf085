#pragma once

#include "knownlogins.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zv::tavrin::server {

// Slows down password guessing, for the API port and the receiver port alike.
// Every attempt is checked when its turn comes in the server's password check
// pool (PasswordCheckPool); what slows a party down is when the outcome of its
// attempts may be shown: no sooner than
// the delay its recent failures have earned, a right password as late as a wrong
// one would have been in its place.
//
// Failures are remembered per party, so that one party's guessing never delays
// another's right password: per address and user name (both ports share it, so
// that a guesser gains nothing by switching), per address for link logins, and
// apart for the Local server's own user, whose connections the owner rule proves.
// On top, every user name has an account record of the failures made against it
// from addresses that never logged in as that user. While other addresses have
// failed (or are being checked) against it, an attempt waits for a turn: turns
// come one at a time, each the delay those failures have earned after the last,
// so that many addresses together learn no more than one (an address's own
// failures delay it through its own record). An attempt whose turn would come
// later than the longest delay is refused unchecked. An address that logged in
// as that user with the password before (one of the user's last few: KnownLogins)
// is exempt from the account's delay, so that guessing cannot lock the real user
// out. A new address of the real user (a laptop on another network) may still
// find the queue full: the first attempt of a network (AddressPrefix) on the
// account then takes a turn beyond the queue, up to two longest delays away,
// rather than being refused. Turns still come at the account's pace, so its
// outcomes come no faster; a guesser that moves to fresh addresses of its own
// networks finds no network new.
//
// Outcomes of one record are released in the order their checks ended, so that a
// success is never seen before the failures of its party checked ahead of it. One
// connection has one attempt pending at most (its caller's rule), so attempts in
// flight gain nothing beyond the connections an address may hold, and no attempt
// waits behind the others of its party: a right login waits out its own party's
// delay at most. Records are bounded: past the bound the one idle longest goes.
class LoginThrottle final
{
public:
    using Clock = std::chrono::steady_clock;
    // Checks the credentials of one attempt; true when they are right.
    using Check = std::function<bool()>;

    static constexpr std::chrono::milliseconds DefaultMaxDelay {30000};
    static constexpr std::chrono::minutes DefaultWindow {15};
    static constexpr std::size_t DefaultMaxRecords = 10000;

    // The answer to an attempt refused unchecked for its account's queue.
    static constexpr const char* RefusedMessage = "Too many failed logins for this user; try again later";

    struct Settings
    {
        // The longest delay a party can earn; the first one is a thirtieth of it.
        std::chrono::milliseconds maxDelay = DefaultMaxDelay;
        // Failures older than this no longer count.
        std::chrono::milliseconds window = DefaultWindow;
        // Failure records (parties and accounts) kept at most.
        std::size_t maxRecords = DefaultMaxRecords;
        // Addresses kept per user, and users, that logged in with a password.
        std::size_t knownPerUser = KnownLogins::DefaultPerUser;
        std::size_t maxKnownUsers = KnownLogins::DefaultMaxUsers;
        // The time; empty for the steady clock (tests move it themselves).
        std::function<Clock::time_point()> now;
    };

    // Who makes an attempt, and so whose failures may delay it.
    struct Party
    {
        enum class Kind { Password, Link, LocalOwner };
        Kind kind = Kind::Password;
        std::string address;
        std::string userName;

        static Party password(std::string address, std::string userName)
        {
            return {Kind::Password, std::move(address), std::move(userName)};
        }
        static Party link(std::string address) { return {Kind::Link, std::move(address), {}}; }
        static Party localOwner() { return {Kind::LocalOwner, {}, {}}; }
    };

    // Refused: not checked, for the account's queue is longer than the longest delay.
    enum class Verdict { Passed, Failed, Refused };
    struct Outcome
    {
        Verdict verdict = Verdict::Failed;
        // When the outcome may be shown; the caller holds it back until then.
        Clock::time_point answerAt;
    };

    explicit LoginThrottle(std::chrono::milliseconds maxDelay = DefaultMaxDelay);
    explicit LoginThrottle(Settings settings);
    LoginThrottle(const LoginThrottle&) = delete;
    LoginThrottle& operator=(const LoginThrottle&) = delete;

    // Runs `check` for an attempt of `party` (unless refused); its verdict and when it may be shown.
    Outcome attempt(const Party& party, const Check& check);

    std::chrono::milliseconds maxDelay() const { return mSettings.maxDelay; }
    // The longest an outcome may be held back after its check: a turn beyond
    // its account's queue comes at most two longest delays away.
    std::chrono::milliseconds longestHoldBack() const { return 2 * mSettings.maxDelay; }

    // True when `party` logged in with a password from its address before (one of
    // its user's last few), or is the Local server's own user: its check need not
    // wait behind strangers'.
    bool returning(const Party& party) const;

    // The wait before the outcome of an attempt made after `failures` recent failures.
    std::chrono::milliseconds delayAfter(unsigned failures) const;

    // Failure records held now (parties and accounts).
    std::size_t recordCount() const;

    // Sleeps until `until` or until `cancelled` becomes true; true when the time came.
    static bool sleepUntil(Clock::time_point until, const std::atomic<bool>& cancelled);

private:
    struct Record
    {
        unsigned failures = 0;
        Clock::time_point lastFailure;
        Clock::time_point lastAnswer; // the latest outcome released, so that order holds
        Clock::time_point lastTurn; // an account's latest turn given out
        std::size_t checking = 0;
        std::list<std::string>::iterator age; // its place in mRecordAge
    };
    // What one attempt holds between its check's start and end.
    struct Claim
    {
        std::string own;
        std::optional<std::string> account; // when the account's delay applies
        Clock::time_point turn; // the account's turn for the outcome
        bool refused = false; // the turn would come too late: not checked
    };

    Clock::time_point now() const;
    // The record of `key`, made when missing, counted as used last. Called with mMutex held.
    Record& touch(const std::string& key, Clock::time_point now);
    // Drops the oldest idle records until there is room for `room` more. Called with mMutex held.
    void makeRoom(std::size_t room, Clock::time_point now);
    // Drops `key`'s record once it holds nothing to remember. Called with mMutex held.
    void forgetIfIdle(const std::string& key, Clock::time_point now);
    // Starts an attempt of `party`, or refuses it. Called with mMutex held.
    Claim claim(const Party& party, Clock::time_point now);
    // Gives the attempt of `party` (not known as its user's) its turn among the
    // account's, or refuses it. Called with mMutex held.
    void takeAccountTurn(const Party& party, const Record& own, Claim& claimed, Clock::time_point now);
    // Ends the attempt of `claim` with its verdict (none when refused); when it may
    // be shown. Called with mMutex held.
    Clock::time_point settle(const Claim& claim, std::optional<bool> ok, Clock::time_point now);
    // Releases `claim` after a check that threw. Called with mMutex held.
    void abandon(const Claim& claim, Clock::time_point now);
    bool knownLogin(const Party& party) const;
    static bool idle(const Record& record, Clock::time_point now);

    const Settings mSettings;
    const std::chrono::milliseconds mBaseDelay;
    mutable std::mutex mMutex;
    std::map<std::string, Record> mRecords;
    std::list<std::string> mRecordAge; // keys of mRecords, least recently used first
    KnownLogins mKnownLogins;
};

} // namespace zv::tavrin::server
