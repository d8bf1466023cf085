/*
 * Holds download links and the sessions opened through them in memory, guarded by one mutex. Links
 * are keyed by the hash of their token, so a link loaded from the state folder can be found
 * although its token is unknown. A download runs in steps: login checks token and passphrase and
 * opens a session, startDownload spends that session on one counted download, and cancelDownload
 * hands it back. Whatever alters the saved form of a link also raises its owner's number in
 * mVersions, which tells a caller whose saveState output is out of date. Sessions are never saved
 * and end with the process.
 */
#include "sharedlinkstore.h"

#include "debug.h"
#include "platform.h"
#include "statefile.h"
#include "util/jsonbuild.h"
#include "util/passwordhash.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>

namespace zv::tavrin::server {

namespace {
// Passphrases guard one link, not an account: a lighter derivation keeps the
// four monitor logins of a download quick.
constexpr unsigned kPassphraseIterations = 100000;

// The limit is the largest multiple of `bound` that UINT32_MAX reaches. For 26 it is 4294967295 -
// 21 = 4294967274, so a draw of 4294967274 or more is thrown away; kept, it would favour the first
// letters. `bound` must not be 0.
uint32_t randomBelow(uint32_t bound)
{
    // Rejection sampling keeps every letter equally likely.
    const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
    for (;;) {
        uint32_t v = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
            throw std::runtime_error("No random source available");
        }
        if (v < limit) {
            return v % bound;
        }
    }
}

std::string randomCapitals(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(static_cast<char>('A' + randomBelow(26)));
    }
    return s;
}
} // namespace

SharedLinkStore::SharedLinkStore() = default;

// No lock is taken here, so no other thread may still be using the store. The hashes are wiped
// before the map gives their memory back.
SharedLinkStore::~SharedLinkStore()
{
    for (auto& e : mLinks) {
        secureWipe(e.second.hash);
    }
}

// Each byte becomes two digits, high half first: 0xA7 gives "a7", and 16 bytes give a 32-character
// id. Throws rather than fall back to weaker randomness.
std::string SharedLinkStore::randomHex(size_t bytes)
{
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&raw[0]), static_cast<int>(bytes)) != 1) {
        throw std::runtime_error("No random source available");
    }
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// 21 letters out of 26 carry about 98.7 bits; the dots add only readability. All letters are
// capitals, so normaliseToken leaves a fresh token as it is.
std::string SharedLinkStore::makeToken()
{
    return randomCapitals(8) + "." + randomCapitals(5) + "." + randomCapitals(8);
}

std::string SharedLinkStore::normaliseToken(const std::string& token)
{
    std::string out = token;
    // The lambda takes an unsigned char because toupper is undefined for the negative values a
    // plain char may hold.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// Normalising first lets a token typed in lower case reach the same link. Every key of mLinks has
// this form, so changing it would orphan the links already saved.
std::string SharedLinkStore::hashToken(const std::string& token)
{
    return "sha256:" + StateFile::sha256Hex(normaliseToken(token));
}

namespace {
constexpr size_t kHashPrefix = 7; // "sha256:"
constexpr size_t kStandInDigits = 16;
} // namespace

SharedLink SharedLinkStore::listed(const Entry& entry)
{
    SharedLink link = entry.link;
    if (link.token.empty()) {
        link.token = "#" + entry.tokenHash.substr(kHashPrefix, kStandInDigits);
    }
    return link;
}

// Both bounds are inclusive: a link is expired at the very moment of expiryTime, and with a limit
// of 3 it is used up once the count is 3. login and startDownload make the same tests themselves
// to give each its own message, so a new rule has to go into all three.
bool SharedLinkStore::isUsable(const SharedLink& link, uint64_t now)
{
    const bool expired = link.expiryTime != 0 && now >= link.expiryTime;
    const bool usedUp = link.downloadLimit != 0 && link.downloadCount >= link.downloadLimit;
    return !expired && !usedUp;
}

SharedLink SharedLinkStore::create(const std::string& owner, const std::string& manifestId,
                                   const std::string& passphrase, uint32_t downloadLimit, uint64_t timeLimitSeconds,
                                   const std::string& description, uint64_t now, std::string* error)
{
    Entry e;
    e.link.description = description;
    e.link.owner = owner;
    e.link.manifestId = manifestId;
    e.link.creationTime = now;
    // Times are in microseconds while the limit comes in seconds: 3600 adds 3,600,000,000 to
    // `now`.
    e.link.expiryTime = timeLimitSeconds == 0 ? 0 : now + timeLimitSeconds * 1000000ULL;
    e.link.downloadLimit = downloadLimit;
    e.link.passwordRequired = !passphrase.empty();
    if (e.link.passwordRequired) {
        // Done before the mutex is taken, since the derivation is slow by design and would hold up
        // every other call.
        e.hash = PasswordHash::create(passphrase, kPassphraseIterations);
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // Drawn under the lock, so that a token found free is still free when the link is inserted
    // below.
    do {
        e.link.token = makeToken();
        e.tokenHash = hashToken(e.link.token);
    } while (mLinks.count(e.tokenHash) != 0);
    uint64_t bytes = stateBytesOf(e);
    // The total is added up afresh from the owner's links each time, so there is no running sum
    // for remove or loadState to keep in step.
    for (const auto& [hash, other] : mLinks) {
        bytes += other.link.owner == owner ? stateBytesOf(other) : 0;
    }
    if (bytes > kMaxStateBytesPerUser) {
        secureWipe(e.hash);
        if (error != nullptr) {
            *error = "Too many links: at most " + std::to_string(kMaxStateBytesPerUser >> 20) +
                " MiB of links per user; delete links first";
        }
        // The empty token marks the refusal. Neither the order counter nor the owner's version has
        // moved by now, so a refused link leaves no trace.
        return {};
    }
    e.order = mNextOrder++;
    // Copied out before the entry is moved into the map, which would leave its strings
    // unspecified.
    const SharedLink result = e.link;
    // Raised before the insertion: should that throw, the cost is one needless save, whereas the
    // other order could leave a change unsaved.
    changedLocked(owner);
    mLinks.emplace(e.tokenHash, std::move(e));
    return result;
}

std::vector<SharedLink> SharedLinkStore::list(const std::string& owner) const
{
    std::vector<const Entry*> found;
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& e : mLinks) {
        if (owner.empty() || e.second.link.owner == owner) {
            found.push_back(&e.second);
        }
    }
    // The map is sorted by token hash, which is as good as random, so creation order has to come
    // from `order`. The pointers hold only while the lock does.
    std::sort(found.begin(), found.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
    std::vector<SharedLink> out;
    for (const Entry* e : found) {
        out.push_back(listed(*e));
    }
    return out;
}

// A missing link and somebody else's link both give false, so the caller cannot tell them apart.
// Sessions of a removed link stay in mSessions, but login and startDownload then answer "Invalid
// link".
bool SharedLinkStore::remove(const std::string& token, const std::string& owner)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mLinks.find(hashToken(token));
    if (it == mLinks.end() && token.size() == 1 + kStandInDigits && token[0] == '#') {
        it = std::find_if(mLinks.begin(), mLinks.end(), [&](const auto& e) { return listed(e.second).token == token; });
    }
    if (it == mLinks.end() || (!owner.empty() && it->second.link.owner != owner)) {
        return false;
    }
    // Must come before the erase, which destroys the owner string read here.
    changedLocked(it->second.link.owner);
    secureWipe(it->second.hash);
    mLinks.erase(it);
    return true;
}

// Works in two locked stretches with the passphrase check between them. The first copies the hash;
// the second looks the link up again and does everything that depends on its current state.
SharedLinkStore::LoginResult SharedLinkStore::login(const std::string& token, const std::string& passphrase,
                                                    const std::string& tokenSession, uint64_t now)
{
    LoginResult r;
    const std::string key = hashToken(token);
    std::string hash;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mLinks.find(key);
        if (it == mLinks.end()) {
            r.message = "Invalid link";
            return r;
        }
        hash = it->second.hash;
    }
    // The slow hash runs outside the lock so that other logins are not held up.
    if (!hash.empty()) {
        // An empty passphrase fails at once, without paying for the derivation.
        const bool match = !passphrase.empty() && PasswordHash::verify(passphrase, hash);
        secureWipe(hash);
        if (!match) {
            r.message = "Invalid link passphrase";
            return r;
        }
    }

    std::lock_guard<std::mutex> lock(mMutex);
    // The link may have been removed while the lock was free, so the first iterator cannot be
    // reused.
    auto it = mLinks.find(key);
    if (it == mLinks.end()) {
        r.message = "Invalid link";
        return r;
    }
    // A link loaded from the state folder shows its token again once it is used.
    if (it->second.link.token.empty()) {
        // The given token has just matched the stored hash, so it is the right one. The version is
        // not raised, as saveState does not write tokens.
        it->second.link.token = normaliseToken(token);
    }
    const SharedLink& link = it->second.link;
    // A known session skips the expiry and limit tests, so a client whose own download used up the
    // link can still log in again. The session must belong to this very link, or one link's
    // session would open another.
    if (!tokenSession.empty()) {
        auto s = mSessions.find(tokenSession);
        if (s == mSessions.end() || s->second.tokenHash != key) {
            r.message = "Unknown token session";
            return r;
        }
        r.session.sessionId = tokenSession;
    } else {
        if (link.expiryTime != 0 && now >= link.expiryTime) {
            r.message = "Link has expired";
            return r;
        }
        if (link.downloadLimit != 0 && link.downloadCount >= link.downloadLimit) {
            r.message = "Download limit reached";
            return r;
        }
        std::string id;
        do {
            id = randomHex(16);
        } while (mSessions.count(id) != 0);
        // Logging in does not count as a download. Several sessions may wait on a link with one
        // download left; startDownload decides which of them gets it.
        mSessions.emplace(id, SessionEntry {key, link.token, false});
        r.session.sessionId = id;
    }
    r.ok = true;
    r.session.token = link.token;
    r.session.owner = link.owner;
    r.session.manifestId = link.manifestId;
    return r;
}

// Tests and count share one lock, so the last download cannot be given out twice. With a limit of
// 1 and two open sessions, the first call raises the count to 1 and the second gets "Download
// limit reached". Unlike in create, `error` must not be null.
bool SharedLinkStore::startDownload(const std::string& sessionId, uint64_t now, std::string* error)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto s = mSessions.find(sessionId);
    if (s == mSessions.end()) {
        *error = "Unknown token session";
        return false;
    }
    auto it = mLinks.find(s->second.tokenHash);
    if (it == mLinks.end()) {
        *error = "Invalid link";
        return false;
    }
    if (s->second.downloaded) {
        *error = "This link session has already started its download";
        return false;
    }
    SharedLink& link = it->second.link;
    if (link.expiryTime != 0 && now >= link.expiryTime) {
        *error = "Link has expired";
        return false;
    }
    if (link.downloadLimit != 0 && link.downloadCount >= link.downloadLimit) {
        *error = "Download limit reached";
        return false;
    }
    ++link.downloadCount;
    changedLocked(link.owner);
    s->second.downloaded = true;
    return true;
}

// Does nothing for an unknown session or one without a started download, so a second call cannot
// lower the count twice. Afterwards the session may start its download again.
void SharedLinkStore::cancelDownload(const std::string& sessionId)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto s = mSessions.find(sessionId);
    if (s == mSessions.end() || !s->second.downloaded) {
        return;
    }
    s->second.downloaded = false;
    auto it = mLinks.find(s->second.tokenHash);
    // The count is unsigned: lowering it from 0 would wrap to the maximum and use up a limited
    // link.
    if (it != mLinks.end() && it->second.link.downloadCount > 0) {
        --it->second.link.downloadCount;
        changedLocked(it->second.link.owner);
    }
}

// For a session whose link has been removed, the token is still filled in but owner and manifestId
// are empty; callers have to expect that.
std::optional<TokenSession> SharedLinkStore::session(const std::string& sessionId) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto s = mSessions.find(sessionId);
    if (s == mSessions.end()) {
        return std::nullopt;
    }
    TokenSession out;
    out.sessionId = sessionId;
    out.token = s->second.token;
    auto it = mLinks.find(s->second.tokenHash);
    if (it != mLinks.end()) {
        out.owner = it->second.link.owner;
        out.manifestId = it->second.link.manifestId;
    }
    return out;
}

// A copy, so it can be read without the lock. An owner stays listed after the last link is gone,
// which lets that removal be noticed and saved too.
std::map<std::string, uint64_t> SharedLinkStore::versions() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mVersions;
}

uint64_t SharedLinkStore::stateBytesOf(const Entry& entry)
{
    // Keys, punctuation and the longest numbers of a link in the compact layout.
    constexpr uint64_t kLinkStateBytes = 256;
    // Empty strings still cost their two quotes. A token hash of 71 characters takes 73 bytes, so
    // a link with owner "bob", a ten-character manifestId, no description and no passphrase is
    // charged 256 + 73 + 2 + 5 + 12 + 2 = 350.
    return kLinkStateBytes + StateFile::stringBytes(entry.tokenHash) + StateFile::stringBytes(entry.link.description) +
        StateFile::stringBytes(entry.link.owner) + StateFile::stringBytes(entry.link.manifestId) +
        StateFile::stringBytes(entry.hash);
}

JsonNode SharedLinkStore::saveState(const std::string& owner) const
{
    std::vector<const Entry*> entries;
    JsonNode links = json::array();
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& e : mLinks) {
        if (e.second.link.owner == owner) {
            entries.push_back(&e.second);
        }
    }
    // `order` itself is not written: the position in the array carries it, and loadState numbers
    // the links anew from that.
    std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
    for (const Entry* e : entries) {
        JsonNode link = json::object();
        json::set(link, "tokenHash", e->tokenHash);
        json::set(link, "description", e->link.description);
        json::set(link, "owner", e->link.owner);
        json::set(link, "manifestId", e->link.manifestId);
        json::set(link, "creationTime", e->link.creationTime);
        json::set(link, "expiryTime", e->link.expiryTime);
        json::set(link, "downloadCount", static_cast<uint64_t>(e->link.downloadCount));
        json::set(link, "downloadLimit", static_cast<uint64_t>(e->link.downloadLimit));
        json::set(link, "passphraseHash", e->hash);
        json::append(links, std::move(link));
    }
    JsonNode state = json::object();
    json::set(state, "links", std::move(links));
    return state;
}

void SharedLinkStore::loadState(const JsonNode& state)
{
    std::vector<Entry> loaded;
    // Throws when the array is missing, before anything in the store has been touched.
    const JsonNode& links = StateFile::array(state, "links");
    for (size_t i = 0; i < links.size(); ++i) {
        try {
            loaded.push_back(loadLink(links.at(i)));
        } catch (const std::exception& error) {
            // One bad record costs that link alone, never every user's links.
            ZV_LOG_ERROR("Skipping link %zu of the state file: %s", i + 1, error.what());
        }
    }
    std::lock_guard<std::mutex> lock(mMutex);
    for (Entry& e : loaded) {
        e.order = mNextOrder++;
        // Loading counts as a change, so a plain token read from the file is replaced by its hash
        // at the next save.
        changedLocked(e.link.owner);
        const std::string key = e.tokenHash;
        // When two records carry the same token hash, the later one replaces the earlier.
        mLinks[key] = std::move(e);
    }
}

SharedLinkStore::Entry SharedLinkStore::loadLink(const JsonNode& node)
{
    Entry e;
    // Earlier versions kept the token itself: taken, and saved as its hash.
    const JsonNode* plain = node.find("token");
    if (plain != nullptr) {
        e.link.token = normaliseToken(StateFile::field<std::string>(node, "token"));
        // An empty token must not be hashed: the result would look like a valid key and pass the
        // check below.
        e.tokenHash = e.link.token.empty() ? std::string() : hashToken(e.link.token);
    } else {
        e.tokenHash = StateFile::field<std::string>(node, "tokenHash");
    }
    e.link.description = StateFile::field<std::string>(node, "description");
    e.link.owner = StateFile::field<std::string>(node, "owner");
    e.link.manifestId = StateFile::field<std::string>(node, "manifestId");
    e.link.creationTime = StateFile::field<uint64_t>(node, "creationTime");
    e.link.expiryTime = StateFile::field<uint64_t>(node, "expiryTime");
    e.link.downloadCount = StateFile::field<unsigned>(node, "downloadCount");
    e.link.downloadLimit = StateFile::field<unsigned>(node, "downloadLimit");
    e.hash = StateFile::field<std::string>(node, "passphraseHash");
    // Not stored in the file but derived, so it cannot disagree with the hash.
    e.link.passwordRequired = !e.hash.empty();
    if (e.tokenHash.size() <= kHashPrefix + kStandInDigits || e.tokenHash.compare(0, kHashPrefix, "sha256:") != 0 ||
        e.link.owner.empty()) {
        throw std::runtime_error("link without token or owner");
    }
    return e;
}

// Expired and used-up links count as well, as long as they have not been removed.
bool SharedLinkStore::manifestInUse(const std::string& manifestId) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& e : mLinks) {
        if (e.second.link.manifestId == manifestId) {
            return true;
        }
    }
    return false;
}

} // namespace zv::tavrin::server
