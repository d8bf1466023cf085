#pragma once

#include "userdatabase.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zv::tavrin::server {

class PathConfinement;

// The logins this server hands out for receiving one transfer, in place of a
// user's password or the local key: a sending server gets only such a credential,
// which opens nothing but the data connections of that transfer and writes
// nothing outside the folder it was issued for.
//
// A credential is a name ("rc-" and 16 random characters) and a secret of 32
// random characters (about 190 bits), kept only as its SHA-256 and compared in
// constant time. The first data connection that logs in with it binds it to its
// (sending server, transfer); later ones (reconnects, resumes) must be of the same
// transfer. It goes when its transfer completes or is aborted, or once nothing
// logged in with it for the idle limit. Nothing of it is written to the state
// folder: a restart ends every credential.
class ReceiveCredentials final
{
public:
    using Clock = std::chrono::steady_clock;

    // A credential unused this long goes (as long as the receiver keeps a
    // stopped transfer's part files, so that a paused transfer can go on).
    static constexpr std::chrono::hours kIdleLimit {24};
    // Live credentials of one user; a further one replaces the least recently used.
    static constexpr std::size_t kMaxPerUser = 256;
    // What the names of credentials start with (no user of the users file may
    // log in through the receiver under such a name).
    static constexpr const char* kNamePrefix = "rc-";

    struct Issued final
    {
        std::string userName;
        std::string password;
    };

    // The data connection's login, as its hello carries it.
    struct Login final
    {
        const std::string& userName;
        const std::string& password;
        const std::string& senderId;
        const std::string& transferId;
    };

    explicit ReceiveCredentials(Clock::duration idleLimit = kIdleLimit);
    ~ReceiveCredentials();
    ReceiveCredentials(const ReceiveCredentials&) = delete;
    ReceiveCredentials& operator=(const ReceiveCredentials&) = delete;

    // A credential of `owner` for one transfer into `folder` (a confinement whose
    // only root is the folder). Without a folder the transfer may write nothing:
    // only transfers with the write flag clear are accepted with it.
    Issued issue(const std::string& owner, std::shared_ptr<const PathConfinement> folder);

    static bool isCredentialName(const std::string& userName);

    // The account a data connection acts as when `login` is a live credential of
    // this transfer: the owner's name, confined to the credential's folder
    // (read-only without one). Nothing when it is not.
    std::optional<UserDatabase::Account> authenticate(const Login& login);

    // The transfer of credential `userName` has ended: the credential goes.
    void finished(const std::string& userName);

    // Live credentials, for tests and the caps.
    std::size_t count() const;

private:
    struct Entry final
    {
        std::string secretHash; // hexadecimal SHA-256 of the secret
        std::string owner;
        std::shared_ptr<const PathConfinement> folder;
        std::string senderId; // set by the first login
        std::string transferId;
        bool bound = false;
        Clock::time_point lastUse;
    };

    // Drops the credentials idle beyond the limit (with mMutex held).
    void dropIdle(Clock::time_point now);
    // Makes room for one more credential of `owner` (with mMutex held).
    void keepWithinCap(const std::string& owner);

    const Clock::duration mIdleLimit;
    mutable std::mutex mMutex;
    std::map<std::string, Entry> mEntries; // by name
};

} // namespace zv::tavrin::server
