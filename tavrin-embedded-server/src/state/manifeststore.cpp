/*
 * Turns a request for files and folders into a manifest, the full list of items to send, and keeps
 * the manifests by id. create checks the paths, charges the request against its owner's caps and
 * starts a builder thread; build then walks the sources without the store's lock and takes it
 * again to publish the manifest as Ready or Failed. The caps are tested before, during and after
 * the walk, because other builds of the owner run meanwhile. saveState and loadState carry
 * finished manifests across a restart.
 */
#include "manifeststore.h"

#include "files/beneathroots.h"
#include "statefile.h"
#include "util/jsonbuild.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <iterator>
#include <new>
#include <set>
#include <system_error>
#include <thread>

namespace zv::tavrin::server {

// Everything a builder reads during its walk, held apart from the store so that no lock is needed.
// The shared pointer keeps the confinement alive until the build ends.
struct ManifestStore::Job final
{
    std::string id;
    std::vector<ManifestRequestItem> items;
    bool followLinks = true;
    std::shared_ptr<const PathConfinement> roots;
};

namespace {

// Each access bit grants its permission to the classes shown by the octal mask: 2 | 4 gives 0644
// and 2 | 4 | 8 gives 0755. Other bits are ignored.
uint32_t modeFromAccess(int access)
{
    uint32_t mode = 0;
    if (access & 2)
        mode |= 0444;
    if (access & 4)
        mode |= 0200;
    if (access & 8)
        mode |= 0111;
    return mode;
}

// What an item takes in a state file besides its two strings, at most: the
// compact layout's keys, punctuation and the longest numbers.
constexpr uint64_t kItemStateBytes = 136;
// The same for a manifest around its items.
constexpr uint64_t kManifestStateBytes = 128;

// An upper bound that is cheap to work out without building the JSON. A key or a longer number
// added to an item in saveState needs kItemStateBytes to grow with it.
uint64_t itemStateBytes(const std::string& target, const std::string& source)
{
    return kItemStateBytes + StateFile::stringBytes(target) + StateFile::stringBytes(source);
}

uint64_t manifestStateBytes(const std::string& id, const std::string& owner, const std::string& tokenSession,
                            const std::string& failure)
{
    return kManifestStateBytes + StateFile::stringBytes(id) + StateFile::stringBytes(owner) +
        StateFile::stringBytes(tokenSession) + StateFile::stringBytes(failure);
}

// The number named is the owner's whole cap, not the share still free, so a walk and overCap
// refuse with the same text.
std::string tooManyItems(uint64_t cap)
{
    return "Too many manifest items: at most " + std::to_string(cap) + " per user; delete manifests first";
}

// Walks the sources of a manifest beneath the creating session's roots: every
// file and folder is reached through a descriptor, links are followed (or left
// out) by BeneathRoots, and a folder is read through the descriptor it was
// found by.
struct Walker final
{
    bool followLinks;
    const BeneathRoots& roots;
    const std::atomic<bool>& stopping;
    // For a walk begun by build this list may already hold the items of earlier sources, so the
    // limit applies to the manifest as a whole.
    std::vector<ManifestItem>* out;
    // Device and inode of the folders on the current path, not of every folder visited. A folder
    // reached through two sibling links is therefore copied twice, and only a loop is cut.
    std::set<std::pair<dev_t, ino_t>> ancestors;
    std::string error;
    // What the owner's cap leaves for this manifest, which may be less than `cap`.
    uint64_t limit;
    // Set in the walkers of one folder's subfolders walked side by side: the items
    // of them all and of the walk that shared them out, held against the limit.
    std::atomic<uint64_t>* shared = nullptr;
    // Whether this walk may still share out a folder's subfolders (once).
    bool mayShare = false;
    // The owner's cap, for the refusal.
    uint64_t cap = 0;

    // Threads that walk the subfolders of one folder at once.
    static constexpr size_t kSharingThreads = 4;

    // The root is treated apart so that "/" and "etc" give "/etc" rather than "//etc".
    static std::string join(const std::string& a, const std::string& b)
    {
        if (a.empty())
            return b;
        return a == "/" ? "/" + b : a + "/" + b;
    }

    // Adds a mapped source (already normalised) under `target`.
    bool addSource(const std::string& path, const std::string& target)
    {
        // O_PATH yields a descriptor that can be examined without opening the contents, so a fifo
        // does not block. The link itself is opened, which leaves the choice to follow it to add.
        return add(roots.open(path, O_PATH, BeneathRoots::Final::NoFollow), path, target, true);
    }

    // Adds what `found` (an O_PATH descriptor of `path`, a link not followed)
    // refers to under `target`; `top` marks a mapped source.
    bool add(BeneathRoots::Opened found, const std::string& path, const std::string& target, bool top)
    {
        if (stopped() || full()) {
            return false;
        }
        struct stat st
        { };
        // Tested ahead of the general failure below: a path outside the roots ends the walk even
        // deep in a folder, where a vanished child would merely be skipped.
        if (found.error == BeneathRoots::kOutside) {
            error = BeneathRoots::outsideMessage(path);
            return false;
        }
        if (!found.ok() || ::fstat(found.fd.get(), &st) != 0) {
            return missing(path, top); // vanished while walking
        }
        if (S_ISLNK(st.st_mode)) {
            if (!followLinks) {
                return true;
            }
            // The link is resolved by BeneathRoots, so its target is held to the same roots.
            // `found` is replaced, and the item's source becomes the path this second open
            // reports.
            found = roots.open(found.path, O_PATH, BeneathRoots::Final::Follow);
            if (found.error == BeneathRoots::kOutside) {
                error = BeneathRoots::outsideMessage(path);
                return false;
            }
            if (!found.ok() || ::fstat(found.fd.get(), &st) != 0) {
                return missing(path, top); // a dangling link inside a folder: nothing to copy
            }
        }
        if (S_ISREG(st.st_mode)) {
            addFile(found.path, target, {true, static_cast<uint64_t>(st.st_size), st.st_mode & 07777u, st.st_mtime});
            return true;
        }
        if (!S_ISDIR(st.st_mode)) {
            return true; // sockets, fifos, devices are never sent
        }
        // Device and inode identify a folder whatever path led to it. If a/b/up links to a, the
        // key of a is already among the ancestors and the link adds nothing.
        const auto key = std::make_pair(st.st_dev, st.st_ino);
        if (ancestors.count(key) != 0) {
            return true; // a link back up the tree: copy the loop only once
        }
        ManifestItem item;
        item.target = target;
        item.source = found.path;
        item.type = ItemType::Folder;
        item.mode = st.st_mode & 07777;
        item.mtime = st.st_mtime;
        // Pushed before its children, so a folder precedes its contents in the list and an empty
        // folder is still recorded.
        push(std::move(item));

        // An O_PATH descriptor cannot be used to read a directory, hence a second, readable one
        // for the same folder.
        const BeneathRoots::Opened folder = BeneathRoots::reopenFolder(found);
        std::vector<std::string> names;
        // Unlike a vanished child, a folder that cannot be read fails the whole manifest instead
        // of leaving a silent gap.
        if (!folder.ok() || !readFolderNames(folder.fd.get(), names)) {
            error = "Cannot read folder: " + path;
            return false;
        }
        // The order a file system returns names in is arbitrary; sorting makes the item order
        // depend on the names alone.
        std::sort(names.begin(), names.end());
        ancestors.insert(key);
        const bool added = addChildren(folder, names, target);
        // Taken out again once the children are done, so that a sibling may still lead to this
        // folder.
        ancestors.erase(key);
        return added;
    }

    // What the manifest keeps of a plain file's status.
    struct FileStatus final
    {
        bool file = false;
        uint64_t size = 0;
        uint32_t mode = 0;
        int64_t mtime = 0;
    };

    // What a subfolder (or any other child that is not a plain file) held, walked
    // on a thread of its own.
    struct Subtree final
    {
        std::vector<ManifestItem> items;
        bool ok = true;
        bool outOfMemory = false;
        std::string error;
    };

    // The children of `folder` in name order. A plain file needs no descriptor
    // of its own: its status, read through the folder's without following a link,
    // is all the manifest keeps. The others of a folder that has several are
    // walked on a few threads at once, each into a list of its own, and joined in
    // the same order: a large tree is a stat call for each file.
    bool addChildren(const BeneathRoots::Opened& folder, const std::vector<std::string>& names,
                     const std::string& target)
    {
        std::vector<FileStatus> files(names.size());
        std::vector<size_t> others;
        for (size_t i = 0; i < names.size(); ++i) {
            struct stat st
            { };
            // A child whose status cannot be read goes to the others too; add then decides whether
            // it has vanished.
            if (::fstatat(folder.fd.get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
                files[i] = {true, static_cast<uint64_t>(st.st_size), st.st_mode & 07777u, st.st_mtime};
            } else {
                others.push_back(i);
            }
        }
        std::vector<Subtree> subtrees;
        if (mayShare && others.size() > 1) {
            // Cleared before the threads start, and their walkers get false as well, so one source
            // fans out at a single folder and the number of threads does not multiply with depth.
            mayShare = false;
            subtrees = walkShared(folder, names, target, others);
        }
        // `other` advances only past names that are not plain files, which matches the order of
        // `others`. For a file a, folder b, file c and folder d, `others` is {1, 3}, so
        // subtrees[0] belongs to b and subtrees[1] to d.
        for (size_t i = 0, other = 0; i < names.size(); ++i) {
            const std::string childPath = join(folder.path, names[i]);
            if (files[i].file) {
                if (stopped() || full()) {
                    return false;
                }
                addFile(childPath, join(target, names[i]), files[i]);
                continue;
            }
            // An empty list means nothing was shared out, and the child is walked here and now.
            if (subtrees.empty()) {
                if (!add(openChild(folder, names[i]), childPath, join(target, names[i]), false)) {
                    return false;
                }
                continue;
            }
            Subtree& subtree = subtrees[other++];
            if (subtree.outOfMemory) {
                throw std::bad_alloc(); // as on this thread
            }
            if (!subtree.ok) {
                // The failure reported is the first in name order, not the first to happen.
                error = std::move(subtree.error);
                return false;
            }
            std::move(subtree.items.begin(), subtree.items.end(), std::back_inserter(*out));
            // Swapping with an empty vector frees the storage at once, so the joined lists do not
            // pile up beside `out`.
            std::vector<ManifestItem>().swap(subtree.items);
            // A total equal to the limit is fine here, whereas full() refuses at that number
            // because it asks about one item more.
            if (itemCount() > limit) {
                // Walkers side by side may each take one more before they see the limit.
                error = tooManyItems(cap);
                return false;
            }
        }
        return true;
    }

    // Walks the children `others` of `folder` on up to kSharingThreads threads,
    // their items held against the limit together with those of this walk.
    std::vector<Subtree> walkShared(const BeneathRoots::Opened& folder, const std::vector<std::string>& names,
                                    const std::string& target, const std::vector<size_t>& others)
    {
        // Sized up front so that no element moves while threads write to it. The count below
        // starts with the folder's own files included: 20 items held and 10 names of which 3 are
        // others make 20 + 10 - 3 = 27.
        std::vector<Subtree> subtrees(others.size());
        // The folder's own files are listed once the subfolders are walked.
        std::atomic<uint64_t> count {out->size() + names.size() - others.size()};
        // Each index is handed out once, so every subtree has a single writer and needs no lock.
        std::atomic<size_t> next {0};
        const auto work = [&] {
            for (size_t k = next++; k < others.size(); k = next++) {
                Subtree& subtree = subtrees[k];
                const std::string& name = names[others[k]];
                try {
                    // Items, ancestors and error belong to this walker alone; the roots, the stop
                    // flag and the count are shared. The ancestors are copied because each branch
                    // adds and removes its own.
                    Walker walker {followLinks, roots, stopping, &subtree.items, ancestors, {}, limit, &count,
                                   false, cap};
                    subtree.ok =
                        walker.add(openChild(folder, name), join(folder.path, name), join(target, name), false);
                    subtree.error = std::move(walker.error);
                } catch (const std::bad_alloc&) {
                    // An exception that left a helper's function would end the process. The flag
                    // carries it to addChildren, which throws it again on the thread that joined
                    // the helpers.
                    subtree.outOfMemory = true;
                }
            }
        };
        std::vector<std::thread> helpers;
        // Reserved first, so adding a helper does not reallocate the vector while others already
        // run.
        helpers.reserve(kSharingThreads);
        try {
            // This thread counts as one of the walkers: two others start one helper, four or more
            // start three.
            while (helpers.size() + 1 < std::min(kSharingThreads, others.size())) {
                helpers.emplace_back(work);
            }
        } catch (const std::system_error&) {
            // Fewer helpers: this thread walks the rest.
        }
        work();
        // The helpers use this function's locals by reference, so all must have ended before it
        // returns.
        for (std::thread& helper : helpers) {
            helper.join();
        }
        return subtrees;
    }

    static BeneathRoots::Opened openChild(const BeneathRoots::Opened& folder, const std::string& name)
    {
        BeneathRoots::Opened child;
        // Opened relative to the folder's descriptor, so renaming a parent meanwhile cannot lead
        // elsewhere. With O_PATH, O_NOFOLLOW opens a link itself instead of failing on it.
        child.fd = Descriptor(::openat(folder.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        child.error = child.fd ? 0 : errno;
        child.path = join(folder.path, name);
        return child;
    }

    void push(ManifestItem item)
    {
        out->push_back(std::move(item));
        // Keeps the common count in step with the separate lists, which is how parallel walkers
        // notice that together they have reached the limit.
        if (shared != nullptr) {
            ++*shared;
        }
    }

    uint64_t itemCount() const { return shared != nullptr ? shared->load() : out->size(); }

    // Stops a walk that would hold more items than its owner may.
    bool full()
    {
        if (itemCount() < limit) {
            return false;
        }
        error = tooManyItems(cap);
        return true;
    }

    bool stopped()
    {
        // Looked at between items, so a shutdown in the middle of a large tree need not wait for
        // the walk to finish.
        if (stopping) {
            error = "Server is shutting down";
        }
        return stopping;
    }

    void addFile(const std::string& source, const std::string& target, const FileStatus& status)
    {
        ManifestItem item;
        item.target = target;
        item.source = source;
        item.type = ItemType::File;
        item.size = status.size;
        item.mode = status.mode;
        item.mtime = status.mtime;
        push(std::move(item));
    }

    // A source named in the request must exist, or the build fails. Something below it may
    // disappear during the walk, and that counts as success with no item added.
    bool missing(const std::string& path, bool top)
    {
        if (top) {
            error = "Source file not found: " + path;
            return false;
        }
        return true;
    }
};

} // namespace

ManifestStore::ManifestStore(ManifestCaps caps)
    : mCaps(caps)
{
}

ManifestStore::~ManifestStore()
{
    // Set before the joins so that running walks stop early. The builders use this object's
    // members, so they must end before it is destroyed.
    mStopping = true;
    for (auto& t : mBuilders) {
        if (t.first.joinable()) {
            t.first.join();
        }
    }
}

// Splits a path into its parts, dropping empty ones and ".": "/a//./b/" gives a and b. A ".." is
// refused rather than resolved, and so is a zero byte, at which system calls would cut the path
// short. On false, `parts` may be partly filled.
bool ManifestStore::splitClean(const std::string& path, std::vector<std::string>* parts)
{
    parts->clear();
    if (path.find('\0') != std::string::npos) {
        return false;
    }
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) {
            j = path.size();
        }
        const std::string part = path.substr(i, j - i);
        if (part == "..") {
            return false;
        }
        if (!part.empty() && part != ".") {
            parts->push_back(part);
        }
        i = j + 1;
    }
    return true;
}

// No parts give "/" when absolute and an empty string otherwise.
std::string ManifestStore::joinParts(const std::vector<std::string>& parts, bool absolute)
{
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0)
            out += "/";
        out += parts[i];
    }
    return out;
}

// Rewrites targets and sources in place to their normalised form. When it returns false, items
// before the bad one have already been changed, so the list should not be used further.
bool ManifestStore::checkItems(std::vector<ManifestRequestItem>& items, bool relativeTargets,
                               const PathConfinement* roots, std::string* error)
{
    std::set<std::string> targets;
    for (auto& item : items) {
        std::vector<std::string> parts;
        const bool absolute = !item.target.empty() && item.target[0] == '/';
        // The two flags must differ: a relative request refuses "/a" and an absolute one refuses
        // "a". A target such as "." has no parts left and is accepted in neither form, while "/"
        // may stand in an absolute request.
        if (item.target.empty() || absolute == relativeTargets || !splitClean(item.target, &parts) ||
            (parts.empty() && relativeTargets)) {
            *error = "Invalid target path: " + item.target;
            return false;
        }
        const std::string clean = joinParts(parts, absolute);
        // Compared after normalising, so "a/b" and "a//b" count as the same target and the second
        // is refused.
        if (!targets.insert(clean).second) {
            *error = "Invalid target path: " + item.target;
            return false;
        }
        item.target = clean;
        // A described item brings its own size and access, so its source is checked for form
        // alone. Any other item needs roots, and refusing null ones here is what lets build
        // dereference job->roots.
        if (item.described) {
            std::vector<std::string> srcParts;
            if (item.source.empty() || item.source[0] != '/' || !splitClean(item.source, &srcParts)) {
                *error = "Invalid path: " + item.source;
                return false;
            }
            item.source = joinParts(srcParts, true);
        } else {
            const PathConfinement::Result checked = roots ? roots->check(item.source, true) : PathConfinement::Result {};
            if (!checked.ok) {
                *error = roots ? checked.message : "No file system for this session";
                return false;
            }
            item.source = checked.path;
        }
    }
    return true;
}

bool ManifestStore::create(const std::string& owner, const std::string& tokenSession,
                           std::vector<ManifestRequestItem> items, bool relativeTargets, bool followLinks,
                           std::shared_ptr<const PathConfinement> roots, std::string* manifestId, std::string* error)
{
    if (!checkItems(items, relativeTargets, roots.get(), error)) {
        return false;
    }

    auto job = std::make_shared<Job>();
    job->items = std::move(items);
    job->followLinks = followLinks;
    job->roots = std::move(roots);

    // Held from the count of the owner's usage until the new manifest is charged; otherwise two
    // requests at once could both fit under the cap. The path checks are done before it is taken.
    std::lock_guard<std::mutex> lock(mMutex);
    const Usage usage = usageLocked(owner, {});
    // Equality already refuses, because the new manifest would be one more.
    if (usage.manifests >= mCaps.manifests) {
        *error =
            "Too many manifests: at most " + std::to_string(mCaps.manifests) + " per user; delete manifests first";
        return false;
    }
    // The walk of a folder adds more, checked when it ends; what the request
    // names is known now.
    uint64_t requestBytes = manifestStateBytes(std::to_string(mNextId), owner, tokenSession, {});
    for (const auto& item : job->items) {
        requestBytes += itemStateBytes(item.target, item.source);
    }
    *error = overCap(usage, job->items.size(), requestBytes);
    if (!error->empty()) {
        return false;
    }
    // The id is used up only after every check has passed, so a refused request takes none.
    job->id = std::to_string(mNextId++);
    Manifest m;
    m.manifestId = job->id;
    m.owner = owner;
    m.tokenSession = tokenSession;
    // Charged from now on, not only once built: a request that comes before the
    // build ends must see it, however quickly the requests follow each other.
    m.stateBytes = requestBytes;
    // Stands in for the item count while the manifest is being built and its list is still empty.
    m.requestedItems = job->items.size();
    mManifests.emplace(job->id, std::move(m));
    mOrder.push_back(job->id);
    *manifestId = job->id;
    // The builder needs mMutex before it looks for its manifest, so it cannot run ahead of this
    // function.
    startBuildLocked(job);
    return true;
}

// Called with mMutex held. Only threads whose flag is set are joined: they are past their last use
// of the mutex, while joining one still in build would deadlock, as it waits for the lock held
// here.
void ManifestStore::startBuildLocked(const std::shared_ptr<Job>& job)
{
    for (auto it = mBuilders.begin(); it != mBuilders.end();) {
        if (*it->second) {
            it->first.join();
            it = mBuilders.erase(it);
        } else {
            ++it;
        }
    }
    // Shared by the thread and its entry in mBuilders, so the flag lives as long as either needs
    // it.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    mBuilders.emplace_back(std::thread([this, job, finished] {
                               build(job);
                               *finished = true;
                           }),
                           finished);
}

// Uses the same formulas as create, so the charge made before the build and the one made after it
// can be compared.
uint64_t ManifestStore::stateBytesOf(const Manifest& m)
{
    uint64_t bytes = manifestStateBytes(m.manifestId, m.owner, m.tokenSession, m.failure);
    for (const ManifestItem& item : m.items) {
        bytes += itemStateBytes(item.target, item.source);
    }
    return bytes;
}

// Adds up what the owner holds, leaving out `except` so that a build does not count itself. Failed
// manifests count too, until they are removed. The caller must hold mMutex.
ManifestStore::Usage ManifestStore::usageLocked(const std::string& owner, const std::string& except) const
{
    Usage usage;
    for (const auto& [id, m] : mManifests) {
        if (m.owner == owner && id != except) {
            ++usage.manifests;
            usage.items += m.state == ManifestState::Building ? m.requestedItems : m.items.size();
            usage.stateBytes += m.stateBytes;
        }
    }
    return usage;
}

// Returns an empty string when the additions fit; landing exactly on a cap is allowed.
std::string ManifestStore::overCap(const Usage& usage, uint64_t items, uint64_t stateBytes) const
{
    if (usage.items + items > mCaps.items) {
        return tooManyItems(mCaps.items);
    }
    if (usage.stateBytes + stateBytes > mCaps.stateBytes) {
        // Whole mebibytes read better in the message: 8388608 >> 20 prints as "8 MiB", while 1000
        // prints as "1000 bytes".
        const bool mebibytes = mCaps.stateBytes % (1024 * 1024) == 0;
        return "Too many manifests: at most " +
            (mebibytes ? std::to_string(mCaps.stateBytes >> 20) + " MiB" : std::to_string(mCaps.stateBytes) + " bytes") +
            " of manifests per user; delete manifests first";
    }
    return {};
}

// Runs on a builder thread. mMutex is taken briefly to learn the limit and again to publish, so
// other calls are not held up by a slow disk.
void ManifestStore::build(const std::shared_ptr<Job>& job)
{
    std::vector<ManifestItem> out;
    std::string failure;
    uint64_t limit = mCaps.items;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = mManifests.find(job->id);
        if (it != mManifests.end()) {
            // Taking the smaller value keeps the unsigned subtraction from wrapping: a cap of 100
            // with 30 used leaves 70, and with 120 used leaves 0.
            limit -= std::min(limit, usageLocked(it->second.owner, job->id).items);
        }
    }
    for (const auto& req : job->items) {
        // Described items are recorded as the request gave them, without a look at the file
        // system.
        if (req.described) {
            ManifestItem item;
            item.target = req.target;
            item.source = req.source;
            item.type = (req.flags & 2) ? ItemType::Folder : ItemType::File;
            item.size = item.type == ItemType::File ? req.size : 0;
            item.mode = modeFromAccess(req.access);
            item.described = true;
            out.push_back(std::move(item));
            continue;
        }
        const BeneathRoots roots(*job->roots);
        // `out` is common to all sources, while each source gets a fresh walker that may share out
        // one folder.
        Walker w {job->followLinks, roots, mStopping, &out, {}, {}, limit, nullptr, true, mCaps.items};
        if (!w.addSource(req.source, req.target)) {
            failure = w.error;
            break;
        }
    }

    std::lock_guard<std::mutex> lock(mMutex);
    // The manifest may have been removed during the walk, in which case the result is dropped.
    auto it = mManifests.find(job->id);
    if (it != mManifests.end()) {
        Manifest& m = it->second;
        if (failure.empty()) {
            // Moved in before the check because stateBytesOf measures the items the manifest
            // holds.
            m.items = std::move(out);
            // Other builds of the owner may have ended meanwhile.
            failure = overCap(usageLocked(m.owner, m.manifestId), m.items.size(), stateBytesOf(m));
        }
        if (failure.empty()) {
            for (const auto& item : m.items) {
                if (item.type == ItemType::File) {
                    ++m.totalFiles;
                    m.totalSize += item.size;
                }
            }
            m.state = ManifestState::Ready;
        } else {
            // A failed manifest stays in the store with its reason, but without items, so it costs
            // its owner little.
            m.items.clear();
            m.state = ManifestState::Failed;
            m.failure = failure;
        }
        // Worked out last, since the failure text is part of the charge.
        m.stateBytes = stateBytesOf(m);
        changedLocked(m.owner);
    }
    // Sent even when the manifest is gone, as waitBuilt treats a missing one as finished.
    mBuilt.notify_all();
}

std::optional<Manifest> ManifestStore::get(const std::string& id) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mManifests.find(id);
    if (it == mManifests.end()) {
        return std::nullopt;
    }
    return it->second;
}

// The limit counts manifests that passed `visible`, not those looked at. The callback runs under
// mMutex and must not call back into the store.
std::vector<Manifest> ManifestStore::list(const Visible& visible, size_t limit) const
{
    std::vector<Manifest> out;
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& id : mOrder) {
        if (out.size() >= limit) {
            break;
        }
        const Manifest& m = mManifests.at(id);
        if (!visible || visible(m)) {
            Manifest copy;
            copy.manifestId = m.manifestId;
            copy.owner = m.owner;
            copy.tokenSession = m.tokenSession;
            copy.state = m.state;
            copy.failure = m.failure;
            copy.totalFiles = m.totalFiles;
            copy.totalSize = m.totalSize;
            out.push_back(std::move(copy)); // lists carry the totals, not the items
        }
    }
    return out;
}

bool ManifestStore::remove(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mManifests.find(id);
    if (found == mManifests.end()) {
        return false;
    }
    // Done before the erase, which would leave `found` and its owner dangling.
    changedLocked(found->second.owner);
    mManifests.erase(found);
    mOrder.erase(std::remove(mOrder.begin(), mOrder.end(), id), mOrder.end());
    return true;
}

std::map<std::string, uint64_t> ManifestStore::versions() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mVersions;
}

JsonNode ManifestStore::saveState(const std::string& owner) const
{
    JsonNode manifests = json::array();
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& id : mOrder) {
        const Manifest& m = mManifests.at(id);
        // A manifest still being built has no items worth saving, so one interrupted by a restart
        // does not come back.
        if (m.state == ManifestState::Building || m.owner != owner) {
            continue;
        }
        JsonNode node = json::object();
        json::set(node, "manifestId", m.manifestId);
        json::set(node, "owner", m.owner);
        json::set(node, "tokenSession", m.tokenSession);
        // This text alone tells loadState the outcome: empty means Ready, anything else Failed.
        json::set(node, "failure", m.state == ManifestState::Failed ? m.failure : std::string());
        JsonNode items = json::array();
        for (const ManifestItem& item : m.items) {
            JsonNode i = json::object();
            json::set(i, "target", item.target);
            json::set(i, "source", item.source);
            json::set(i, "folder", item.type == ItemType::Folder);
            json::set(i, "size", item.size);
            json::set(i, "mode", static_cast<uint64_t>(item.mode));
            json::set(i, "mtime", static_cast<int64_t>(item.mtime));
            json::set(i, "described", item.described);
            json::append(items, std::move(i));
        }
        json::set(node, "items", std::move(items));
        json::append(manifests, std::move(node));
    }
    JsonNode state = json::object();
    json::set(state, "manifests", std::move(manifests));
    return state;
}

void ManifestStore::loadState(const JsonNode& state)
{
    // Everything is read into this list first, so an exception from a damaged tree leaves the
    // store untouched.
    std::vector<Manifest> loaded;
    const JsonNode& manifests = StateFile::array(state, "manifests");
    for (size_t i = 0; i < manifests.size(); ++i) {
        const JsonNode& node = manifests.at(i);
        Manifest m;
        m.manifestId = StateFile::field<std::string>(node, "manifestId");
        m.owner = StateFile::field<std::string>(node, "owner");
        m.tokenSession = StateFile::field<std::string>(node, "tokenSession");
        m.failure = StateFile::field<std::string>(node, "failure");
        m.state = m.failure.empty() ? ManifestState::Ready : ManifestState::Failed;
        const JsonNode& items = StateFile::array(node, "items");
        for (size_t k = 0; k < items.size(); ++k) {
            const JsonNode& i = items.at(k);
            ManifestItem item;
            item.target = StateFile::field<std::string>(i, "target");
            item.source = StateFile::field<std::string>(i, "source");
            item.type = StateFile::field<bool>(i, "folder") ? ItemType::Folder : ItemType::File;
            item.size = StateFile::field<uint64_t>(i, "size");
            item.mode = StateFile::field<unsigned>(i, "mode");
            item.mtime = StateFile::field<int64_t>(i, "mtime");
            item.described = StateFile::field<bool>(i, "described");
            // The totals are not in the saved state and are counted again from the items.
            if (item.type == ItemType::File) {
                ++m.totalFiles;
                m.totalSize += item.size;
            }
            m.items.push_back(std::move(item));
        }
        m.stateBytes = stateBytesOf(m);
        loaded.push_back(std::move(m));
    }
    std::lock_guard<std::mutex> lock(mMutex);
    for (Manifest& m : loaded) {
        // New manifests must never take an id a link or transfer still refers to.
        const uint64_t number = std::strtoull(m.manifestId.c_str(), nullptr, 10);
        // Loading id 7 makes the next id at least 8; text that is no number reads as 0 and leaves
        // a counter that is already 1 or more unchanged.
        mNextId = std::max(mNextId, number + 1);
        // A known id is replaced and keeps its place, so mOrder holds it once.
        if (mManifests.count(m.manifestId) == 0) {
            mOrder.push_back(m.manifestId);
        }
        changedLocked(m.owner);
        // Copied first, because the move below empties `m`.
        const std::string id = m.manifestId;
        mManifests[id] = std::move(m);
    }
}

// Returns false just when the time runs out with the build still going; a failed, removed or
// unknown manifest gives true. The wait releases mMutex, without which the builder could not
// publish its result.
bool ManifestStore::waitBuilt(const std::string& id, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mBuilt.wait_for(lock, timeout, [&] {
        auto it = mManifests.find(id);
        return it == mManifests.end() || it->second.state != ManifestState::Building;
    });
}

} // namespace zv::tavrin::server
