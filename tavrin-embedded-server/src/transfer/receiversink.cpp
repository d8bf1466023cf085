/*
 * Turns the byte stream of one transfer into part files and, once every byte has come, renames
 * these over their targets. The stream is the announced files laid end to end, and the position in
 * it is the pair mIndex (a place in the partial's list of files) and mOffset (bytes into that
 * file). A caller seeks to the start or resume point, feeds bytes through writeFrom and ends with
 * finish; files are opened, completed and closed on the way as the position moves. When targets
 * are not written, the same steps only count and drop the bytes. Changes to the part-file records
 * happen under the shared records mutex.
 */
#include "receiversink.h"

#include "datachannel.h"
#include "files/pathconfinement.h"
#include "partfile.h"
#include "receiverpartial.h"
#include "transferflags.h"
#include "util/randomid.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace zv::tavrin::server {

namespace {

std::string errnoText()
{
    return std::strerror(errno);
}

// Why a walk beneath the roots failed.
std::string errorText(int walkError)
{
    // The error is either this one special value or an errno number, so only the latter may go to
    // strerror.
    return walkError == BeneathRoots::kOutside ? "Path outside the served roots" : std::strerror(walkError);
}

} // namespace

// All three arguments are kept as references, so the partial, the mutex and the callback must
// outlive the sink.
DataReceiver::Sink::Sink(Partial& partial, std::mutex& records, const AfterRename& afterRename)
    : mPartial(partial)
    , mRecords(records)
    , mAfterRename(afterRename)
{
}

// Closes what is open but removes no part file: they and their records stay for a later connection
// to resume.
DataReceiver::Sink::~Sink()
{
    closeAll();
}

bool DataReceiver::Sink::writing() const
{
    return (mPartial.flags & WriteTargets) != 0;
}

// Makes the folders before data comes, so that a path that cannot be reached fails early. Folder
// items are made only here, since opening a file creates just the file's parent.
bool DataReceiver::Sink::prepareFolders(std::string* error)
{
    if (!writing()) {
        return true;
    }
    std::set<std::string> made;
    for (const auto& item : mPartial.items) {
        const std::string folder = item.folder ? item.target : PathConfinement::parentOf(item.target);
        // Many files share a parent; each distinct folder is walked to once.
        if (!made.insert(folder).second) {
            continue;
        }
        const BeneathRoots::Opened made = openFolder(folder);
        if (!made.ok()) {
            *error = "Cannot create folder " + folder + ": " + errorText(made.error);
            return false;
        }
    }
    return true;
}

// Finds the first file that still needs something at this offset. With sizes 100, 0 and 50 the
// starts are 0, 100 and 100: offset 100 picks the empty second file, so that it still gets made,
// and offset 120 picks the third with mOffset 20.
void DataReceiver::Sink::seek(uint64_t offset)
{
    // Must come before mOffset changes, because closeFile compares it with mReservedTo to tell
    // whether reserved blocks are left over.
    closeFile();
    // Stays at the end when no file matches: everything is already there, and finish can follow
    // without any further data.
    mIndex = mPartial.files.size();
    mOffset = 0;
    for (size_t i = 0; i < mPartial.files.size(); ++i) {
        const Item& file = mPartial.items[mPartial.files[i]];
        if (offset < file.start + file.size || (file.size == 0 && file.start >= offset)) {
            mIndex = i;
            mOffset = offset - std::min(offset, file.start);
            break;
        }
    }
}

// Each round handles bytes of one file, or one buffered piece that spans several. The current file
// is looked up anew each time, since completing a file moves mIndex on and closes the descriptor.
DataReceiver::Sink::Write DataReceiver::Sink::writeFrom(DataChannel& channel, size_t n, std::string* error)
{
    while (n > 0) {
        const Item* file = current(error);
        if (file == nullptr) {
            return Write::Failed;
        }
        const uint64_t left = file->size - mOffset;
        // Holds as long as this call's bytes reach past the current file. With 10 bytes left and n
        // at 3 MiB, pieces of 1 MiB go through the buffer until the rest fits in the file then
        // current.
        if (writing() && left < n) {
            // Bytes that cross a file's end (small files): read at once and
            // written from memory, one call per file, where moving them
            // piece by piece would take several calls for each file.
            const size_t piece = std::min(n, kBufferedPiece);
            const Write written = writeBuffered(channel, piece, error);
            if (written != Write::Done) {
                return written;
            }
            n -= piece;
            continue;
        }
        // When writing, the whole of n fits in the file here. When discarding, n may go past its
        // end, so the chunk is cut there and the loop goes on with the next file.
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, left));
        reserveAhead(*file);
        const DataChannel::MoveStatus moved =
            writing() ? channel.moveTo(mFd, chunk)
                      : (channel.skip(chunk) ? DataChannel::MoveStatus::Moved : DataChannel::MoveStatus::ReadFailed);
        if (moved == DataChannel::MoveStatus::ReadFailed) {
            return Write::ConnectionLost;
        }
        if (moved == DataChannel::MoveStatus::WriteFailed) {
            *error = "Cannot write " + file->target + ": " + errnoText();
            return Write::Failed;
        }
        n -= chunk;
        if (!advance(chunk, error)) {
            return Write::Failed;
        }
    }
    return Write::Done;
}

// Safe to retry only from the same position: the part files are renamed after the stream is known
// to be complete, never before.
bool DataReceiver::Sink::finish(std::string* error)
{
    // Passes empty files at the end of the stream. A transfer of nothing but empty files gets them
    // all created here, as no byte ever leads to them.
    if (!ready(error)) {
        return false;
    }
    if (mIndex != mPartial.files.size()) {
        *error = "Transfer ended before all data arrived";
        return false;
    }
    closeAll();
    return !writing() || replaceTargets(error);
}

void DataReceiver::Sink::closeAll()
{
    closeFile();
    mFolder.fd.close();
}

// Workers, this thread among them, draw runs from a shared counter until none is left or one
// fails. Targets already replaced stay replaced after a failure; the other part files keep their
// records.
bool DataReceiver::Sink::replaceTargets(std::string* error)
{
    const std::vector<std::pair<size_t, size_t>> runs = folderRuns();
    // One char per file, not vector<bool>, whose packed bits would make threads that mark
    // neighbouring files write to the same byte.
    std::vector<char> replaced(mPartial.files.size(), 0);
    std::atomic<size_t> nextRun {0};
    std::atomic<bool> failed {false};
    std::mutex failureMutex;
    size_t failedAt = SIZE_MAX;
    std::string failureText; // "" when memory ran out
    const auto work = [&] {
        // Each worker holds its own open folder, so no descriptor is shared between threads.
        OpenFolder dir;
        for (size_t run = nextRun++; run < runs.size() && !failed; run = nextRun++) {
            for (size_t i = runs[run].first; i < runs[run].second; ++i) {
                std::string failure;
                bool done = false;
                try {
                    failure = replaceTarget(mPartial.items[mPartial.files[i]].target, dir);
                    done = failure.empty();
                } catch (const std::bad_alloc&) {
                    // A helper thread must not end in an exception: reported below.
                }
                if (!done) {
                    std::lock_guard<std::mutex> lock(failureMutex);
                    // Several workers can fail before they see the flag; the lowest index wins,
                    // whichever came first in time.
                    if (i < failedAt) {
                        failedAt = i;
                        failureText = std::move(failure);
                    }
                    failed = true;
                    break;
                }
                replaced[i] = 1;
            }
        }
    };
    std::vector<std::thread> helpers;
    // For 600 files in 3 folders this is min(4, 3, 600 / 256 + 1 = 3) = 3: two helpers and this
    // thread. Below 256 files it is at most 1, so no helper starts.
    const size_t wanted = std::min({kRenameThreads, runs.size(), mPartial.files.size() / kRenamesPerThread + 1});
    // Room is made before the first thread starts, so that the vector need not grow while it holds
    // running threads.
    helpers.reserve(wanted);
    try {
        // The 1 is added on the left because wanted is 0 for a transfer without files, and
        // subtracting from it would wrap around.
        while (helpers.size() + 1 < wanted) {
            helpers.emplace_back(work);
        }
    } catch (const std::system_error&) {
        // Fewer helpers: this thread renames the rest.
    }
    work();
    for (std::thread& helper : helpers) {
        helper.join();
    }
    {
        // The workers only look records up; erasing waits until they are joined, since it would
        // upset their lookups. It is done after a failure too, as a renamed part file no longer
        // exists under its recorded name.
        std::lock_guard<std::mutex> lock(mRecords);
        for (size_t i = 0; i < replaced.size(); ++i) {
            if (replaced[i]) {
                mPartial.temps.erase(mPartial.items[mPartial.files[i]].target);
            }
        }
    }
    if (failed) {
        *error = failureText.empty() ? "Cannot replace files: out of memory" : failureText;
    }
    return !failed;
}

// Only neighbours are joined. Parents a, a, b, a give [0,2), [2,3) and [3,4), so a folder that
// comes up again later in the stream gets another run.
std::vector<std::pair<size_t, size_t>> DataReceiver::Sink::folderRuns() const
{
    std::vector<std::pair<size_t, size_t>> runs;
    std::string last;
    for (size_t i = 0; i < mPartial.files.size(); ++i) {
        std::string folder = PathConfinement::parentOf(mPartial.items[mPartial.files[i]].target);
        if (runs.empty() || folder != last) {
            runs.emplace_back(i, i);
            last = std::move(folder);
        }
        runs.back().second = i + 1;
    }
    return runs;
}

std::string DataReceiver::Sink::replaceTarget(const std::string& target, OpenFolder& open) const
{
    std::string error;
    // Both names of the rename are relative to this descriptor, so part file and target are in the
    // same folder even if its path changes meanwhile.
    const int dir = folder(open, PathConfinement::parentOf(target), &error);
    if (dir < 0) {
        return error;
    }
    // Only the file this receive wrote may take the target's place, and it is
    // looked at again in its place: a file swapped in between is reported, not
    // passed off as the target.
    const auto made = mPartial.temps.find(target);
    const std::string replacedMeanwhile =
        "Cannot replace " + target + ": its part file was replaced or removed meanwhile";
    if (made == mPartial.temps.end() || !made->second.stillIn(dir)) {
        return replacedMeanwhile;
    }
    const std::string name = PathConfinement::nameOf(target);
    if (!mayReplace(dir, name)) {
        return "Cannot replace " + target + ": it was there before this download";
    }
    if (::renameat(dir, made->second.name.c_str(), dir, name.c_str()) != 0) {
        return (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST)
            ? "A folder is in the way of " + target
            : "Cannot replace " + target + ": " + errnoText();
    }
    if (mAfterRename) {
        mAfterRename(dir, name);
    }
    // The record's device and inode under the target's name: the check now asks whether the file
    // just put there is the one received.
    PartFile placed = made->second;
    placed.name = name;
    return placed.stillIn(dir) ? std::string() : replacedMeanwhile;
}

bool DataReceiver::Sink::mayReplace(int dir, const std::string& name) const
{
    if (!mPartial.scope || mPartial.scope->kind() != ReceiveScope::Kind::Beneath) {
        return true; // an exact scope writes only the targets it lists
    }
    struct statx st
    { };
    // The link itself is looked at, not what it points to, so a symbolic link under this name ends
    // up refused below as not a regular file.
    if (::statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME, &st) != 0) {
        // Any other error leaves the question open and counts as a refusal.
        return errno == ENOENT; // nothing there to replace
    }
    if (S_ISDIR(st.stx_mode)) {
        return true;
    }
    if ((st.stx_mask & STATX_BTIME) == 0 || !S_ISREG(st.stx_mode)) {
        return false; // unknown age: it may be the user's
    }
    // Nanoseconds since 1970: a birth at 5 s and 20 ns gives 5000000020. A rename keeps the birth
    // time, so a file this download placed earlier still counts as born after the credential was
    // issued.
    const std::int64_t born = static_cast<std::int64_t>(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec;
    return born >= mPartial.scope->issuedAt();
}

const DataReceiver::Item* DataReceiver::Sink::current(std::string* error)
{
    if (!ready(error)) {
        return nullptr;
    }
    if (mIndex >= mPartial.files.size()) {
        *error = "More data than announced";
        return nullptr;
    }
    return &mPartial.items[mPartial.files[mIndex]];
}

// Used only when targets are written. With 10 bytes left in the current file, then an empty file
// and one of 30, n = 40 writes 10, creates the empty file through current, and writes 30.
DataReceiver::Sink::Write DataReceiver::Sink::writeBuffered(DataChannel& channel, size_t n, std::string* error)
{
    mBuffer.resize(n);
    // The piece is taken whole before any of it is written, so when the connection breaks here
    // none of it reaches a file.
    if (!channel.take(mBuffer.data(), n)) {
        return Write::ConnectionLost;
    }
    for (const char* data = mBuffer.data(); n > 0;) {
        const Item* file = current(error);
        if (file == nullptr) {
            return Write::Failed;
        }
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, file->size - mOffset));
        if (!writeAll(mFd, data, chunk)) {
            *error = "Cannot write " + file->target + ": " + errnoText();
            return Write::Failed;
        }
        data += chunk;
        n -= chunk;
        if (!advance(chunk, error)) {
            return Write::Failed;
        }
    }
    return Write::Done;
}

bool DataReceiver::Sink::writeAll(int fd, const char* data, size_t n)
{
    while (n > 0) {
        // A write may take fewer bytes than asked; the loop goes on with the rest. A result of 0
        // counts as failure, so that it cannot spin.
        const ssize_t written = ::write(fd, data, n);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        n -= static_cast<size_t>(written);
    }
    return true;
}

bool DataReceiver::Sink::advance(size_t n, std::string* error)
{
    mOffset += n;
    // Testing for equality is enough, because callers cut their chunks at the file's end and
    // mOffset never passes it.
    return mOffset != mPartial.items[mPartial.files[mIndex]].size || completeFile(error);
}

// On success either the current file is open with bytes still to come, or mIndex is past the last
// file. Callers must tell the two apart themselves.
bool DataReceiver::Sink::ready(std::string* error)
{
    while (mIndex < mPartial.files.size()) {
        const Item& file = mPartial.items[mPartial.files[mIndex]];
        if (mFd < 0 && !openFile(file, error)) {
            return false;
        }
        if (file.size != 0 && mOffset < file.size) {
            return true;
        }
        if (!completeFile(error)) {
            return false;
        }
    }
    return true;
}

mode_t DataReceiver::Sink::creationMode(const Item& file)
{
    constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
    // Mode 0664 is created as 0644 and 0444 also as 0644; completeFile sets the announced bits
    // afterwards. 0755 stays as it is. A mode of 0 means none was given, and the file stays with
    // its owner alone.
    return file.mode == 0 ? kOwnerOnly : ((file.mode & 0777 & ~(S_IWGRP | S_IWOTH)) | kOwnerOnly);
}

bool DataReceiver::Sink::openFile(const Item& file, std::string* error)
{
    if (!writing()) {
        // Descriptor 0 stands for "open, but nothing to write to"; closeFile does not close it.
        mFd = 0; // nothing to open: data is counted and dropped
        return true;
    }
    const int dir = folder(mFolder, PathConfinement::parentOf(file.target), error);
    if (dir < 0) {
        return false;
    }
    const auto made = mPartial.temps.find(file.target);
    Descriptor fd = made != mPartial.temps.end() ? made->second.open(dir) : Descriptor();
    std::string name = made != mPartial.temps.end() ? made->second.name : std::string();
    const bool recorded = fd.valid();
    if (!recorded) {
        // Past the start, the earlier bytes were in the lost part file and will not be sent again,
        // so a new file would have a hole. At offset 0 nothing is lost by starting over.
        if (mOffset != 0) {
            *error = "Cannot resume " + file.target + ": its part file was replaced meanwhile";
            return false;
        }
        fd = createPartFile(dir, file, &name, error);
        if (!fd) {
            return false;
        }
    }
    const PartFile part = PartFile::of(name, fd.get());
    {
        // Recorded before any byte is written, so that a connection lost at any later point leaves
        // a part file that can be found again.
        std::lock_guard<std::mutex> lock(mRecords);
        mPartial.temps[file.target] = part;
    }
    struct stat st
    { };
    ::fstat(fd.get(), &st);
    // Read back from the file, since the umask may have cleared bits at creation and a resumed
    // file has whatever mode it was left with.
    mFdMode = st.st_mode & 07777;
    // Bytes past the resume point will come again, so they are cut off, and the file position is
    // moved because the writes that follow go on from it.
    if (recorded &&
        (::ftruncate(fd.get(), static_cast<off_t>(mOffset)) != 0 ||
         ::lseek(fd.get(), static_cast<off_t>(mOffset), SEEK_SET) < 0)) {
        *error = "Cannot resume " + file.target + ": " + errnoText();
        return false;
    }
    mFd = fd.release();
    return true;
}

Descriptor DataReceiver::Sink::createPartFile(int dir, const Item& file, std::string* name, std::string* error) const
{
    *name = mPartial.partName(file.target);
    // Errors name the usual part file, not the last random name tried.
    const std::string first = *name;
    for (int attempt = 0;; ++attempt) {
        // O_CREAT with O_EXCL fails with EEXIST for any existing name, symbolic links included, so
        // a file found there is never written to.
        Descriptor fd(::openat(dir, name->c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                               creationMode(file)));
        // Attempt 0 is the usual name and attempts 1 to 8 are random ones; the ninth collision is
        // reported as an error.
        if (fd || errno != EEXIST || attempt == kOtherNames) {
            if (!fd) {
                *error = "Cannot create " +
                    PathConfinement::joinPath(PathConfinement::parentOf(file.target), first) + ": " + errnoText();
            }
            return fd;
        }
        // 16 hex digits for 64 bits, and the terminating zero.
        char other[17];
        try {
            std::snprintf(other, sizeof other, "%016llx", static_cast<unsigned long long>(randomBits(64)));
        } catch (const std::runtime_error&) {
            *error = "Cannot create " + PathConfinement::joinPath(PathConfinement::parentOf(file.target), first) +
                ": no random source";
            return Descriptor();
        }
        *name = mPartial.partName(file.target, other);
    }
}

void DataReceiver::Sink::reserveAhead(const Item& file)
{
    constexpr uint64_t kReserveFrom = 1024 * 1024; // a smaller file is not worth the call
    constexpr uint64_t kStretch = 64 * 1024 * 1024;
    // Does nothing until the position reaches the end of the last stretch. A 100 MiB file takes 64
    // MiB at offset 0 and the remaining 36 MiB once mOffset is at 64 MiB or more.
    if (!writing() || file.size < kReserveFrom || mOffset < mReservedTo || mOffset >= file.size) {
        return;
    }
    const uint64_t length = std::min(kStretch, file.size - mOffset);
    ::fallocate(mFd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(mOffset), static_cast<off_t>(length));
    // Moved on even when the call failed, so that a file system without support is asked once per
    // stretch and not for every chunk.
    mReservedTo = mOffset + length;
}

bool DataReceiver::Sink::completeFile(std::string* error)
{
    const Item& file = mPartial.items[mPartial.files[mIndex]];
    if (mFd < 0 && !openFile(file, error)) {
        return false;
    }
    if (writing()) {
        // Mostly the part file was made with its mode already.
        if (file.mode != 0 && mFdMode != (file.mode & 0777)) {
            ::fchmod(mFd, file.mode & 0777);
        }
        // Set after the last write, which would otherwise change the time again. The access time
        // is left alone, and an mtime of 0 or less keeps the time of writing.
        if (file.mtime > 0) {
            const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(file.mtime), 0}};
            ::futimens(mFd, times);
        }
    }
    // Before mOffset is reset: closeFile would otherwise take the finished file's reserved blocks
    // for unused ones.
    closeFile();
    ++mIndex;
    mOffset = 0;
    return true;
}

int DataReceiver::Sink::folder(OpenFolder& open, const std::string& path, std::string* error) const
{
    // The path alone does not do: after closeAll or a failed open it is still set while the
    // descriptor is not valid.
    if (open.fd && open.path == path) {
        return open.fd.get();
    }
    BeneathRoots::Opened opened = openFolder(path);
    open.fd = std::move(opened.fd);
    open.path = path;
    if (!opened.ok()) {
        *error = "Cannot open folder " + path + ": " + errorText(opened.error);
    }
    return open.fd ? open.fd.get() : -1;
}

BeneathRoots::Opened DataReceiver::Sink::openFolder(const std::string& path) const
{
    // Without roots nothing may be written, so every path counts as outside.
    if (!mPartial.roots) {
        BeneathRoots::Opened none;
        none.error = BeneathRoots::kOutside;
        return none;
    }
    return BeneathRoots(*mPartial.roots).openFolder(path, BeneathRoots::Missing::Create);
}

void DataReceiver::Sink::closeFile()
{
    if (mFd > 0) {
        // A file left before its end (the connection ended or paused) gives
        // back the disk taken ahead of bytes that have not come: a size
        // announced but never sent holds nothing between connections.
        if (mReservedTo > mOffset) {
            giveBackReserved(mFd);
        }
        ::close(mFd);
    }
    // Marks that no file is open, so that ready opens the next one; the reservation belonged to
    // the closed file and must not hold back that of the next.
    mFd = -1;
    mReservedTo = 0;
}

} // namespace zv::tavrin::server
