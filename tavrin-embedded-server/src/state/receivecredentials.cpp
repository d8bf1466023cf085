/*
 * Issues name-and-secret logins that each serve one transfer, admits data connections against
 * them, and keeps them in one map, live and ended alike, behind a single mutex. issue() adds an
 * entry, the first successful authenticate() ties it to a sender and transfer, and endLocked() is
 * where an entry stops being live, whether through finished(), revoke(), a limit or a cap. Limits
 * have no timer: they are applied when issue(), authenticate() or takeEnded() calls expire().
 * Ended names queue up for takeEnded(), and a per-owner version number tells a saver when to call
 * saveState() again. The private helpers expect the mutex to be held already and must not lock it
 * themselves.
 */
#include "receivecredentials.h"

#include "files/pathconfinement.h"
#include "platform.h"
#include "statefile.h"
#include "util/jsonbuild.h"
#include "util/randomid.h"

#include <openssl/crypto.h>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace zv::tavrin::server {

namespace {

constexpr std::size_t kNameCharacters = 16;
constexpr std::size_t kSecretCharacters = 32;

// The size test must come first, because CRYPTO_memcmp reads the same number of bytes from both
// buffers. A stored hash of another length simply never matches.
bool sameHash(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Times are saved as microseconds since the clock's epoch, whatever the clock's own tick is. Finer
// ticks are cut off: 1,234,567 ns is saved as 1,234 and comes back through timeOf as 1,234,000 ns.
std::int64_t microsecondsOf(ReceiveCredentials::Clock::time_point at)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

ReceiveCredentials::Clock::time_point timeOf(std::int64_t microseconds)
{
    return ReceiveCredentials::Clock::time_point(
        std::chrono::duration_cast<ReceiveCredentials::Clock::duration>(std::chrono::microseconds(microseconds)));
}

} // namespace

ReceiveCredentials::Issued::~Issued()
{
    // The secret exists in clear only in this object, since the stored entry keeps just its hash.
    // The caller must pass it on before the object goes out of scope.
    secureWipe(password);
}

ReceiveCredentials::ReceiveCredentials()
    : ReceiveCredentials(Limits())
{
}

ReceiveCredentials::ReceiveCredentials(const Limits& limits)
    : mLimits(limits)
{
}

ReceiveCredentials::~ReceiveCredentials() = default;

void ReceiveCredentials::setLimits(const Limits& limits)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // New limits also govern credentials already issued, from the next expire() on.
    mLimits = limits;
}

bool ReceiveCredentials::isCredentialName(const std::string& userName)
{
    // A name shorter than the prefix compares unequal, so "rc" and the empty string give false,
    // while a bare "rc-" gives true.
    return userName.compare(0, std::strlen(kNamePrefix), kNamePrefix) == 0;
}

ReceiveCredentials::Issued ReceiveCredentials::issue(const std::string& owner, ReceiveScope scope)
{
    Issued issued;
    issued.password = randomAlphanumeric(kSecretCharacters);
    Entry entry;
    entry.secretHash = StateFile::sha256Hex(issued.password);
    entry.owner = owner;
    entry.scope = std::make_shared<const ReceiveScope>(std::move(scope));
    entry.issuedAt = entry.lastUse = entry.savedUse = Clock::now();

    std::lock_guard<std::mutex> lock(mMutex);
    // Expired entries go first so that they don't count towards the caps, and the caps are
    // enforced before the new entry is inserted so that it can't be the one chosen to end.
    expire(entry.issuedAt);
    keepWithinCap(owner, entry.scope->bytes(), entry.issuedAt);
    // Ended entries are still in the map, so a remembered name isn't handed out again either.
    do {
        issued.userName = kNamePrefix + randomAlphanumeric(kNameCharacters);
    } while (mEntries.count(issued.userName) != 0);
    mEntries.emplace(issued.userName, std::move(entry));
    changed(owner);
    return issued;
}

ReceiveCredentials::Admission ReceiveCredentials::authenticate(const Login& login)
{
    // Hashed before the lock and whether or not the name is known, so that a
    // wrong name costs what a wrong secret does.
    const std::string hash = StateFile::sha256Hex(login.password);
    const Clock::time_point now = Clock::now();
    Admission admission;
    std::lock_guard<std::mutex> lock(mMutex);
    expire(now);
    const auto found = mEntries.find(login.userName);
    if (found == mEntries.end()) {
        // Here the secret can't be checked, so the prefix alone decides between Gone and the
        // default verdict, Refused.
        if (mLimits.unknownIsGone && isCredentialName(login.userName)) {
            admission.verdict = Admission::Verdict::Gone;
        }
        return admission;
    }
    Entry& entry = found->second;
    // Checked before ended(), so that only a caller with the right secret learns that a known
    // credential has ended.
    if (!sameHash(hash, entry.secretHash)) {
        return admission;
    }
    if (entry.ended()) {
        admission.verdict = Admission::Verdict::Gone;
        return admission;
    }
    // A bound entry must match both ids exactly. An unbound one may take the pair only if no other
    // entry has it; a refusal here leaves the entry unbound and its lastUse untouched.
    if (entry.bound ? (entry.senderId != login.senderId || entry.transferId != login.transferId)
                    : heldByAnother(login.userName, login)) {
        return admission;
    }
    entry.bound = true;
    entry.senderId = login.senderId;
    entry.transferId = login.transferId;
    // savedUse moves along because the version changes here anyway, which restarts the one-minute
    // interval of inUse().
    entry.lastUse = entry.savedUse = now;
    changed(entry.owner);

    admission.verdict = Admission::Verdict::Admitted;
    admission.account.userName = entry.owner;
    admission.account.readOnly = !entry.scope->writes();
    admission.account.confinement = entry.scope->confinement();
    admission.scope = entry.scope;
    return admission;
}

bool ReceiveCredentials::heldByAnother(const std::string& name, const Login& login) const
{
    // Ended entries count too: they keep their binding, so their pair stays taken until expire()
    // erases them.
    for (const auto& [other, entry] : mEntries) {
        if (other != name && entry.bound && entry.senderId == login.senderId && entry.transferId == login.transferId) {
            return true;
        }
    }
    return false;
}

void ReceiveCredentials::finished(const std::string& userName)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mEntries.find(userName);
    // Ending an entry twice would move its endedAt forward and queue its name a second time for
    // takeEnded().
    if (found != mEntries.end() && !found->second.ended()) {
        endLocked(found, Clock::now());
    }
}

bool ReceiveCredentials::revoke(const std::string& owner, const std::string& userName)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mEntries.find(userName);
    if (found == mEntries.end() || found->second.owner != owner || found->second.ended()) {
        return false;
    }
    endLocked(found, Clock::now());
    return true;
}

void ReceiveCredentials::inUse(const std::vector<std::string>& names)
{
    // The state folder learns of it now and then: a restart costs a credential
    // at most this much of its idle time.
    constexpr auto kSaveUseEvery = std::chrono::minutes(1);
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mMutex);
    for (const std::string& name : names) {
        const auto found = mEntries.find(name);
        if (found == mEntries.end() || found->second.ended()) {
            continue;
        }
        Entry& entry = found->second;
        entry.lastUse = now;
        // lastUse advances in memory on each call, but the version moves at most once a minute.
        // With savedUse at 12:00:00, a call at 12:00:30 leaves the version alone and one at
        // 12:01:00 raises it.
        if (now - entry.savedUse >= kSaveUseEvery) {
            entry.savedUse = now;
            changed(entry.owner);
        }
    }
}

std::vector<std::string> ReceiveCredentials::takeEnded()
{
    std::lock_guard<std::mutex> lock(mMutex);
    expire(Clock::now());
    std::vector<std::string> ended;
    // The swap empties the member, so a name is reported once per ending.
    ended.swap(mEndedSinceTaken);
    return ended;
}

std::size_t ReceiveCredentials::count() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::size_t live = 0;
    for (const auto& [name, entry] : mEntries) {
        live += entry.ended() ? 0 : 1;
    }
    return live;
}

void ReceiveCredentials::endLocked(std::map<std::string, Entry>::iterator it, Clock::time_point now)
{
    Entry& entry = it->second;
    entry.endedAt = now;
    // From here on the entry's scope is null, so code must test ended() before using it.
    // Connections admitted earlier keep their own shared reference. The secret's hash stays, since
    // authenticate() still needs it to answer Gone.
    entry.scope.reset();
    mEndedSinceTaken.push_back(it->first);
    changed(entry.owner);
}

// An entry passes through in two stages, ended first and erased later. With the default limits,
// one issued at 12:00 and never logged in with ends at the first call from 12:10 on, and is erased
// once a further 24 hours have passed since that call.
void ReceiveCredentials::expire(Clock::time_point now)
{
    std::map<std::string, std::size_t> endedOf;
    for (auto it = mEntries.begin(); it != mEntries.end();) {
        Entry& entry = it->second;
        if (entry.ended()) {
            // Forgotten once its sender would have given up on it anyway.
            if (now - entry.endedAt >= mLimits.idle) {
                // Must precede the erase, which destroys the entry that the owner's name is read
                // from.
                changed(entry.owner);
                it = mEntries.erase(it);
                continue;
            }
        } else if (now - entry.lastUse >= mLimits.idle || (!entry.bound && now - entry.issuedAt >= mLimits.firstUse)) {
            endLocked(it, now);
        }
        ++it;
    }
    // At most kMaxEndedPerUser ended ones per owner: the oldest are forgotten.
    for (const auto& [name, entry] : mEntries) {
        endedOf[entry.owner] += entry.ended() ? 1 : 0;
    }
    for (auto& [owner, ended] : endedOf) {
        while (ended > kMaxEndedPerUser) {
            // With the count above the cap, at least one ended entry of this owner exists, so the
            // scan finds one and the erase below gets a valid iterator.
            auto oldest = mEntries.end();
            for (auto it = mEntries.begin(); it != mEntries.end(); ++it) {
                if (it->second.owner == owner && it->second.ended() &&
                    (oldest == mEntries.end() || it->second.endedAt < oldest->second.endedAt)) {
                    oldest = it;
                }
            }
            mEntries.erase(oldest);
            changed(owner);
            --ended;
        }
    }
}

// Ends one least recently used entry per pass and counts again, until the new one fits. With 40
// and 20 MiB live and 10 MiB asked for, the sum of 70 exceeds 64, so the older of the two ends. At
// 256 live entries one ends, leaving 255 plus the new one. The loop also stops when the owner has
// no live entry left, even if the new bytes alone exceed the limit.
void ReceiveCredentials::keepWithinCap(const std::string& owner, std::uint64_t bytes, Clock::time_point now)
{
    for (;;) {
        std::size_t held = 0;
        std::uint64_t heldBytes = bytes;
        auto oldest = mEntries.end();
        for (auto it = mEntries.begin(); it != mEntries.end(); ++it) {
            if (it->second.owner != owner || it->second.ended()) {
                continue;
            }
            ++held;
            heldBytes += it->second.scope->bytes();
            if (oldest == mEntries.end() || it->second.lastUse < oldest->second.lastUse) {
                oldest = it;
            }
        }
        if (oldest == mEntries.end() || (held < kMaxPerUser && heldBytes <= kMaxTargetBytesPerUser)) {
            return;
        }
        endLocked(oldest, now);
    }
}

JsonNode ReceiveCredentials::saveState(const std::string& owner) const
{
    JsonNode list = json::array();
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& [name, entry] : mEntries) {
        if (entry.owner != owner) {
            continue;
        }
        JsonNode record = json::object();
        json::set(record, "name", name);
        json::set(record, "secretHash", entry.secretHash);
        json::set(record, "owner", entry.owner);
        json::set(record, "issuedAt", microsecondsOf(entry.issuedAt));
        json::set(record, "lastUse", microsecondsOf(entry.lastUse));
        // Leaving both ids out is how an unbound entry is recorded; loadState() derives the flag
        // from their presence.
        if (entry.bound) {
            json::set(record, "senderId", entry.senderId);
            json::set(record, "transferId", entry.transferId);
        }
        if (entry.ended()) {
            json::set(record, "endedAt", microsecondsOf(entry.endedAt));
        } else {
            json::set(record, "scope", entry.scope->save());
        }
        json::append(list, std::move(record));
    }
    JsonNode state = json::object();
    json::set(state, "credentials", std::move(list));
    return state;
}

void ReceiveCredentials::loadState(const JsonNode& state)
{
    // Records are collected here first, so that an exception on a later one leaves the live map
    // untouched.
    std::map<std::string, Entry> loaded;
    const JsonNode& list = StateFile::array(state, "credentials");
    for (size_t i = 0; i < list.size(); ++i) {
        const JsonNode& record = list.at(i);
        const std::string name = StateFile::field<std::string>(record, "name");
        Entry entry;
        entry.secretHash = StateFile::field<std::string>(record, "secretHash");
        entry.owner = StateFile::field<std::string>(record, "owner");
        entry.issuedAt = timeOf(StateFile::field<std::int64_t>(record, "issuedAt"));
        entry.lastUse = entry.savedUse = timeOf(StateFile::field<std::int64_t>(record, "lastUse"));
        entry.bound = record.get("senderId", entry.senderId) && record.get("transferId", entry.transferId);
        std::int64_t endedAt = 0;
        // A missing or zero end time means the entry is live, as the epoch does in memory, and
        // only then is a scope read.
        if (record.get("endedAt", endedAt) && endedAt != 0) {
            entry.endedAt = timeOf(endedAt);
        } else {
            const JsonNode* scope = record.find("scope");
            entry.scope = std::make_shared<const ReceiveScope>(
                ReceiveScope::load(scope != nullptr ? *scope : JsonNode::undefinedNode));
        }
        if (!isCredentialName(name)) {
            throw std::runtime_error("not a credential: " + name);
        }
        loaded.emplace(name, std::move(entry));
    }
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& [name, entry] : loaded) {
        // Registers the owner without raising an existing number, as loading is no change to save.
        // It must come before the entry is moved from.
        mVersions.emplace(entry.owner, 0);
        // A loaded record replaces an entry of the same name already in memory.
        mEntries.insert_or_assign(name, std::move(entry));
    }
}

std::map<std::string, std::uint64_t> ReceiveCredentials::versions() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Owners stay listed after their last entry is erased, so a saver still sees that change and
    // can write the empty list.
    return mVersions;
}

} // namespace zv::tavrin::server
