/*
 * Decides who may log in and which folders each user may reach. Accounts come either from a JSON
 * users file through load, where passwords are checked against hashes, or from setLocalUser, which
 * sets up a single superuser with a plain key. authenticate picks the check by that mode and
 * returns a copy of the account, or nothing. There is no locking, so setup has to be finished
 * before other threads ask for accounts.
 */
#include "userdatabase.h"

#include "files/pathconfinement.h"
#include "jsonnode.h"
#include "jsonreader.h"
#include "platform.h"
#include "util/passwordhash.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace zv::tavrin::server {

// The local key is held in plain form, unlike the passwords of a users file, so it is wiped before
// its memory is freed.
UserDatabase::~UserDatabase()
{
    secureWipe(mLocalKey);
}

// Stops at the first bad entry. Users read before it stay in mAccounts and the decoy hash is not
// yet made, so a database whose load returned false must not be used for logins.
bool UserDatabase::load(const std::string& path, const std::vector<std::string>& serverRoots, std::string& error)
{
    struct stat st
    { };
    if (::stat(path.c_str(), &st) != 0) {
        error = "Cannot read users file " + path;
        return false;
    }
    // Password hashes are slow to attack, not impossible: keep them private.
    if (st.st_mode & (S_IROTH | S_IWOTH | S_IWGRP)) {
        error = "Users file " + path + " must not be readable or writable by others (chmod 600)";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        error = "Cannot read users file " + path;
        return false;
    }
    JsonReader reader;
    if (!reader.parse(text.str()) || !reader.root() || !reader.root()->isMapping()) {
        error = "Users file " + path + " is not a JSON object";
        return false;
    }
    const JsonNode* users = reader.root()->find("users");
    if (!users || !users->isSequence()) {
        error = "Users file " + path + " has no \"users\" array";
        return false;
    }
    const PathConfinement server(serverRoots);
    for (size_t i = 0; i < users->size(); ++i) {
        const JsonNode& user = users->at(i);
        Account account;
        if (!user.isMapping() || !user.get("userName", account.userName, true) || account.userName.empty() ||
            !user.get("passwordHash", account.passwordHash, true) ||
            !PasswordHash::isWellFormed(account.passwordHash)) {
            error = "Users file " + path + ": user " + std::to_string(i + 1) +
                " needs \"userName\" and a \"passwordHash\" made by hash-password";
            return false;
        }
        // Both flags are optional: the results are ignored, so a user without them is still
        // accepted.
        user.get("superuser", account.superuser);
        user.get("readOnly", account.readOnly);
        // Without a "roots" member the user gets all the served roots. With one, every entry has
        // to lie under a served root, so a user's list can narrow the access but never widen it.
        std::vector<std::string> roots = server.roots();
        if (const JsonNode* userRoots = user.find("roots")) {
            roots.clear();
            for (size_t k = 0; k < userRoots->size(); ++k) {
                const JsonNode& root = userRoots->at(k);
                const auto checked = root.isScalar() && root.scalarTag() == JsonNode::String
                    ? server.check(root.mText, true)
                    : PathConfinement::Result {};
                if (!checked.ok) {
                    error = "Users file " + path + ": a root of " + account.userName + " is not under a served root";
                    return false;
                }
                roots.push_back(checked.path);
            }
            // An empty list is refused, so that nobody has to wonder whether it means everything
            // or nothing.
            if (roots.empty()) {
                error = "Users file " + path + ": " + account.userName + " has an empty \"roots\" list";
                return false;
            }
        }
        // Shared and const, because find hands out copies of the account and all of them can use
        // the same object.
        account.confinement = std::make_shared<const PathConfinement>(roots);
        // find stops at the first match, so a second account of the same name could never log in.
        if (find(account.userName)) {
            error = "Users file " + path + ": " + account.userName + " appears twice";
            return false;
        }
        mAccounts.push_back(std::move(account));
    }
    // The decoy takes the highest iteration count of all accounts: with hashes of 100000 and
    // 300000 it uses 300000. Starting at 1 keeps the count valid when the file lists no users.
    unsigned dearest = 1;
    for (const auto& known : mAccounts)
        dearest = std::max(dearest, PasswordHash::iterations(known.passwordHash));
    mDecoyHash = PasswordHash::create("decoy", dearest);
    return true;
}

// Replaces any accounts loaded before. The root "/" opens the whole file system to this user, and
// no password hash is set because authenticate compares the key itself.
void UserDatabase::setLocalUser(const std::string& userName, const std::string& localKey)
{
    mLocal = true;
    mLocalKey = localKey;
    Account account;
    account.userName = userName;
    account.superuser = true;
    account.confinement = std::make_shared<const PathConfinement>(std::vector<std::string> {"/"});
    mAccounts.assign(1, account);
}

// Compares names exactly, upper and lower case included. The copy carries the password hash along,
// so it should not be passed on carelessly.
std::optional<UserDatabase::Account> UserDatabase::find(const std::string& userName) const
{
    for (const auto& account : mAccounts)
        if (account.userName == userName)
            return account;
    return std::nullopt;
}

std::optional<UserDatabase::Account> UserDatabase::authenticate(const std::string& userName,
                                                                const std::string& password) const
{
    const auto account = find(userName);
    if (mLocal) {
        // Must be tested first: CRYPTO_memcmp reads the key's length from both buffers and would
        // run past a shorter password. Its time does not show where the two differ, though a wrong
        // length returns sooner.
        const bool sameLength = password.size() == mLocalKey.size();
        const bool same =
            sameLength && !mLocalKey.empty() && CRYPTO_memcmp(password.data(), mLocalKey.data(), mLocalKey.size()) == 0;
        // The right key alone is not enough, the user name has to match too. An empty local key
        // never matches, or an empty password would get in.
        return account && same ? account : std::nullopt;
    }
    if (!account) {
        // An unknown name costs the same time as a wrong password.
        PasswordHash::verify(password, mDecoyHash);
        return std::nullopt;
    }
    return PasswordHash::verify(password, account->passwordHash) ? account : std::nullopt;
}

} // namespace zv::tavrin::server
