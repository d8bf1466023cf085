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
// Passphrases are kept only as salted PBKDF2 hashes; tokens and session ids come
// from the system's cryptographic random source.
class SharedLinkStore final
{
public:
    struct LoginResult final
    {
        bool ok = false;
        std::string message;
        TokenSession session;
    };

    SharedLinkStore();
    ~SharedLinkStore();
    SharedLinkStore(const SharedLinkStore&) = delete;
    SharedLinkStore& operator=(const SharedLinkStore&) = delete;

    SharedLink create(const std::string& owner, const std::string& manifestId, const std::string& passphrase,
                      uint32_t downloadLimit, uint64_t timeLimitSeconds, const std::string& description, uint64_t now);

    // Links of `owner`, or of everybody when `owner` is empty; creation order.
    std::vector<SharedLink> list(const std::string& owner) const;

    // Removes the link when it exists and `owner` is empty or owns it.
    bool remove(const std::string& token, const std::string& owner);

    // Token login: checks token, passphrase, session and usability (in that order).
    LoginResult login(const std::string& token, const std::string& passphrase, const std::string& tokenSession,
                      uint64_t now);

    // One download through the session's link: once per session, only while the
    // link exists and is usable. Counts the download.
    bool startDownload(const std::string& sessionId, uint64_t now, std::string* error);

    std::optional<TokenSession> session(const std::string& sessionId) const;
    bool manifestInUse(const std::string& manifestId) const;

    // The links with their passphrase hashes (never a passphrase), for the state
    // folder, and back. loadState adds nothing when the tree is damaged (it throws).
    JsonNode saveState() const;
    void loadState(const JsonNode& state);

    static bool isUsable(const SharedLink& link, uint64_t now);
    static std::string normaliseToken(const std::string& token);
    static std::string makeToken();
    static std::string randomHex(size_t bytes);

private:
    struct Entry final
    {
        SharedLink link;
        std::string hash; // PasswordHash text, "" without a passphrase
        uint64_t order = 0;
    };
    struct SessionEntry final
    {
        std::string token;
        bool downloaded = false;
    };

    mutable std::mutex mMutex;
    std::map<std::string, Entry> mLinks; // by upper-case token
    std::map<std::string, SessionEntry> mSessions; // by session id
    uint64_t mNextOrder = 1;
};

} // namespace zv::tavrin::server
