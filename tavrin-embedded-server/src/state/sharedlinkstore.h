#pragma once

#include "jsonnode.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zv::tavrin::server {

struct SharedLink final
{
    // The token; after a restart a stand-in ("#" and 16 hexadecimal digits of its
    // hash) until the link's token is used again, since the state folder keeps
    // only hashes of tokens.
    std::string token;
    std::string description;
    std::string owner;
    std::string manifestId;
    uint64_t creationTime = 0;
    uint64_t expiryTime = 0; // 0 = never
    uint32_t downloadCount = 0;
    uint32_t downloadLimit = 0; // 0 = unlimited
    bool passwordRequired = false;
};

// What a successful token login yields.
struct TokenSession final
{
    std::string sessionId;
    std::string token;
    std::string owner;
    std::string manifestId;
};

// Download links ("shared tokens") and the sessions logged in through them.
// Passphrases are kept only as salted PBKDF2 hashes and, in the state folder,
// tokens only as SHA-256 hashes (a token is 98 random bits: a plain hash is as
// good as a slow one); tokens and session ids come from the system's
// cryptographic random source.
class SharedLinkStore final
{
public:
    struct LoginResult final
    {
        bool ok = false;
        std::string message;
        TokenSession session;
    };

    // What one user's links may take in their state file, escapes included: each
    // user's links have a file of their own, which must stay readable.
    static constexpr uint64_t kMaxStateBytesPerUser = 16u * 1024u * 1024u;

    SharedLinkStore();
    ~SharedLinkStore();
    SharedLinkStore(const SharedLinkStore&) = delete;
    SharedLinkStore& operator=(const SharedLinkStore&) = delete;

    // The new link; one without a token, with the refusal in `error` (may be
    // null), when `owner`'s links would pass kMaxStateBytesPerUser.
    SharedLink create(const std::string& owner, const std::string& manifestId, const std::string& passphrase,
                      uint32_t downloadLimit, uint64_t timeLimitSeconds, const std::string& description, uint64_t now,
                      std::string* error = nullptr);

    // Links of `owner`, or of everybody when `owner` is empty; creation order.
    std::vector<SharedLink> list(const std::string& owner) const;

    // Removes the link when it exists and `owner` is empty or owns it; `token` may
    // be the stand-in the list shows after a restart.
    bool remove(const std::string& token, const std::string& owner);

    // Token login: checks token, passphrase, session and usability (in that order).
    LoginResult login(const std::string& token, const std::string& passphrase, const std::string& tokenSession,
                      uint64_t now);

    // One download through the session's link: once per session, only while the
    // link exists and is usable. Counts the download; a download whose transfer
    // could not be made is handed back with cancelDownload, so that a refused
    // request never uses up a limited link.
    bool startDownload(const std::string& sessionId, uint64_t now, std::string* error);
    void cancelDownload(const std::string& sessionId);

    std::optional<TokenSession> session(const std::string& sessionId) const;
    bool manifestInUse(const std::string& manifestId) const;

    // The links of `owner` with the hashes of their tokens and passphrases (never
    // a token or a passphrase), for that user's state file, and back. loadState
    // also takes the plain tokens that earlier versions kept (the next save keeps
    // only their hashes) and adds nothing when the tree is damaged (it throws).
    JsonNode saveState(const std::string& owner) const;
    void loadState(const JsonNode& state);
    // Every owner that has or had links, with a number that moves on whenever
    // what saveState(owner) would write changes.
    std::map<std::string, uint64_t> versions() const;

    static bool isUsable(const SharedLink& link, uint64_t now);
    static std::string normaliseToken(const std::string& token);
    static std::string makeToken();
    static std::string randomHex(size_t bytes);
    // "sha256:" and the hexadecimal SHA-256 of the normalised token.
    static std::string hashToken(const std::string& token);

private:
    struct Entry final
    {
        SharedLink link; // its token "" while unknown (loaded as a hash)
        std::string tokenHash;
        std::string hash; // PasswordHash text, "" without a passphrase
        uint64_t order = 0;
    };
    // One link of the state file; throws when it is damaged.
    static Entry loadLink(const JsonNode& node);
    // An upper bound of the bytes `entry` takes in its owner's state file.
    static uint64_t stateBytesOf(const Entry& entry);
    void changedLocked(const std::string& owner) { ++mVersions[owner]; }
    struct SessionEntry final
    {
        std::string tokenHash;
        std::string token;
        bool downloaded = false;
    };

    mutable std::mutex mMutex;
    // The link as listed: its token, or the stand-in for an unknown one.
    static SharedLink listed(const Entry& entry);

    std::map<std::string, Entry> mLinks; // by token hash
    std::map<std::string, SessionEntry> mSessions; // by session id
    std::map<std::string, uint64_t> mVersions; // by owner
    uint64_t mNextOrder = 1;
};

} // namespace zv::tavrin::server
