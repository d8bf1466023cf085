#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::tavrin::server {

class PathConfinement;

// The users a server knows. Standalone: read once from the users file (JSON,
// salted slow password hashes, never readable by others). Local mode: the one
// local OS user, whose password is the per-run local key.
class UserDatabase final
{
public:
    struct Account
    {
        std::string userName;
        std::string passwordHash; // standalone only
        bool superuser = false;
        bool readOnly = false;
        std::shared_ptr<const PathConfinement> confinement;
    };

    UserDatabase() = default;

    // Standalone: loads the users file; each user's "roots" must lie under one of
    // `serverRoots`. False with `error` set on any problem.
    bool load(const std::string& path, const std::vector<std::string>& serverRoots, std::string& error);

    // Local mode: the one user with the local key as password, roots "/".
    void setLocalUser(const std::string& userName, const std::string& localKey);

    // Checks a user name and password; the account on success. Costs about the
    // same time whether or not the user exists.
    std::optional<Account> authenticate(const std::string& userName, const std::string& password) const;

    std::optional<Account> find(const std::string& userName) const;

    ~UserDatabase();
    UserDatabase(const UserDatabase&) = delete;
    UserDatabase& operator=(const UserDatabase&) = delete;

private:
    std::vector<Account> mAccounts;
    std::string mLocalKey; // Local mode only; wiped on destruction
    // Checked for unknown user names, as costly as the dearest real hash.
    std::string mDecoyHash;
    bool mLocal = false;
};

} // namespace zv::tavrin::server
