#include "receivecredentials.h"

#include "files/pathconfinement.h"
#include "statefile.h"
#include "util/randomid.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace zv::tavrin::server {

namespace {

constexpr std::size_t kNameCharacters = 16;
constexpr std::size_t kSecretCharacters = 32;

bool sameHash(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

ReceiveCredentials::ReceiveCredentials(Clock::duration idleLimit)
    : mIdleLimit(idleLimit)
{
}

ReceiveCredentials::~ReceiveCredentials() = default;

bool ReceiveCredentials::isCredentialName(const std::string& userName)
{
    return userName.compare(0, std::strlen(kNamePrefix), kNamePrefix) == 0;
}

ReceiveCredentials::Issued ReceiveCredentials::issue(const std::string& owner,
                                                     std::shared_ptr<const PathConfinement> folder)
{
    Issued issued;
    issued.password = randomAlphanumeric(kSecretCharacters);
    Entry entry;
    entry.secretHash = StateFile::sha256Hex(issued.password);
    entry.owner = owner;
    entry.folder = std::move(folder);
    entry.lastUse = Clock::now();

    std::lock_guard<std::mutex> lock(mMutex);
    dropIdle(entry.lastUse);
    keepWithinCap(owner);
    do {
        issued.userName = kNamePrefix + randomAlphanumeric(kNameCharacters);
    } while (mEntries.count(issued.userName) != 0);
    mEntries.emplace(issued.userName, std::move(entry));
    return issued;
}

std::optional<UserDatabase::Account> ReceiveCredentials::authenticate(const Login& login)
{
    // Hashed before the lock and whether or not the name is known, so that a
    // wrong name costs what a wrong secret does.
    const std::string hash = StateFile::sha256Hex(login.password);
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mMutex);
    dropIdle(now);
    const auto found = mEntries.find(login.userName);
    if (found == mEntries.end() || !sameHash(hash, found->second.secretHash)) {
        return std::nullopt;
    }
    Entry& entry = found->second;
    if (entry.bound && (entry.senderId != login.senderId || entry.transferId != login.transferId)) {
        return std::nullopt;
    }
    entry.bound = true;
    entry.senderId = login.senderId;
    entry.transferId = login.transferId;
    entry.lastUse = now;

    UserDatabase::Account account;
    account.userName = entry.owner;
    account.readOnly = !entry.folder;
    account.confinement = entry.folder;
    return account;
}

void ReceiveCredentials::finished(const std::string& userName)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.erase(userName);
}

std::size_t ReceiveCredentials::count() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries.size();
}

void ReceiveCredentials::dropIdle(Clock::time_point now)
{
    for (auto it = mEntries.begin(); it != mEntries.end();) {
        it = now - it->second.lastUse >= mIdleLimit ? mEntries.erase(it) : std::next(it);
    }
}

void ReceiveCredentials::keepWithinCap(const std::string& owner)
{
    std::size_t held = 0;
    auto oldest = mEntries.end();
    for (auto it = mEntries.begin(); it != mEntries.end(); ++it) {
        if (it->second.owner != owner) {
            continue;
        }
        ++held;
        if (oldest == mEntries.end() || it->second.lastUse < oldest->second.lastUse) {
            oldest = it;
        }
    }
    if (held >= kMaxPerUser) {
        mEntries.erase(oldest);
    }
}

} // namespace zv::tavrin::server
