#pragma once

#include "files/pathconfinement.h"
#include "jsonnode.h"
#include "util/randomid.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zv::tavrin::server {

enum class ItemType { File, Folder };

struct ManifestItem final
{
    std::string target; // absolute (drops) or relative (links), no trailing "/"
    std::string source; // "" never; checked when read
    ItemType type = ItemType::File;
    uint64_t size = 0;
    uint32_t mode = 0; // permission bits, 0 = receiver default
    int64_t mtime = 0; // seconds
    bool described = false; // came from an object value: no file system behind it
};

enum class ManifestState { Building, Ready, Failed };

struct Manifest final
{
    std::string manifestId;
    std::string owner;
    std::string tokenSession;
    ManifestState state = ManifestState::Building;
    std::string failure;
    std::vector<ManifestItem> items;
    uint64_t totalFiles = 0;
    uint64_t totalSize = 0;
    // What it takes in its owner's state file, at most; while it builds, what
    // its request names (its walk adds more, checked when it ends).
    uint64_t stateBytes = 0;
    uint64_t requestedItems = 0; // while it builds: the items its request names
};

// What one user's manifests may hold. The state folder keeps each user's
// manifests in a file of their own, so the bytes are those of that file as
// written (escapes included), and one user's manifests never touch another's.
struct ManifestCaps final
{
    size_t manifests = 1000;
    uint64_t items = 500000;
    uint64_t stateBytes = 64u * 1024u * 1024u;
};

// One requested mapping, before the build.
struct ManifestRequestItem final
{
    std::string target;
    std::string source;
    bool described = false;
    int flags = 0; // described items: 4 file, 2 folder
    uint64_t size = 0;
    int access = 0;
};

// Manifests: parsing of the two request forms, background building and lookup.
class ManifestStore final
{
public:
    using Visible = std::function<bool(const Manifest&)>;

    explicit ManifestStore(ManifestCaps caps = ManifestCaps());
    ~ManifestStore();
    ManifestStore(const ManifestStore&) = delete;
    ManifestStore& operator=(const ManifestStore&) = delete;

    // Checks the request; on success the manifest is registered and built in
    // the background and its id returned. Refusals come back as text. Sources
    // given as paths must lie inside `roots` (the creating session's) and are
    // walked beneath them.
    bool create(const std::string& owner, const std::string& tokenSession, std::vector<ManifestRequestItem> items,
                bool relativeTargets, bool followLinks, std::shared_ptr<const PathConfinement> roots,
                std::string* manifestId, std::string* error);

    std::optional<Manifest> get(const std::string& id) const;
    std::vector<Manifest> list(const Visible& visible, size_t limit) const;
    bool remove(const std::string& id);

    // Waits up to `timeout` for the build to end; true when it has ended.
    bool waitBuilt(const std::string& id, std::chrono::milliseconds timeout) const;

    // The built and failed manifests of `owner` with their items, for that
    // user's state file, and back (manifests still building are left out: their
    // walk ends with the run). loadState adds nothing when the tree is damaged
    // (it throws).
    JsonNode saveState(const std::string& owner) const;
    void loadState(const JsonNode& state);
    // Every owner that has or had manifests, with a number that moves on
    // whenever what saveState(owner) would write changes.
    std::map<std::string, uint64_t> versions() const;

    // An upper bound of the bytes `m` takes in its owner's state file.
    static uint64_t stateBytesOf(const Manifest& m);

    // Path helpers shared with the receiver side.
    static bool splitClean(const std::string& path, std::vector<std::string>* parts);
    static std::string joinParts(const std::vector<std::string>& parts, bool absolute);

private:
    struct Job;
    // Cleans the items' targets and sources in place; false with the refusal when one is
    // invalid, repeated, or (a path source) outside `roots`.
    static bool checkItems(std::vector<ManifestRequestItem>& items, bool relativeTargets,
                           const PathConfinement* roots, std::string* error);
    // Joins the builders that have finished, then builds `job` on a thread of its own
    // (called with mMutex held).
    void startBuildLocked(const std::shared_ptr<Job>& job);
    void build(const std::shared_ptr<Job>& job);
    // What `owner`'s manifests other than `except` hold (called with mMutex held).
    struct Usage final
    {
        size_t manifests = 0;
        uint64_t items = 0;
        uint64_t stateBytes = 0;
    };
    Usage usageLocked(const std::string& owner, const std::string& except) const;
    // "" when `owner` may hold `items` more items of `stateBytes` more bytes.
    std::string overCap(const Usage& usage, uint64_t items, uint64_t stateBytes) const;
    void changedLocked(const std::string& owner) { ++mVersions[owner]; }

    const ManifestCaps mCaps;

    mutable std::mutex mMutex;
    mutable std::condition_variable mBuilt;
    std::map<std::string, Manifest> mManifests;
    std::vector<std::string> mOrder;
    // Builder threads with their "finished" flags; finished ones are joined when
    // the next manifest is made, so a long run does not collect dead threads.
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> mBuilders;
    std::atomic<bool> mStopping {false};
    uint64_t mNextId = firstRecordId();
    std::map<std::string, uint64_t> mVersions;
};

} // namespace zv::tavrin::server
