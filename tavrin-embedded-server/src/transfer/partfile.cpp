/*
 * Ties a part file's name to the file it stands for, so that opening, trimming and removing touch
 * only a file that still matches its record. Each target's folder is opened beneath the user's
 * roots first, and the name is then used relative to that descriptor.
 */
#include "partfile.h"

#include "files/beneathroots.h"
#include "files/pathconfinement.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace zv::tavrin::server {

bool DataReceiver::PartFile::matches(const struct stat& st) const
{
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return false;
    }
    // Without a recorded identity the single link has to do: a file hard-linked elsewhere does not
    // match.
    return identified() ? st.st_dev == device && st.st_ino == inode && st.st_uid == owner : st.st_nlink == 1;
}

bool DataReceiver::PartFile::stillIn(int dir) const
{
    struct stat st
    { };
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && matches(st);
}

Descriptor DataReceiver::PartFile::open(int dir) const
{
    // Non-blocking: a FIFO put in its place must not hold this thread.
    Descriptor fd(::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st
    { };
    // Checked on the descriptor rather than the name, so the file tested is the one written to,
    // even if the name changes hands.
    if (fd && (::fstat(fd.get(), &st) != 0 || !matches(st))) {
        fd.close();
    }
    return fd;
}

DataReceiver::PartFile DataReceiver::PartFile::of(std::string name, int fd)
{
    struct stat st
    { };
    ::fstat(fd, &st);
    return PartFile {std::move(name), st.st_dev, st.st_ino, st.st_uid};
}

void removePartFiles(const PathConfinement* roots, const std::map<std::string, DataReceiver::PartFile>& parts)
{
    for (const auto& [target, part] : parts) {
        // Null roots give a parent that is not ok, so nothing is removed.
        const BeneathRoots::Parent parent =
            roots ? BeneathRoots(*roots).openParent(target, BeneathRoots::Missing::Fail) : BeneathRoots::Parent {};
        if (parent.folder.ok() && part.stillIn(parent.folder.fd.get())) {
            ::unlinkat(parent.folder.fd.get(), part.name.c_str(), 0);
        }
    }
}

void trimPartFiles(const PathConfinement* roots, const std::map<std::string, DataReceiver::PartFile>& parts)
{
    for (const auto& [target, part] : parts) {
        const BeneathRoots::Parent parent =
            roots ? BeneathRoots(*roots).openParent(target, BeneathRoots::Missing::Fail) : BeneathRoots::Parent {};
        if (!parent.folder.ok()) {
            continue;
        }
        const Descriptor fd = part.open(parent.folder.fd.get());
        if (fd) {
            giveBackReserved(fd.get());
        }
    }
}

void giveBackReserved(int fd)
{
    struct stat st
    { };
    if (::fstat(fd, &st) != 0 || st.st_blksize <= 0) {
        return;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t blockSize = static_cast<uint64_t>(st.st_blksize);
    // st_blocks counts units of 512 bytes. For 5000 bytes in blocks of 4096 the size rounds up to
    // 8192, or 16 units; more than that means space reserved past the end. Truncating to the
    // present size leaves the content alone.
    if (static_cast<uint64_t>(st.st_blocks) * 512 > (size + blockSize - 1) / blockSize * blockSize) {
        ::ftruncate(fd, st.st_size);
    }
}

} // namespace zv::tavrin::server
