#pragma once

#include "jsonnode.h"
#include "receivescope.h"
#include "userdatabase.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zv::tavrin::server {

// The logins this server hands out for receiving one transfer, in place of a
// user's password or the local key: a sending server gets only such a credential,
// which opens nothing but the data connections of that transfer and writes
// nothing but what its scope (ReceiveScope) opens.
//
// A credential is a name ("rc-" and 16 random characters) and a secret of 32
// random characters (about 190 bits), kept only as its SHA-256 and compared in
// constant time. The first data connection that logs in with it binds it to its
// (sending server, transfer), which no other credential may hold; later ones
// (reconnects, resumes) must be of the same transfer. It ends when its transfer
// completes or is aborted, when its owner revokes it, when it is not used within
// the first-use limit, or once nothing logged in with it for the idle limit.
// An ended one is remembered for the idle limit, so that its sender learns that
// it is gone rather than that it was wrong. A standalone server keeps them in
// its state folder (save/load), so that transfers go on across its restart.
class ReceiveCredentials final
{
public:
    using Clock = std::chrono::system_clock;

    // A credential unused this long goes (as long as the receiver keeps a
    // stopped transfer's part files, so that a paused transfer can go on).
    static constexpr std::chrono::hours kIdleLimit {24};
    // A credential nobody logged in with this long after its issue goes.
    static constexpr std::chrono::minutes kFirstUseLimit {10};
    // Live credentials of one user; a further one replaces the least recently used.
    static constexpr std::size_t kMaxPerUser = 256;
    // Ended credentials of one user remembered; beyond it the oldest is forgotten.
    static constexpr std::size_t kMaxEndedPerUser = 256;
    // The bytes of targets one user's live credentials list together; beyond
    // them the least recently used go.
    static constexpr std::uint64_t kMaxTargetBytesPerUser = 64u * 1024u * 1024u;
    // What the names of credentials start with.
    static constexpr const char* kNamePrefix = "rc-";
    // What the sender of a credential that ended is told.
    static constexpr const char* kGoneMessage = "Receive credential expired or revoked: start the transfer again";

    struct Limits final
    {
        Clock::duration idle = kIdleLimit;
        Clock::duration firstUse = kFirstUseLimit;
        // The Local server remembers nothing across its runs: a name it does not
        // know may be one of its last run's, so it is reported gone.
        bool unknownIsGone = false;
    };

    struct Issued final
    {
        std::string userName;
        std::string password;

        Issued() = default;
        ~Issued();
        Issued(Issued&&) noexcept = default;
        Issued(const Issued&) = delete;
        Issued& operator=(const Issued&) = delete;
        Issued& operator=(Issued&&) = delete;
    };

    // The data connection's login, as its hello carries it.
    struct Login final
    {
        const std::string& userName;
        const std::string& password;
        const std::string& senderId;
        const std::string& transferId;
    };

    // What a login comes to.
    struct Admission final
    {
        enum class Verdict { Admitted, Gone, Refused };
        Verdict verdict = Verdict::Refused;
        // Admitted: the owner, confined to the scope's folder (read-only when it
        // writes nothing), and the scope every target must lie in.
        UserDatabase::Account account;
        std::shared_ptr<const ReceiveScope> scope;

        bool admitted() const { return verdict == Verdict::Admitted; }
    };

    ReceiveCredentials();
    explicit ReceiveCredentials(const Limits& limits);
    ~ReceiveCredentials();
    ReceiveCredentials(const ReceiveCredentials&) = delete;
    ReceiveCredentials& operator=(const ReceiveCredentials&) = delete;

    // Set before the receiver starts.
    void setLimits(const Limits& limits);

    // A credential of `owner` for one transfer that writes what `scope` opens.
    Issued issue(const std::string& owner, ReceiveScope scope);

    static bool isCredentialName(const std::string& userName);

    Admission authenticate(const Login& login);

    // The transfer of credential `userName` has ended: the credential goes.
    void finished(const std::string& userName);
    // `owner` ends their credential `userName` at once; false (and nothing
    // changes) when it is not a live credential of theirs.
    bool revoke(const std::string& owner, const std::string& userName);
    // Credentials whose transfers are being received now are in use: their idle
    // time starts when their connections end.
    void inUse(const std::vector<std::string>& names);
    // The names of the credentials that ended since the last call (their
    // transfers' part files go), after dropping those past their limits.
    std::vector<std::string> takeEnded();

    // Live credentials, for tests and the caps.
    std::size_t count() const;

    // The state folder's record of `owner`'s credentials (live and ended), and
    // back; load throws on a damaged tree and then adds nothing.
    JsonNode saveState(const std::string& owner) const;
    void loadState(const JsonNode& state);
    // Every owner that has or had credentials, with a number that moves whenever
    // what saveState(owner) would write changes.
    std::map<std::string, std::uint64_t> versions() const;

private:
    struct Entry final
    {
        std::string secretHash; // hexadecimal SHA-256 of the secret
        std::string owner;
        std::shared_ptr<const ReceiveScope> scope;
        std::string senderId; // set by the first login
        std::string transferId;
        bool bound = false;
        Clock::time_point issuedAt;
        Clock::time_point lastUse; // issuedAt until the first login
        Clock::time_point savedUse; // lastUse as the state folder has it
        Clock::time_point endedAt {}; // epoch while it lives
        bool ended() const { return endedAt != Clock::time_point {}; }
    };

    // Ends the credentials past their limits and forgets ended ones past theirs
    // (with mMutex held).
    void expire(Clock::time_point now);
    void endLocked(std::map<std::string, Entry>::iterator it, Clock::time_point now);
    // Makes room for one more credential of `owner` with `bytes` of targets
    // (with mMutex held).
    void keepWithinCap(const std::string& owner, std::uint64_t bytes, Clock::time_point now);
    // True when another credential holds (sender, transfer) (with mMutex held).
    bool heldByAnother(const std::string& name, const Login& login) const;
    void changed(const std::string& owner) { ++mVersions[owner]; }

    Limits mLimits;
    mutable std::mutex mMutex;
    std::map<std::string, Entry> mEntries; // by name, live and ended
    std::vector<std::string> mEndedSinceTaken;
    std::map<std::string, std::uint64_t> mVersions; // by owner
};

} // namespace zv::tavrin::server
