/*
 * Serves listing, size, folder creation, removal and rename requests by checking the client's path
 * with PathConfinement and then working through folder descriptors. Requests that read go through
 * findExisting(), which follows a final link; those that change something check without following
 * it and act on names relative to an opened folder above it. Failures travel back as an Outcome,
 * and errnoFailure() turns system errors into one. The read-only flag refuses changes and hides
 * the write bit in listings. Walks over folder trees poll a shared cancel flag between entries.
 */
#include "filesystemservice.h"

#include "textutil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zv::tavrin::server {

namespace {

// Owns one descriptor.
class Fd final
{
public:
    explicit Fd(int fd = -1)
        : mFd(fd)
    {
    }
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // The source is left at -1, so its destructor closes nothing and the descriptor keeps exactly
    // one owner.
    Fd(Fd&& other) noexcept
        : mFd(std::exchange(other.mFd, -1))
    {
    }
    Fd& operator=(Fd&& other) noexcept
    {
        // Without this test a self-assignment would close the descriptor and then keep nothing.
        if (this != &other) {
            reset();
            mFd = std::exchange(other.mFd, -1);
        }
        return *this;
    }
    int get() const { return mFd; }
    int release() { return std::exchange(mFd, -1); }
    explicit operator bool() const { return mFd >= 0; }
    void reset()
    {
        if (mFd >= 0)
            ::close(mFd);
        mFd = -1;
    }

private:
    int mFd;
};

struct DirCloser
{
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

using Outcome = FileSystemService::Outcome;

Outcome failure(const std::string& message, const std::string& errorType)
{
    return Outcome {false, message, errorType};
}

// The error type gives the client the kind of failure; an errno value without a case of its own
// becomes Internal with the system's text. EXDEV concerns both paths of a rename, so its message
// names neither.
Outcome errnoFailure(int error, const std::string& path)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR: return failure("No such file or folder: " + path, "NotFound");
    case EACCES:
    case EPERM:
    case EROFS: return failure("Permission denied: " + path, "PermissionDenied");
    case EXDEV: return failure("Cannot move across file systems", "InvalidParameter");
    case ELOOP: return failure("Too many levels of symbolic links: " + path, "InvalidParameter");
    default: return failure(path + ": " + std::strerror(error), "Internal");
    }
}

// "/a/b" gives "/a", while "/a" and "/" both give "/", so climbing step by step always ends at
// "/".
std::string parentOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

std::string joinPath(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// AT_EACCESS tests with the effective ids, which also decide whether an open succeeds, rather than
// the real ones. Links are followed, so for a link the bits are those of its target. A failed
// probe just leaves its bit out.
int accessOf(int dirFd, const char* name)
{
    int bits = 0;
    if (::faccessat(dirFd, name, R_OK, AT_EACCESS) == 0)
        bits |= FileSystemService::Readable;
    if (::faccessat(dirFd, name, W_OK, AT_EACCESS) == 0)
        bits |= FileSystemService::Writable;
    if (::faccessat(dirFd, name, X_OK, AT_EACCESS) == 0)
        bits |= FileSystemService::Executable;
    return bits;
}

// Devices, sockets and pipes count as Special. A link's own mode would end there too, so
// describe() handles links before it asks for a type.
int typeOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return FileSystemService::Folder;
    if (S_ISREG(mode))
        return FileSystemService::File;
    return FileSystemService::Special;
}

// Opens a folder that the confinement check has already resolved, following
// links only in parts that were checked.
Fd openFolder(const std::string& realPath)
{
    return Fd(::open(realPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// O_NOFOLLOW makes the open fail when the name is a symbolic link, even one put there after the
// caller looked at the entry. This keeps the recursive walks below the folder they started in.
Fd openChildFolder(int parentFd, const std::string& name)
{
    return Fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Reads a folder's entry names, "." and ".." left out.
bool readNames(int folderFd, std::vector<std::string>& names)
{
    // closedir() also closes the descriptor under the stream, so the stream gets a duplicate and
    // folderFd stays usable for the caller's later calls. Both share one read position, so a
    // second read through folderFd would not start at the beginning again.
    const int dup = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0)
        return false;
    DirHandle dir(::fdopendir(dup));
    if (!dir) {
        ::close(dup);
        return false;
    }
    // readdir() returns null both at the end and on an error, and only errno tells them apart, so
    // it must be zero before the loop.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        names.emplace_back(entry->d_name);
    }
    return errno == 0;
}

// State of one size walk, shared by all levels of the recursion. When the cancel flag stops the
// walk, total holds only a part of the sum, so diskUsage() reads the flag again before it uses the
// number.
struct DiskUsageWalk
{
    const std::atomic<bool>& cancelled;
    std::set<std::pair<dev_t, ino_t>> seenLinked;
    std::uint64_t total = 0;

    void addFile(const struct stat& st)
    {
        // A file with several hard links is counted once, by device and inode: two names for a 10
        // MB file add 10 MB, not 20. Files with a single link are not stored, which keeps the set
        // small.
        if (st.st_nlink > 1 && !seenLinked.emplace(st.st_dev, st.st_ino).second)
            return;
        // This is the file's length, not the blocks it occupies, so a sparse file counts in full.
        total += static_cast<std::uint64_t>(st.st_size);
    }

    // Unreadable sub-folders are skipped: a size of what can be seen is more use
    // to the client than no size at all.
    void walk(int folderFd, int depth)
    {
        std::vector<std::string> names;
        // Every level keeps a descriptor and a stack frame in use, so the depth is bounded; what
        // lies deeper is left out of the sum.
        if (depth > 4096 || !readNames(folderFd, names))
            return;
        for (const auto& name : names) {
            if (cancelled.load())
                return;
            struct stat st
            { };
            // Links are looked at and not followed. They are neither regular files nor folders, so
            // they add nothing and cannot lead the walk elsewhere or into a loop. An entry that
            // has vanished is passed over.
            if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISREG(st.st_mode)) {
                addFile(st);
            } else if (S_ISDIR(st.st_mode)) {
                const Fd child = openChildFolder(folderFd, name);
                if (child)
                    walk(child.get(), depth + 1);
            }
        }
    }
};

// Removes a folder tree below parentFd without following any link.
int removeTree(int parentFd, const std::string& name, const std::atomic<bool>& cancelled, int depth)
{
    {
        // The inner block closes this descriptor before the folder itself is removed at the end.
        // The result is 0 or an errno value.
        const Fd folder = openChildFolder(parentFd, name);
        if (!folder)
            return errno;
        // All names are read before the first deletion, because POSIX does not say whether
        // readdir() still returns entries that change during the read.
        std::vector<std::string> names;
        // A failure with errno at 0 is reported as EIO, since a returned 0 would mean that the
        // tree is gone.
        if (!readNames(folder.get(), names))
            return errno ? errno : EIO;
        for (const auto& child : names) {
            // Cancelling does not undo anything: entries deleted so far stay deleted, and the code
            // passes up through each level to remove().
            if (cancelled.load())
                return ECANCELED;
            struct stat st
            { };
            if (::fstatat(folder.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // An entry that someone else removed meanwhile is already in the wanted state; the
                // unlink below treats ENOENT the same way.
                if (errno == ENOENT)
                    continue;
                return errno;
            }
            if (S_ISDIR(st.st_mode)) {
                // The size walk skips what is too deep, but here it has to be an error, because a
                // folder that still has content cannot be removed.
                if (depth > 4096)
                    return ELOOP;
                if (const int error = removeTree(folder.get(), child, cancelled, depth + 1))
                    return error;
            } else if (::unlinkat(folder.get(), child.c_str(), 0) != 0 && errno != ENOENT) {
                return errno;
            }
        }
    }
    // AT_REMOVEDIR makes this an rmdir(), which needs an empty folder. An entry created after the
    // names were read therefore makes the call fail instead of being deleted unseen.
    return ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

} // namespace

FileSystemService::FileSystemService(const PathConfinement& confinement, bool readOnly)
    : mConfinement(confinement)
    , mReadOnly(readOnly)
{
}

int FileSystemService::maskAccess(int access) const
{
    // In a read-only session full access of 2 + 4 + 8 = 14 becomes 10, so the client sees no write
    // permission that a request would then refuse.
    return mReadOnly ? (access & ~Writable) : access;
}

bool FileSystemService::isPresentableName(const std::string& name)
{
    for (const char c : name) {
        // char may be signed, and then bytes from 0x80 up would be negative and count as control
        // characters below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\')
            return false;
    }
    // This has to come before the scan below. In valid UTF-8 the byte C2 can only start a
    // character and is followed by 80 or more, so testing the upper bound is enough: C2 85 is
    // refused, C2 A0 passes.
    if (!text::isValidUtf8(name))
        return false;
    // C1 control characters (U+0080..U+009F, encoded C2 80..C2 9F) are control characters too.
    for (size_t i = 0; i + 1 < name.size(); ++i)
        if (static_cast<unsigned char>(name[i]) == 0xc2 && static_cast<unsigned char>(name[i + 1]) <= 0x9f)
            return false;
    return true;
}

// The name is looked up in dirFd, while fullPath serves for messages and for the confinement check
// of a link. A link without a usable target still succeeds, with the type Link alone, size 0 and
// no access bits.
FileSystemService::Outcome FileSystemService::describe(int dirFd, const std::string& name, const std::string& fullPath,
                                                       Entry& entry) const
{
    struct stat st
    { };
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errnoFailure(errno, fullPath);
    entry.name = name;
    if (!S_ISLNK(st.st_mode)) {
        entry.type = typeOf(st.st_mode);
        entry.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
        entry.mtime = st.st_mtime;
        entry.access = maskAccess(accessOf(dirFd, name.c_str()));
        return {};
    }
    // A link is described by its target, but only while the target stays inside
    // the roots; one that leads out is shown as dangling.
    entry.type = Link;
    entry.mtime = st.st_mtime;
    struct stat target
    { };
    // The check must come before the stat that follows the link, so that size, time and access of
    // a target outside the roots are not shown.
    if (mConfinement.check(fullPath, true).ok && ::fstatat(dirFd, name.c_str(), &target, 0) == 0) {
        // A link to a folder becomes 1 + 2 = 3 and one to a regular file 1 + 4 = 5, so the client
        // can tell both facts from one number.
        entry.type |= typeOf(target.st_mode);
        entry.size = S_ISREG(target.st_mode) ? static_cast<std::uint64_t>(target.st_size) : 0;
        entry.mtime = target.st_mtime;
        entry.access = maskAccess(accessOf(dirFd, name.c_str()));
    }
    return {};
}

FileSystemService::Outcome FileSystemService::listRoots(std::vector<Entry>& entries) const
{
    for (const auto& root : mConfinement.roots()) {
        Entry entry;
        entry.name = root;
        entry.type = Root;
        struct stat st
        { };
        // A root that cannot be reached is still listed, with time 0 and no access bits.
        if (::stat(root.c_str(), &st) == 0) {
            entry.mtime = st.st_mtime;
            entry.access = maskAccess(accessOf(AT_FDCWD, root.c_str()));
        }
        entries.push_back(entry);
    }
    return {};
}

// Afterwards found.path serves for messages and for building child paths, while found.real is what
// gets opened. The final link is followed, so a link to a folder can be listed or measured like
// the folder.
FileSystemService::Outcome FileSystemService::findExisting(const std::string& path, Existing& found) const
{
    const auto checked = mConfinement.check(path, true);
    if (!checked.ok)
        return failure(checked.message, checked.errorType);
    found.path = checked.path;
    found.real = PathConfinement::resolveExisting(checked.path, true);
    if (::stat(found.real.c_str(), &found.status) != 0)
        return errnoFailure(errno, checked.path);
    return {};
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
    // The folder is described from its status without being opened, so this also works where its
    // contents may not be read.
    if (directory) {
        Entry entry;
        entry.name = ".";
        entry.type = Folder;
        entry.mtime = found.status.st_mtime;
        entry.access = maskAccess(accessOf(AT_FDCWD, found.real.c_str()));
        entries.push_back(entry);
        return {};
    }
    const Fd folder = openFolder(found.real);
    if (!folder)
        return errnoFailure(errno, found.path);
    std::vector<std::string> names;
    if (!readNames(folder.get(), names))
        return errnoFailure(errno, found.path);
    for (const auto& name : names) {
        // Such names are left out silently, so a listing can be shorter than the folder's real
        // contents.
        if (!isPresentableName(name))
            continue;
        Entry entry;
        // An entry that vanished between the read and the stat is simply left out.
        if (describe(folder.get(), name, joinPath(found.path, name), entry).ok)
            entries.push_back(std::move(entry));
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
    const Fd folder = openFolder(found.real);
    if (!folder)
        return errnoFailure(errno, found.path);
    DiskUsageWalk walk {cancelled, {}, 0};
    walk.walk(folder.get(), 0);
    // The walk returns nothing, so the flag is the only sign that it stopped early. On this path
    // the caller's total is left untouched.
    if (cancelled.load())
        return failure("Request cancelled", "Internal");
    total = walk.total;
    return {};
}

FileSystemService::Outcome FileSystemService::makeFolder(const std::string& path) const
{
    const auto checked = mConfinement.check(path, false);
    if (!checked.ok)
        return failure(checked.message, checked.errorType);
    if (mReadOnly)
        return failure("Permission denied: " + checked.path, "PermissionDenied");

    // Find the deepest existing ancestor; everything below it is created here,
    // one component at a time through descriptors, never through a link.
    std::vector<std::string> missing;
    std::string existing = checked.path;
    struct stat st
    { };
    // With only "/srv/a" present, "/srv/a/b/c" leaves "/srv/a" in existing and "b", "c" in
    // missing; inserting at the front keeps them in the order of creation. The climb ends at "/"
    // at the latest. lstat() counts a dangling link as existing, so no folder is created through
    // it.
    while (::lstat(existing.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return errnoFailure(errno, existing);
        missing.insert(missing.begin(), nameOf(existing));
        existing = parentOf(existing);
    }
    // Nothing missing means that the final component exists. A link to a folder gives the second
    // message, because st describes the link itself.
    if (missing.empty())
        return S_ISDIR(st.st_mode) ? failure("Folder already exists: " + checked.path, "Conflict")
                                   : failure("Target exists: " + checked.path, "Conflict");
    // The ancestor can be reached through a link, so its resolved form is checked once more before
    // it is opened.
    const std::string realExisting = PathConfinement::resolveExisting(existing, true);
    if (!mConfinement.check(realExisting, true).ok)
        return failure("Path outside the served roots: " + checked.path, "PermissionDenied");
    Fd folder = openFolder(realExisting);
    if (!folder)
        return errnoFailure(errno, existing);
    for (const auto& name : missing) {
        // The process's umask narrows 0777. EEXIST is accepted because another process may have
        // created the folder since the climb; the open below then insists on a real folder and
        // refuses a link.
        if (::mkdirat(folder.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
            return errnoFailure(errno, checked.path);
        Fd child = openChildFolder(folder.get(), name);
        if (!child)
            return errnoFailure(errno, checked.path);
        // The assignment closes the level above, so a long path does not pile up descriptors. A
        // later failure leaves the folders created so far in place.
        folder = std::move(child);
    }
    return {};
}

FileSystemService::Outcome FileSystemService::remove(const std::string& path, const std::atomic<bool>& cancelled) const
{
    // The final component is not followed, so removing a link removes the link and leaves its
    // target alone.
    const auto checked = mConfinement.check(path, false);
    if (!checked.ok)
        return failure(checked.message, checked.errorType);
    // isRoot() knows a root both as given and in its canonical form, so neither spelling lets a
    // root be removed.
    if (mReadOnly || checked.path == "/" || mConfinement.isRoot(checked.path))
        return failure("Permission denied: " + checked.path, "PermissionDenied");
    const std::string realParent = PathConfinement::resolveExisting(parentOf(checked.path), true);
    const Fd parent = openFolder(realParent);
    if (!parent)
        return errnoFailure(errno, checked.path);
    const std::string name = nameOf(checked.path);
    struct stat st
    { };
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errnoFailure(errno, checked.path);
    // A link to a folder is not a folder here, thanks to AT_SYMLINK_NOFOLLOW, and goes to the
    // plain unlink below.
    if (S_ISDIR(st.st_mode)) {
        const int error = removeTree(parent.get(), name, cancelled, 0);
        if (error == ECANCELED)
            return failure("Request cancelled", "Internal");
        if (error)
            return errnoFailure(error, checked.path);
        return {};
    }
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0)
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
    // Whole components are compared: moving "/a/b" to "/a/b/c" is refused, and so is moving it
    // onto itself, while "/a/bc" is allowed.
    if (PathConfinement::isInside(to.path, from.path))
        return failure("Cannot move a folder into itself: " + to.path, "InvalidParameter");

    const Fd fromParent = openFolder(PathConfinement::resolveExisting(parentOf(from.path), true));
    if (!fromParent)
        return errnoFailure(errno, from.path);
    // The target's parent has to exist already, as a move creates no folders.
    const Fd toParent = openFolder(PathConfinement::resolveExisting(parentOf(to.path), true));
    if (!toParent)
        return errnoFailure(errno, to.path);
    const std::string fromName = nameOf(from.path);
    const std::string toName = nameOf(to.path);
    struct stat st
    { };
    // The source is looked up first, so a missing source is reported even when the target exists.
    // After this, st is free to be overwritten by the target's lookup.
    if (::fstatat(fromParent.get(), fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errnoFailure(errno, from.path);
    if (::fstatat(toParent.get(), toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return failure("Target exists: " + to.path, "Conflict");
    // RENAME_NOREPLACE closes the gap between the check above and the rename.
    int renamed = ::renameat2(fromParent.get(), fromName.c_str(), toParent.get(), toName.c_str(), RENAME_NOREPLACE);
    // renameat2() gives EINVAL when the file system does not support the flag, but also when a
    // folder would move into itself; the path comparison rules out the second case as far as the
    // text shows it.
    if (renamed != 0 && errno == EINVAL && !PathConfinement::isInside(to.path, from.path))
        renamed =
            ::renameat(fromParent.get(), fromName.c_str(), toParent.get(), toName.c_str()); // no NOREPLACE support
    if (renamed != 0) {
        if (errno == EEXIST || errno == ENOTEMPTY)
            return failure("Target exists: " + to.path, "Conflict");
        // ENOENT is put down to the source, other errors to the target.
        return errnoFailure(errno, errno == ENOENT ? from.path : to.path);
    }
    return {};
}

} // namespace zv::tavrin::server
