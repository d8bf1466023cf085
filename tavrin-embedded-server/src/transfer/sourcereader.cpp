#include "sourcereader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zv::tavrin::server {

SourceReader::SourceReader(const std::vector<ManifestItem>& items, const PathConfinement* roots)
    : mItems(items)
    , mRoots(roots)
{
    uint64_t offset = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].type == ItemType::File) {
            mFiles.push_back(i);
            mStarts.push_back(offset);
            offset += items[i].size;
        }
    }
}

SourceReader::~SourceReader()
{
    close();
}

bool SourceReader::read(uint64_t offset, char* out, size_t n, uint64_t* bytesRead, std::string* error)
{
    return walk(offset, n, bytesRead, error, [&](const ManifestItem& item, uint64_t local, size_t chunk) {
        size_t done = 0;
        while (done < chunk) {
            const ssize_t r = ::pread(mFd.get(), out + done, chunk - done, static_cast<off_t>(local + done));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                *error = "Source file changed: " + item.source;
                return false;
            }
            done += static_cast<size_t>(r);
        }
        out += chunk;
        return true;
    });
}

bool SourceReader::withinOneFile(uint64_t offset, size_t n)
{
    const size_t i = fileAt(offset);
    return i < mFiles.size() && offset + n <= mStarts[i] + mItems[mFiles[i]].size;
}

bool SourceReader::segments(uint64_t offset, size_t n, uint64_t* bytesRead, std::string* error,
                            const std::function<bool(int, uint64_t, size_t)>& send)
{
    return walk(offset, n, bytesRead, error, [&](const ManifestItem& item, uint64_t local, size_t chunk) {
        struct stat st
        { };
        if (::fstat(mFd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) != item.size) {
            *error = "Source file changed: " + item.source;
            return false;
        }
        if (!send(mFd.get(), local, chunk)) {
            error->clear(); // the connection, not the source
            return false;
        }
        return true;
    });
}

template <typename Piece>
bool SourceReader::walk(uint64_t offset, size_t n, uint64_t* bytesRead, std::string* error, Piece&& piece)
{
    while (n > 0) {
        const size_t i = fileAt(offset);
        if (i >= mFiles.size()) {
            *error = "Source data ended early";
            return false;
        }
        const ManifestItem& item = mItems[mFiles[i]];
        if (!open(i, error)) {
            return false;
        }
        const uint64_t local = offset - mStarts[i];
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, item.size - local));
        if (!piece(item, local, chunk)) {
            return false;
        }
        *bytesRead += chunk;
        n -= chunk;
        offset += chunk;
    }
    return true;
}

size_t SourceReader::fileAt(uint64_t offset)
{
    if (mCurrent < mFiles.size() && offset >= mStarts[mCurrent] &&
        offset < mStarts[mCurrent] + mItems[mFiles[mCurrent]].size) {
        return mCurrent;
    }
    auto it = std::upper_bound(mStarts.begin(), mStarts.end(), offset);
    size_t i = static_cast<size_t>(it - mStarts.begin());
    i = i == 0 ? 0 : i - 1;
    // Skip empty files that share a start with the next one.
    while (i < mFiles.size() && offset >= mStarts[i] + mItems[mFiles[i]].size)
        ++i;
    return i;
}

bool SourceReader::open(size_t i, std::string* error)
{
    if (mCurrent == i && mFd) {
        return true;
    }
    close();
    const ManifestItem& item = mItems[mFiles[i]];
    // Non-blocking, so that a FIFO or device put in a file's place cannot hold
    // the sending thread in open(); the check below then refuses it.
    BeneathRoots::Opened opened = openSource(item.source, O_RDONLY | O_NONBLOCK);
    if (!opened.ok()) {
        *error = opened.error == BeneathRoots::kOutside ? BeneathRoots::outsideMessage(item.source)
                                                        : "Source file not found: " + item.source;
        return false;
    }
    mFd = std::move(opened.fd);
    struct stat st
    { };
    if (::fstat(mFd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != item.size ||
        (!item.described && st.st_mtime != item.mtime)) {
        *error = "Source file changed: " + item.source;
        return false;
    }
    // Read-ahead matters to files read in many pieces, not to small ones read in one.
    if (item.size > kSequentialFrom) {
        ::posix_fadvise(mFd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    mCurrent = i;
    return true;
}

void SourceReader::close()
{
    mFd.close();
    mCurrent = SIZE_MAX;
}

// Opened beneath the roots when it is read, never by the name the manifest
// recorded: a folder on the way swapped for a link since is met as that link.
// The files of one folder follow each other in a manifest, so the folder's
// descriptor from that walk serves them all; the last component is opened in
// it without following a link, as the walk itself would.
BeneathRoots::Opened SourceReader::openSource(const std::string& source, int flags)
{
    BeneathRoots::Opened opened;
    opened.error = ENOENT;
    if (mRoots == nullptr) {
        return opened;
    }
    const std::string folder = PathConfinement::parentOf(source);
    if (!mFolder.folder.ok() || folder != mFolderPath) {
        mFolder = BeneathRoots(*mRoots).openParent(source, BeneathRoots::Missing::Fail);
        mFolderPath = folder;
    }
    if (!mFolder.folder.ok()) {
        // The whole walk again, for the reason it gives.
        mFolderPath.clear();
        return BeneathRoots(*mRoots).open(source, flags, BeneathRoots::Final::NoFollow);
    }
    const std::string name = PathConfinement::nameOf(source);
    opened.fd = Descriptor(::openat(mFolder.folder.fd.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    opened.error = opened.fd ? 0 : errno;
    opened.path = PathConfinement::joinPath(mFolder.folder.path, name);
    return opened;
}

} // namespace zv::tavrin::server
