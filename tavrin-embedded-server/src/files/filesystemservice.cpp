#include "filesystemservice.h"

#include "util/textutil.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace zv::tavrin::server {

namespace {

using Outcome = FileSystemService::Outcome;

Outcome failure(const std::string& message, const std::string& errorType)
{
    return Outcome {false, message, errorType};
}

// The refusal of a failed walk or file-system call. EXDEV is the walk's kOutside:
// the one call that answers it for another reason, a rename, is told apart there.
Outcome errnoFailure(int error, const std::string& path)
{
    if (error == BeneathRoots::kOutside)
        return failure(BeneathRoots::outsideMessage(path), "PermissionDenied");
    switch (error) {
    case ENOENT:
    case ENOTDIR: return failure("No such file or folder: " + path, "NotFound");
    case EACCES:
    case EPERM:
    case EROFS: return failure("Permission denied: " + path, "PermissionDenied");
    case ELOOP: return failure("Too many levels of symbolic links: " + path, "InvalidParameter");
    default: return failure(path + ": " + std::strerror(error), "Internal");
    }
}

// Access of `name` in dirFd, never through a link: an entry that is no link is
// asked with AT_SYMLINK_NOFOLLOW, a link's target through its own descriptor
// ("" and AT_EMPTY_PATH).
// One call answers for reading and writing together in the usual case (what grants
// both grants each); when it refuses, each is asked alone, as one may still be granted.
// Execution is not asked of a file without any execute bit in `mode` (its stat): the
// kernel refuses it to everyone then, root too, and a large folder of such files is
// described with a third fewer calls.
int accessOf(int dirFd, const char* name, int flags, mode_t mode)
{
    int bits = 0;
    if (::faccessat(dirFd, name, R_OK | W_OK, AT_EACCESS | flags) == 0) {
        bits |= FileSystemService::Readable | FileSystemService::Writable;
    } else {
        if (::faccessat(dirFd, name, R_OK, AT_EACCESS | flags) == 0)
            bits |= FileSystemService::Readable;
        if (::faccessat(dirFd, name, W_OK, AT_EACCESS | flags) == 0)
            bits |= FileSystemService::Writable;
    }
    const bool mayExecute = S_ISDIR(mode) || (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    if (mayExecute && ::faccessat(dirFd, name, X_OK, AT_EACCESS | flags) == 0)
        bits |= FileSystemService::Executable;
    return bits;
}

int accessOf(const BeneathRoots::Opened& opened, mode_t mode)
{
    return accessOf(opened.fd.get(), "", AT_EMPTY_PATH, mode);
}

int typeOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return FileSystemService::Folder;
    if (S_ISREG(mode))
        return FileSystemService::File;
    return FileSystemService::Special;
}

// Runs work(begin, end) over [0, count) in slices on a few threads when count is
// large, on this thread alone otherwise (or when no thread can be started). What a
// slice throws (out of memory) is thrown here once every slice has ended.
void inSlices(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work)
{
    // A listing costs a stat and an access check or two per entry: the entries of a
    // large folder are described side by side, on as many threads as there are cores
    // up to eight, so that its client sees it sooner.
    constexpr std::size_t kPerThread = 8192;
    constexpr std::size_t kMaxThreads = 8;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t slices = std::min({count / kPerThread + 1, kMaxThreads, cores});
    const std::size_t size = count / slices + 1;
    std::vector<std::exception_ptr> failures(slices + 1);
    const auto guarded = [&work](std::size_t begin, std::size_t end, std::exception_ptr& failure) {
        try {
            work(begin, end);
        } catch (...) {
            failure = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    std::size_t begin = size; // the first slice is this thread's own
    try {
        for (; begin < count; begin += size) {
            std::exception_ptr& failure = failures[helpers.size() + 1];
            helpers.emplace_back(guarded, begin, std::min(count, begin + size), std::ref(failure));
        }
    } catch (const std::system_error&) {
        guarded(begin, count, failures.back()); // what no helper took
    }
    guarded(0, std::min(count, size), failures.front());
    for (auto& helper : helpers)
        helper.join();
    for (const auto& failure : failures) {
        if (failure)
            std::rethrow_exception(failure);
    }
}

Descriptor openChildFolder(int parentFd, const std::string& name)
{
    return Descriptor(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Adds up the sizes below a folder. The walk holds at most MaxOpen + 1
// descriptors however deep the tree: folders further up are closed on the way
// down and opened again through ".." on the way back (checked to be the same
// folder), so that jobs on deep trees cannot use up the server's descriptors.
class DiskUsageWalk final
{
public:
    static constexpr std::size_t MaxOpen = 16;
    static constexpr std::size_t MaxDepth = 4096;

    explicit DiskUsageWalk(const std::atomic<bool>& cancelled)
        : mCancelled(cancelled)
    {
    }

    // Unreadable sub-folders are skipped: a size of what can be seen is more use
    // to the client than no size at all.
    std::uint64_t walk(int rootFd)
    {
        mStack.emplace_back();
        if (!readFolderNames(rootFd, mStack.back().names))
            return mTotal;
        while (!mStack.empty() && !mCancelled.load()) {
            Frame& top = mStack.back();
            if (top.next == top.names.size()) {
                leave();
                continue;
            }
            const std::string& name = top.names[top.next++];
            const int folderFd = mStack.size() == 1 ? rootFd : top.fd.get();
            struct stat st
            { };
            if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISREG(st.st_mode))
                addFile(st);
            else if (S_ISDIR(st.st_mode) && mStack.size() <= MaxDepth)
                enter(folderFd, name, st);
        }
        return mTotal;
    }

private:
    struct Frame
    {
        Descriptor fd; // of every folder but the first; closed while far up
        dev_t device = 0;
        ino_t inode = 0;
        std::vector<std::string> names;
        std::size_t next = 0;
    };

    void addFile(const struct stat& st)
    {
        if (st.st_nlink > 1 && !mSeenLinked.emplace(st.st_dev, st.st_ino).second)
            return;
        mTotal += static_cast<std::uint64_t>(st.st_size);
    }

    void enter(int parentFd, const std::string& name, const struct stat& st)
    {
        Frame child;
        child.fd = openChildFolder(parentFd, name);
        if (!child.fd || !readFolderNames(child.fd.get(), child.names))
            return;
        child.device = st.st_dev;
        child.inode = st.st_ino;
        mStack.push_back(std::move(child));
        if (mStack.size() > MaxOpen + 1)
            mStack[mStack.size() - 1 - MaxOpen].fd.close();
    }

    // Ends the deepest folder and opens its parent again when it was closed; a
    // parent that is no longer where it was ends with what it has counted.
    void leave()
    {
        const std::size_t leaving = mStack.size() - 1;
        if (leaving >= 2 && !mStack[leaving - 1].fd) {
            Frame& above = mStack[leaving - 1];
            Descriptor fd(::openat(mStack.back().fd.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat st
            { };
            if (fd && ::fstat(fd.get(), &st) == 0 && st.st_dev == above.device && st.st_ino == above.inode)
                above.fd = std::move(fd);
            else
                above.next = above.names.size();
        }
        mStack.pop_back();
    }

    const std::atomic<bool>& mCancelled;
    std::vector<Frame> mStack;
    std::set<std::pair<dev_t, ino_t>> mSeenLinked;
    std::uint64_t mTotal = 0;
};

// Removes a folder tree below parentFd without following any link.
int removeTree(int parentFd, const std::string& name, const std::atomic<bool>& cancelled, int depth)
{
    {
        const Descriptor folder = openChildFolder(parentFd, name);
        if (!folder)
            return errno;
        std::vector<std::string> names;
        if (!readFolderNames(folder.get(), names))
            return errno ? errno : EIO;
        for (const auto& child : names) {
            if (cancelled.load())
                return ECANCELED;
            struct stat st
            { };
            if (::fstatat(folder.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue;
                return errno;
            }
            if (S_ISDIR(st.st_mode)) {
                if (depth > 4096)
                    return ELOOP;
                if (const int error = removeTree(folder.get(), child, cancelled, depth + 1))
                    return error;
            } else if (::unlinkat(folder.get(), child.c_str(), 0) != 0 && errno != ENOENT) {
                return errno;
            }
        }
    }
    return ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

} // namespace

FileSystemService::FileSystemService(const PathConfinement& confinement, bool readOnly)
    : mConfinement(confinement)
    , mRoots(confinement)
    , mReadOnly(readOnly)
{
}

int FileSystemService::maskAccess(int access) const
{
    return mReadOnly ? (access & ~Writable) : access;
}

bool FileSystemService::isPresentableName(const std::string& name)
{
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\')
            return false;
    }
    if (!text::isValidUtf8(name))
        return false;
    // C1 control characters (U+0080..U+009F, encoded C2 80..C2 9F) are control characters too.
    for (size_t i = 0; i + 1 < name.size(); ++i)
        if (static_cast<unsigned char>(name[i]) == 0xc2 && static_cast<unsigned char>(name[i + 1]) <= 0x9f)
            return false;
    return true;
}

FileSystemService::Outcome FileSystemService::describe(const BeneathRoots::Opened& folder, const std::string& name,
                                                       Entry& entry) const
{
    struct stat st
    { };
    if (::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errnoFailure(errno, PathConfinement::joinPath(folder.path, name));
    entry.name = name;
    if (!S_ISLNK(st.st_mode)) {
        entry.type = typeOf(st.st_mode);
        entry.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
        entry.mtime = st.st_mtime;
        entry.access = maskAccess(accessOf(folder.fd.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, st.st_mode));
        return {};
    }
    // A link is described by its target, but only while the target stays inside
    // the roots; one that leads out is shown as dangling.
    entry.type = Link;
    entry.mtime = st.st_mtime;
    const BeneathRoots::Opened target =
        mRoots.open(PathConfinement::joinPath(folder.path, name), O_PATH, BeneathRoots::Final::Follow);
    struct stat targetStatus
    { };
    if (target.ok() && ::fstat(target.fd.get(), &targetStatus) == 0) {
        entry.type |= typeOf(targetStatus.st_mode);
        entry.size = S_ISREG(targetStatus.st_mode) ? static_cast<std::uint64_t>(targetStatus.st_size) : 0;
        entry.mtime = targetStatus.st_mtime;
        entry.access = maskAccess(accessOf(target, targetStatus.st_mode));
    }
    return {};
}

FileSystemService::Outcome FileSystemService::listRoots(std::vector<Entry>& entries) const
{
    for (const auto& root : mConfinement.roots()) {
        Entry entry;
        entry.name = root;
        entry.type = Root;
        const BeneathRoots::Opened opened = mRoots.open(root, O_PATH, BeneathRoots::Final::Follow);
        struct stat st
        { };
        if (opened.ok() && ::fstat(opened.fd.get(), &st) == 0) {
            entry.mtime = st.st_mtime;
            entry.access = maskAccess(accessOf(opened, st.st_mode));
        }
        entries.push_back(entry);
    }
    return {};
}

FileSystemService::Outcome FileSystemService::findExisting(const std::string& path, Existing& found) const
{
    const auto normalized = PathConfinement::normalized(path);
    if (!normalized.ok)
        return failure(normalized.message, normalized.errorType);
    found.path = normalized.path;
    found.opened = mRoots.open(found.path, O_PATH, BeneathRoots::Final::Follow);
    if (!found.opened.ok())
        return errnoFailure(found.opened.error, found.path);
    if (::fstat(found.opened.fd.get(), &found.status) != 0)
        return errnoFailure(errno, found.path);
    return {};
}

FileSystemService::Outcome FileSystemService::findParent(const std::string& path, BeneathRoots::Missing missing,
                                                         BeneathRoots::Parent& parent) const
{
    parent = mRoots.openParent(path, missing);
    return parent.folder.ok() ? Outcome {} : errnoFailure(parent.folder.error, path);
}

FileSystemService::Outcome FileSystemService::list(const std::string& path, bool directory,
                                                   std::vector<Entry>& entries) const
{
    Existing found;
    const Outcome located = findExisting(path, found);
    if (!located.ok)
        return located;
    if (!S_ISDIR(found.status.st_mode))
        return failure("Not a folder: " + found.path, "InvalidParameter");
    if (directory) {
        Entry entry;
        entry.name = ".";
        entry.type = Folder;
        entry.mtime = found.status.st_mtime;
        entry.access = maskAccess(accessOf(found.opened, found.status.st_mode));
        entries.push_back(entry);
        return {};
    }
    const BeneathRoots::Opened folder = BeneathRoots::reopenFolder(found.opened);
    if (!folder.ok())
        return errnoFailure(folder.error, found.path);
    std::vector<std::string> names;
    if (!readFolderNames(folder.fd.get(), names))
        return errnoFailure(errno, found.path);
    names.erase(
        std::remove_if(names.begin(), names.end(), [](const std::string& name) { return !isPresentableName(name); }),
        names.end());
    std::vector<Entry> described(names.size());
    std::vector<char> present(names.size(), 0);
    inSlices(names.size(), [&](std::size_t begin, std::size_t end) {
        // An entry that vanished between the read and the stat is simply left out.
        for (std::size_t i = begin; i < end; ++i)
            present[i] = describe(folder, names[i], described[i]).ok;
    });
    entries.reserve(entries.size() + described.size());
    for (std::size_t i = 0; i < described.size(); ++i) {
        if (present[i])
            entries.push_back(std::move(described[i]));
    }
    return {};
}

FileSystemService::Outcome FileSystemService::diskUsage(const std::string& path, std::uint64_t& total,
                                                        const std::atomic<bool>& cancelled) const
{
    Existing found;
    const Outcome located = findExisting(path, found);
    if (!located.ok)
        return located;
    if (S_ISREG(found.status.st_mode)) {
        total = static_cast<std::uint64_t>(found.status.st_size);
        return {};
    }
    if (!S_ISDIR(found.status.st_mode)) {
        total = 0;
        return {};
    }
    const BeneathRoots::Opened folder = BeneathRoots::reopenFolder(found.opened);
    if (!folder.ok())
        return errnoFailure(folder.error, found.path);
    DiskUsageWalk walk(cancelled);
    const std::uint64_t walked = walk.walk(folder.fd.get());
    if (cancelled.load())
        return failure("Request cancelled", "Internal");
    total = walked;
    return {};
}

FileSystemService::Outcome FileSystemService::makeFolder(const std::string& path) const
{
    const auto checked = mConfinement.check(path, false);
    if (!checked.ok)
        return failure(checked.message, checked.errorType);
    if (mReadOnly)
        return failure("Permission denied: " + checked.path, "PermissionDenied");
    if (mConfinement.isRoot(checked.path)) {
        const BeneathRoots::Opened root = mRoots.open(checked.path, O_PATH, BeneathRoots::Final::Follow);
        return root.ok() ? failure("Folder already exists: " + checked.path, "Conflict")
                         : errnoFailure(root.error, checked.path);
    }
    // Missing parents are made on the way, one component at a time through
    // descriptors, never through a link.
    BeneathRoots::Parent parent;
    const Outcome located = findParent(checked.path, BeneathRoots::Missing::Create, parent);
    if (!located.ok)
        return located;
    if (::mkdirat(parent.folder.fd.get(), parent.name.c_str(), 0777) == 0)
        return {};
    if (errno != EEXIST)
        return errnoFailure(errno, checked.path);
    struct stat st
    { };
    const bool folder = ::fstatat(parent.folder.fd.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode);
    return folder ? failure("Folder already exists: " + checked.path, "Conflict")
                  : failure("Target exists: " + checked.path, "Conflict");
}

FileSystemService::Outcome FileSystemService::remove(const std::string& path, const std::atomic<bool>& cancelled) const
{
    const auto checked = mConfinement.check(path, false);
    if (!checked.ok)
        return failure(checked.message, checked.errorType);
    if (mReadOnly || checked.path == "/" || mConfinement.isRoot(checked.path))
        return failure("Permission denied: " + checked.path, "PermissionDenied");
    BeneathRoots::Parent parent;
    const Outcome located = findParent(checked.path, BeneathRoots::Missing::Fail, parent);
    if (!located.ok)
        return located;
    const int parentFd = parent.folder.fd.get();
    struct stat st
    { };
    if (::fstatat(parentFd, parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errnoFailure(errno, checked.path);
    if (S_ISDIR(st.st_mode)) {
        const int error = removeTree(parentFd, parent.name, cancelled, 0);
        if (error == ECANCELED)
            return failure("Request cancelled", "Internal");
        if (error)
            return errnoFailure(error, checked.path);
        return {};
    }
    if (::unlinkat(parentFd, parent.name.c_str(), 0) != 0)
        return errnoFailure(errno, checked.path);
    return {};
}

FileSystemService::Outcome FileSystemService::move(const std::string& path, const std::string& newPath) const
{
    const auto from = mConfinement.check(path, false);
    if (!from.ok)
        return failure(from.message, from.errorType);
    const auto to = mConfinement.check(newPath, false);
    if (!to.ok)
        return failure(to.message, to.errorType);
    if (mReadOnly || from.path == "/" || mConfinement.isRoot(from.path))
        return failure("Permission denied: " + from.path, "PermissionDenied");
    if (to.path == "/" || mConfinement.isRoot(to.path))
        return failure("Target exists: " + to.path, "Conflict");
    if (PathConfinement::isInside(to.path, from.path))
        return failure("Cannot move a folder into itself: " + to.path, "InvalidParameter");

    BeneathRoots::Parent fromParent;
    Outcome located = findParent(from.path, BeneathRoots::Missing::Fail, fromParent);
    if (!located.ok)
        return located;
    BeneathRoots::Parent toParent;
    located = findParent(to.path, BeneathRoots::Missing::Fail, toParent);
    if (!located.ok)
        return located;
    const int fromFd = fromParent.folder.fd.get();
    const int toFd = toParent.folder.fd.get();
    const char* fromName = fromParent.name.c_str();
    const char* toName = toParent.name.c_str();
    struct stat st
    { };
    if (::fstatat(fromFd, fromName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errnoFailure(errno, from.path);
    if (::fstatat(toFd, toName, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return failure("Target exists: " + to.path, "Conflict");
    // RENAME_NOREPLACE closes the gap between the check above and the rename.
    int renamed = ::renameat2(fromFd, fromName, toFd, toName, RENAME_NOREPLACE);
    if (renamed != 0 && errno == EINVAL && !PathConfinement::isInside(to.path, from.path))
        renamed = ::renameat(fromFd, fromName, toFd, toName); // no NOREPLACE support
    if (renamed != 0) {
        if (errno == EEXIST || errno == ENOTEMPTY)
            return failure("Target exists: " + to.path, "Conflict");
        if (errno == EXDEV)
            return failure("Cannot move across file systems", "InvalidParameter");
        return errnoFailure(errno, errno == ENOENT ? from.path : to.path);
    }
    return {};
}

} // namespace zv::tavrin::server
