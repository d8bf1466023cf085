// The login throttle on a clock the test moves: how long each party's outcome
// waits after whose failures, how long failures count, what the records hold at
// most, and the order in which outcomes show.

#include "admission/loginthrottle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using zv::tavrin::server::LoginThrottle;
using Party = LoginThrottle::Party;
using Verdict = LoginThrottle::Verdict;
using namespace std::chrono_literals;

namespace {

class LoginThrottleTest : public ::testing::Test
{
protected:
    LoginThrottle::Settings settings()
    {
        LoginThrottle::Settings settings;
        settings.now = [this] { return mNow; };
        return settings;
    }

    // The wait before `party`'s outcome of one attempt with `password`.
    static std::chrono::milliseconds wait(LoginThrottle& throttle, const Party& party, bool right,
                                          LoginThrottle::Clock::time_point now, Verdict* verdict = nullptr)
    {
        const auto outcome = throttle.attempt(party, [right] { return right; });
        if (verdict)
            *verdict = outcome.verdict;
        return std::chrono::duration_cast<std::chrono::milliseconds>(outcome.answerAt - now);
    }

    void fail(LoginThrottle& throttle, const Party& party, int times)
    {
        for (int i = 0; i < times; ++i)
            throttle.attempt(party, [] { return false; });
    }

    LoginThrottle::Clock::time_point mNow = LoginThrottle::Clock::time_point() + 24h;
};

// The delay grows from a thirtieth of the longest after the free failures,
// doubling to the longest.
TEST_F(LoginThrottleTest, DelaysGrowFromAThirtiethAndDoubleToTheLongest)
{
    const LoginThrottle throttle(30s);
    const struct
    {
        unsigned failures;
        std::chrono::milliseconds delay;
    } table[] = {{0, 0ms},    {1, 1000ms}, {2, 1000ms},  {3, 1000ms},  {4, 2000ms},
                 {5, 4000ms}, {6, 8000ms}, {7, 16000ms}, {8, 30000ms}, {64, 30000ms}};
    for (const auto& row : table)
        EXPECT_EQ(throttle.delayAfter(row.failures).count(), row.delay.count()) << row.failures << " failures";
}

// Failures count for fifteen minutes after the latest: a pause shorter than
// that still delays the next attempt, a longer one does not.
TEST_F(LoginThrottleTest, FailuresCountForTheWindowAfterTheLatest)
{
    const struct
    {
        std::chrono::milliseconds pause;
        std::chrono::milliseconds delay;
    } table[] = {{1min, 2000ms}, {14min + 59s, 2000ms}, {15min + 1s, 0ms}};
    for (const auto& row : table) {
        LoginThrottle throttle(settings());
        const Party party = Party::password("127.0.0.2", "bob");
        fail(throttle, party, 4);
        mNow += row.pause;
        EXPECT_EQ(wait(throttle, party, true, mNow).count(), row.delay.count())
            << "after a pause of " << row.pause.count() << " ms";
    }
}

// Nine failures of one party delay that party, and the others only where the
// account's delay reaches them: never the Local owner, another user name, or
// link logins for another party's password failures.
TEST_F(LoginThrottleTest, FailuresDelayOnlyTheirOwnParty)
{
    const Party guesser = Party::password("127.0.0.1", "bob");
    const struct
    {
        const char* what;
        Party failing;
        Party trying;
        bool delayed;
    } table[] = {
        {"the same address and user", guesser, guesser, true},
        {"the Local owner", guesser, Party::localOwner(), false},
        {"another user of the address", guesser, Party::password("127.0.0.1", "alice"), false},
        {"link logins of the address", guesser, Party::link("127.0.0.1"), false},
        {"the account from a new address", guesser, Party::password("127.0.0.3", "bob"), true},
        {"links from the address", Party::link("127.0.0.1"), Party::link("127.0.0.1"), true},
        {"links from another address", Party::link("127.0.0.1"), Party::link("127.0.0.2"), false},
        {"passwords after link failures", Party::link("127.0.0.1"), guesser, false},
        {"the Local owner's own failures", Party::localOwner(), Party::localOwner(), true},
        {"passwords after the owner's failures", Party::localOwner(), guesser, false},
    };
    for (const auto& row : table) {
        LoginThrottle throttle(settings());
        fail(throttle, row.failing, 9);
        mNow += 31s; // past every delay the failures were given
        const auto delay = wait(throttle, row.trying, true, mNow);
        EXPECT_EQ(delay > 0ms, row.delayed) << row.what << ": " << delay.count() << " ms";
    }
}

// Failures against one account from ever new addresses: the account's outcomes
// come one at a time, each its delay after the last, and attempts whose turn
// would come later than the longest delay are refused unchecked. An address
// that logged in as the user before waits for its own failures only. The first
// attempt of a network new to the account takes a turn beyond the queue, up to
// two longest delays away and still at the account's pace; no other address of
// that network does.
TEST_F(LoginThrottleTest, AnAccountsOutcomesComeOneAtATimeExceptForKnownAddresses)
{
    LoginThrottle throttle(settings());
    ASSERT_EQ(wait(throttle, Party::password("127.0.0.1", "bob"), true, mNow), 0ms);
    std::vector<std::chrono::milliseconds> waits;
    int checked = 0;
    for (int i = 0; i < 12; ++i) {
        const auto outcome = throttle.attempt(Party::password("127.1.0." + std::to_string(i), "bob"), [&] {
            ++checked;
            return false;
        });
        if (outcome.verdict == Verdict::Refused)
            break;
        waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(outcome.answerAt - mNow));
    }
    // Turns at 0, 1, 2, 3, 5, 9, 17 s; the next (at 33 s) would be too late.
    const std::vector<std::chrono::milliseconds> expected {0ms, 1000ms, 2000ms, 3000ms, 5000ms, 9000ms, 17000ms};
    EXPECT_EQ(waits, expected);
    EXPECT_EQ(checked, 7) << "a refused attempt is not checked";
    EXPECT_EQ(wait(throttle, Party::password("127.0.0.1", "bob"), true, mNow), 0ms) << "a known address";

    // The real user on a new network: a turn 16 s (the account's delay) after the
    // queue's last; another address of that network is refused when it comes.
    Verdict verdict = Verdict::Refused;
    EXPECT_EQ(wait(throttle, Party::password("127.0.5.9", "bob"), true, mNow, &verdict).count(), 33000);
    EXPECT_EQ(verdict, Verdict::Passed);
    EXPECT_EQ(wait(throttle, Party::password("127.0.5.10", "bob"), true, mNow, &verdict).count(), 33000)
        << "refused when the last turn comes";
    EXPECT_EQ(verdict, Verdict::Refused);
    // A guesser on fresh networks gets the turns that fit within 60 s, no more.
    std::vector<std::chrono::milliseconds> beyond;
    for (int network = 0; network < 8; ++network) {
        const auto turn =
            wait(throttle, Party::password("127.2." + std::to_string(network) + ".1", "bob"), false, mNow, &verdict);
        if (verdict != Verdict::Refused)
            beyond.push_back(turn);
    }
    EXPECT_EQ(beyond, (std::vector<std::chrono::milliseconds> {49000ms})) << "16 s after the last, then too late";
    mNow += 60s;
    const auto delay = wait(throttle, Party::password("127.0.5.10", "bob"), true, mNow, &verdict);
    EXPECT_EQ(verdict, Verdict::Passed);
    EXPECT_EQ(delay.count(), 30000) << "the queue has passed: the delay of the account's eight failures";
}

// One address guessing alone waits for its own failures only: its right
// password after 31 failures is checked and shows after the longest delay,
// while a new address of the account then waits its turn.
TEST_F(LoginThrottleTest, AnAddressGuessingAloneWaitsForItsOwnFailuresOnly)
{
    LoginThrottle throttle(settings());
    const Party guesser = Party::password("127.1.0.1", "bob");
    fail(throttle, guesser, 31);
    mNow += 1s;
    Verdict verdict = Verdict::Failed;
    EXPECT_EQ(wait(throttle, guesser, true, mNow, &verdict).count(), 30000);
    EXPECT_EQ(verdict, Verdict::Passed);
    EXPECT_EQ(wait(throttle, Party::password("127.1.0.2", "bob"), true, mNow).count(), 30000);
}

// Attempts being checked count against the account: a second one that starts
// while the first is checked waits for a turn after it, as if it had failed.
TEST_F(LoginThrottleTest, AttemptsInFlightCountAgainstTheAccount)
{
    LoginThrottle throttle(settings());
    std::chrono::milliseconds inner {-1};
    throttle.attempt(Party::password("127.1.0.1", "bob"), [&] {
        inner = wait(throttle, Party::password("127.1.0.2", "bob"), false, mNow);
        return false;
    });
    EXPECT_EQ(inner.count(), 1000);
}

// Records stay within their bound, the one idle longest going first; a party
// whose record is in use keeps it. Known logins are bounded alike.
TEST_F(LoginThrottleTest, RecordsAreBoundedOldestIdleFirst)
{
    LoginThrottle::Settings bounded = settings();
    bounded.maxRecords = 6;
    bounded.knownPerUser = 2;
    LoginThrottle throttle(bounded);
    const auto party = [](int i) {
        return Party::password("127.2.0." + std::to_string(i), "user" + std::to_string(i));
    };
    // Each party's failures make a record of its own, one of its account and one
    // of its network; the bound holds also while an attempt is being checked.
    for (int i = 0; i < 4; ++i) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            throttle.attempt(party(i), [&] {
                EXPECT_LE(throttle.recordCount(), 6u) << "party " << i << " attempt " << attempt;
                return false;
            });
        }
        mNow += 1min;
        EXPECT_LE(throttle.recordCount(), 6u);
    }
    EXPECT_EQ(wait(throttle, party(0), true, mNow).count(), 0) << "the oldest idle party was forgotten";
    EXPECT_EQ(wait(throttle, party(3), true, mNow).count(), 4000) << "the latest is remembered";

    for (int i = 0; i < 3; ++i)
        wait(throttle, Party::password("127.3.0." + std::to_string(i), "carol"), true, mNow);
    fail(throttle, Party::password("127.3.0.9", "carol"), 9);
    mNow += 31s;
    EXPECT_GT(wait(throttle, Party::password("127.3.0.0", "carol"), true, mNow).count(), 0) << "dropped first";
    EXPECT_EQ(wait(throttle, Party::password("127.3.0.2", "carol"), true, mNow).count(), 0) << "still known";
}

// Outcomes of one party show in the order their checks ended: a failure checked
// while a success was being checked shows no later than it, also at the same
// instant; a failure whose check ends after the success's shows after it. So
// also where the account's turns apply, which give the later attempt the later turn.
TEST_F(LoginThrottleTest, OutcomesOfAPartyShowInTheOrderTheirChecksEnded)
{
    const Party party = Party::password("127.0.0.1", "bob");
    for (const bool known : {true, false}) {
        for (int failuresBefore : {0, 3, 8}) {
            SCOPED_TRACE(std::string(known ? "known address, " : "account's turns, ") + std::to_string(failuresBefore) +
                         " failures before");
            LoginThrottle throttle(settings());
            if (known)
                throttle.attempt(party, [] { return true; }); // only its own failures count
            else
                fail(throttle, Party::password("127.9.0.1", "bob"), 2); // another's failures: turns
            fail(throttle, party, failuresBefore);
            mNow += 31s; // past the turns and delays those failures were given
            LoginThrottle::Outcome failure;
            const auto success = throttle.attempt(party, [&] {
                failure = throttle.attempt(party, [] { return false; });
                return true;
            });
            EXPECT_LE(failure.answerAt, success.answerAt);
            LoginThrottle::Outcome late;
            const auto failed = throttle.attempt(party, [&] {
                late = throttle.attempt(party, [] { return true; });
                return false;
            });
            EXPECT_LE(late.answerAt, failed.answerAt);
        }
    }
}

} // namespace
