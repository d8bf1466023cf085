#include "datareceiver.h"

#include "beneathroots.h"
#include "datachannel.h"
#include "debug.h"
#include "descriptor.h"
#include "eventlog.h"
#include "jsonbuild.h"
#include "jsonnode.h"
#include "jsonreader.h"
#include "jsonwriter.h"
#include "manifeststore.h"
#include "messagelimits.h"
#include "pathconfinement.h"
#include "platform.h"
#include "randomid.h"
#include "receiverkey.h"
#include "statefile.h"
#include "transferflags.h"
#include "userstatefiles.h"

#include <openssl/evp.h>

#include <climits>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace zv::tavrin::server {

namespace {

constexpr int kIdleNoopMs = 5000;
constexpr int kSilenceMs = 30000;
constexpr int kAckEveryMs = 500;
constexpr uint32_t kMaxBlockSize = 16u * 1024u * 1024u;

using Clock = std::chrono::steady_clock;

std::string errnoText()
{
    return std::strerror(errno);
}

// Why a walk beneath the roots failed.
std::string errorText(int walkError)
{
    return walkError == BeneathRoots::kOutside ? "Path outside the served roots" : std::strerror(walkError);
}

// The stream's tag in its part files' names: a digest of who sends what to whom,
// so that no two transfers (nor two users, nor two streams of one transfer) share
// a part file, and a restarted server finds the part files of a stream again.
std::string streamTag(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string tag;
    for (unsigned int i = 0; i < 8 && i < length; ++i) {
        tag.push_back(digits[digest[i] >> 4]);
        tag.push_back(digits[digest[i] & 15]);
    }
    return tag;
}

// Gives back the disk blocks a file holds past its size (taken ahead with
// FALLOC_FL_KEEP_SIZE). Truncating a file to its own size frees them on the
// common file systems; a file that holds none is left alone.
void giveBackReserved(int fd)
{
    struct stat st
    { };
    if (::fstat(fd, &st) != 0 || st.st_blksize <= 0) {
        return;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t blockSize = static_cast<uint64_t>(st.st_blksize);
    if (static_cast<uint64_t>(st.st_blocks) * 512 > (size + blockSize - 1) / blockSize * blockSize) {
        ::ftruncate(fd, st.st_size);
    }
}

} // namespace

// A part file of one target: its name in the target's folder, and which file
// this receiver made under that name. Records of earlier versions know no
// device, inode or owner (inode 0).
struct DataReceiver::PartFile final
{
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    uid_t owner = 0;

    bool identified() const { return inode != 0; }

    // True when `st` is the file this record names. A folder others may write can
    // hold any file under a part file's name, so a name alone never makes a file
    // ours: it must be the very file made here (device, inode and owner). For a
    // record without them, what can still be checked: a regular file of this
    // server's user with no other name, which nobody else can have made.
    bool matches(const struct stat& st) const
    {
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            return false;
        }
        return identified() ? st.st_dev == device && st.st_ino == inode && st.st_uid == owner : st.st_nlink == 1;
    }

    // True when `name` in `dir` is still the file this record names.
    bool stillIn(int dir) const
    {
        struct stat st
        { };
        return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && matches(st);
    }

    // The recorded file opened for writing; invalid when the name holds another file.
    Descriptor open(int dir) const
    {
        // Non-blocking: a FIFO put in its place must not hold this thread.
        Descriptor fd(::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st
        { };
        if (fd && (::fstat(fd.get(), &st) != 0 || !matches(st))) {
            fd.close();
        }
        return fd;
    }

    // The record of the file `fd` made or opened under `name`.
    static PartFile of(std::string name, int fd)
    {
        struct stat st
        { };
        ::fstat(fd, &st);
        return PartFile {std::move(name), st.st_dev, st.st_ino, st.st_uid};
    }
};

namespace {

// Deletes these part files, each through its folder beneath the roots, unless the
// name no longer holds the file this transfer wrote.
void removePartFiles(const PathConfinement* roots, const std::map<std::string, DataReceiver::PartFile>& parts)
{
    for (const auto& [target, part] : parts) {
        const BeneathRoots::Parent parent =
            roots ? BeneathRoots(*roots).openParent(target, BeneathRoots::Missing::Fail) : BeneathRoots::Parent {};
        if (parent.folder.ok() && part.stillIn(parent.folder.fd.get())) {
            ::unlinkat(parent.folder.fd.get(), part.name.c_str(), 0);
        }
    }
}

// Gives back the disk these part files hold past their size: a server that ended
// without closing them (killed, or a crash) may have left blocks taken ahead.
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

} // namespace

struct DataReceiver::Item final
{
    std::string target; // full path on this server ("" when discarding)
    bool folder = false;
    uint64_t size = 0;
    uint32_t mode = 0;
    int64_t mtime = 0;
    uint64_t start = 0; // offset of the file's first byte in the stream
};

namespace {

// What a transfer's record takes in its user's state file besides its strings,
// at most: the compact layout's keys, punctuation and the longest numbers; the
// same for the record of one of its part files, and for the file around them.
constexpr uint64_t kPartialRecordBytes = 128;
constexpr uint64_t kPartFileRecordBytes = 128;
constexpr uint64_t kPartFilesStateBytes = 32;

// Mixes `value` into the running fingerprint `into` (splitmix64's finaliser).
void mix(uint64_t& into, uint64_t value)
{
    uint64_t z = (into ^ value) + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    into = z ^ (z >> 31);
}

} // namespace

struct DataReceiver::Partial final
{
    PartialKey key;
    int flags = 0;
    uint64_t blockSize = 0;
    uint64_t totalBytes = 0;
    std::vector<Item> items;
    std::vector<size_t> files; // indexes of file items
    uint64_t blocksHeld = 0;
    // The stream's tag (streamTag); "" for part files recorded by an earlier
    // version, named "NAME.tavrin-part".
    std::string tag;
    std::map<std::string, PartFile> temps; // target -> the part file this transfer made for it
    std::shared_ptr<const PathConfinement> roots; // the receiving user's: every file is written beneath them
    DataChannel* owner = nullptr; // connection serving it now
    Clock::time_point touched = Clock::now();
    // When its last connection ended, in µs since 1970 (0 while one serves it),
    // for the state folder.
    uint64_t stoppedAt = 0;

    // The part file of `target`: "NAME.TAG.tavrin-part", or "NAME.TAG.OTHER.tavrin-part"
    // when another file holds that name; the name shortened to fit.
    std::string partName(const std::string& target, const std::string& other = {}) const
    {
        const std::string suffix =
            (tag.empty() ? std::string() : "." + tag) + (other.empty() ? std::string() : "." + other) + kPartSuffix;
        std::string name = PathConfinement::nameOf(target);
        if (name.size() + suffix.size() > NAME_MAX) {
            name.resize(NAME_MAX - suffix.size());
        }
        return name + suffix;
    }

    // Sets the tag from the hello's stream: who sends it to whom, and its items.
    void tagStream()
    {
        std::string text = std::get<0>(key) + '\0' + std::get<1>(key) + '\0' + std::get<2>(key) + '\0' +
            std::to_string(flags) + ' ' + std::to_string(blockSize) + ' ' + std::to_string(totalBytes);
        for (const Item& item : items) {
            text += '\0' + item.target + '\0' + std::to_string(item.size);
        }
        tag = streamTag(text);
    }

    // An upper bound of the bytes its record takes in its user's state file.
    uint64_t recordBytes() const
    {
        uint64_t bytes = kPartialRecordBytes + StateFile::stringBytes(std::get<0>(key)) +
            StateFile::stringBytes(std::get<1>(key)) + StateFile::stringBytes(std::get<2>(key)) +
            StateFile::stringBytes(tag);
        for (const auto& [target, part] : temps) {
            bytes += kPartFileRecordBytes + StateFile::stringBytes(target) + StateFile::stringBytes(part.name);
        }
        return bytes;
    }

    // A number that changes whenever what its record holds changes.
    uint64_t fingerprint() const
    {
        uint64_t print = temps.size();
        for (const std::string* text : {&std::get<0>(key), &std::get<1>(key), &tag}) {
            mix(print, std::hash<std::string> {}(*text));
        }
        mix(print, stoppedAt);
        mix(print, owner != nullptr);
        for (const auto& [target, part] : temps) {
            mix(print, target.size());
            mix(print, part.device);
            mix(print, part.inode);
            mix(print, part.name.size());
        }
        return print;
    }

    // Once no connection serves it: the item list (up to kMaxItemBytes of a hello)
    // is not kept for the hours the part files wait; the tag still names the stream.
    void forgetItems()
    {
        std::vector<Item>().swap(items);
        std::vector<size_t>().swap(files);
    }
};

// Writes the stream of one transfer into its part files.
class DataReceiver::Sink final
{
public:
    // `records` guards changes of the transfer's part-file records, which the
    // receiver's housekeeping reads at any time (savePartFiles).
    Sink(Partial& partial, std::mutex& records, const AfterRename& afterRename)
        : mPartial(partial)
        , mRecords(records)
        , mAfterRename(afterRename)
    {
    }
    ~Sink() { closeAll(); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    bool writing() const { return (mPartial.flags & WriteTargets) != 0; }

    bool prepareFolders(std::string* error)
    {
        if (!writing()) {
            return true;
        }
        std::set<std::string> made;
        for (const auto& item : mPartial.items) {
            const std::string folder = item.folder ? item.target : PathConfinement::parentOf(item.target);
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

    // Positions the stream at `offset` (a resume point; the files before it are done).
    void seek(uint64_t offset)
    {
        closeFile();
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

    enum class Write { Done, ConnectionLost, Failed };

    // Takes the next `n` bytes of the stream from the connection. Only a failure
    // on this side is Failed (`error` says why); a connection that breaks off is
    // ConnectionLost, and what was written stays for the next connection.
    Write writeFrom(DataChannel& channel, size_t n, std::string* error)
    {
        while (n > 0) {
            const Item* file = current(error);
            if (file == nullptr) {
                return Write::Failed;
            }
            const uint64_t left = file->size - mOffset;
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

    // Every byte has arrived: the part files replace their targets.
    bool finish(std::string* error)
    {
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

    void closeAll()
    {
        closeFile();
        mFolder.fd.close();
    }

private:
    // A folder of targets held open, with its path.
    struct OpenFolder final
    {
        Descriptor fd;
        std::string path;
    };

    // Threads that rename part files at the end, and the files that make one more worth it.
    static constexpr size_t kRenameThreads = 4;
    static constexpr size_t kRenamesPerThread = 256;

    // Each rename is a journal update, so the folders are shared out among a few
    // threads (one folder's files stay on one), lest thousands of small files
    // queue on one thread after the last byte. A failure stops the others at
    // their next folder; the first failing file in stream order is the one reported.
    bool replaceTargets(std::string* error)
    {
        const std::vector<std::pair<size_t, size_t>> runs = folderRuns();
        std::vector<char> replaced(mPartial.files.size(), 0);
        std::atomic<size_t> nextRun {0};
        std::atomic<bool> failed {false};
        std::mutex failureMutex;
        size_t failedAt = SIZE_MAX;
        std::string failureText; // "" when memory ran out
        const auto work = [&] {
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
        const size_t wanted = std::min({kRenameThreads, runs.size(), mPartial.files.size() / kRenamesPerThread + 1});
        helpers.reserve(wanted);
        try {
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

    // The files in stream order as runs [first, second) of one folder each.
    std::vector<std::pair<size_t, size_t>> folderRuns() const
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

    // Puts the part file of `target` in its place; "" or why not.
    std::string replaceTarget(const std::string& target, OpenFolder& open) const
    {
        std::string error;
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
        if (::renameat(dir, made->second.name.c_str(), dir, name.c_str()) != 0) {
            return (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST)
                ? "A folder is in the way of " + target
                : "Cannot replace " + target + ": " + errnoText();
        }
        if (mAfterRename) {
            mAfterRename(dir, name);
        }
        PartFile placed = made->second;
        placed.name = name;
        return placed.stillIn(dir) ? std::string() : replacedMeanwhile;
    }

    // What one read of bytes across files takes at most (a block may be larger).
    static constexpr size_t kBufferedPiece = 1 << 20;

    // The file the next byte goes to, opened; null with `error` set when it
    // cannot be opened or every file is complete.
    const Item* current(std::string* error)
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

    // Reads the next `n` bytes of the stream and writes them into the files they belong to.
    Write writeBuffered(DataChannel& channel, size_t n, std::string* error)
    {
        mBuffer.resize(n);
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

    static bool writeAll(int fd, const char* data, size_t n)
    {
        while (n > 0) {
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

    // `n` bytes of the current file were written: it is complete at its size.
    bool advance(size_t n, std::string* error)
    {
        mOffset += n;
        return mOffset != mPartial.items[mPartial.files[mIndex]].size || completeFile(error);
    }

    // Opens the current file, passing (and creating) empty files on the way.
    bool ready(std::string* error)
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

    // A part file is made with the file's own permissions where it can, so that
    // it needs no change of mode once complete; but only its owner may write it
    // until then, and the owner always can (a resume opens it again).
    static mode_t creationMode(const Item& file)
    {
        constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
        return file.mode == 0 ? kOwnerOnly : ((file.mode & 0777 & ~(S_IWGRP | S_IWOTH)) | kOwnerOnly);
    }

    // Opens the part file of `file` at mOffset: the one recorded for it while the
    // name still holds that very file, else, at the file's start, a new one made
    // under a name nobody holds (never a file found under the name).
    bool openFile(const Item& file, std::string* error)
    {
        if (!writing()) {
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
            std::lock_guard<std::mutex> lock(mRecords);
            mPartial.temps[file.target] = part;
        }
        struct stat st
        { };
        ::fstat(fd.get(), &st);
        mFdMode = st.st_mode & 07777;
        if (recorded &&
            (::ftruncate(fd.get(), static_cast<off_t>(mOffset)) != 0 ||
             ::lseek(fd.get(), static_cast<off_t>(mOffset), SEEK_SET) < 0)) {
            *error = "Cannot resume " + file.target + ": " + errnoText();
            return false;
        }
        mFd = fd.release();
        return true;
    }

    // How many other names a part file tries when its own is held by a file that
    // is not this receiver's.
    static constexpr int kOtherNames = 8;

    // A new part file for `file`, made exclusively: its own name, or when a file
    // of somebody else holds that, a name with a random part; `name` says which.
    Descriptor createPartFile(int dir, const Item& file, std::string* name, std::string* error) const
    {
        *name = mPartial.partName(file.target);
        const std::string first = *name;
        for (int attempt = 0;; ++attempt) {
            Descriptor fd(::openat(dir, name->c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                   creationMode(file)));
            if (fd || errno != EEXIST || attempt == kOtherNames) {
                if (!fd) {
                    *error = "Cannot create " +
                        PathConfinement::joinPath(PathConfinement::parentOf(file.target), first) + ": " + errnoText();
                }
                return fd;
            }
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

    // The disk blocks of the next stretch of a large file, taken before its bytes
    // come: the page cache writes then find them in place instead of reserving
    // them page by page, a good part of the cost of each write. A stretch at a
    // time, so that a size a sender announces but never sends holds no more disk
    // than that. The size stays what was written (a resume after a restart goes
    // by it); a file system that cannot do this just goes the slower way, and one
    // that is full fails the write as before.
    void reserveAhead(const Item& file)
    {
        constexpr uint64_t kReserveFrom = 1024 * 1024; // a smaller file is not worth the call
        constexpr uint64_t kStretch = 64 * 1024 * 1024;
        if (!writing() || file.size < kReserveFrom || mOffset < mReservedTo || mOffset >= file.size) {
            return;
        }
        const uint64_t length = std::min(kStretch, file.size - mOffset);
        ::fallocate(mFd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(mOffset), static_cast<off_t>(length));
        mReservedTo = mOffset + length;
    }

    bool completeFile(std::string* error)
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
            if (file.mtime > 0) {
                const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(file.mtime), 0}};
                ::futimens(mFd, times);
            }
        }
        closeFile();
        ++mIndex;
        mOffset = 0;
        return true;
    }

    // The folder at `path`, kept open in `open` for the files after it.
    int folder(OpenFolder& open, const std::string& path, std::string* error) const
    {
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

    // A target folder, made when missing, reached beneath the receiving user's
    // roots each time it is opened (the hello's check does not hold any longer).
    BeneathRoots::Opened openFolder(const std::string& path) const
    {
        if (!mPartial.roots) {
            BeneathRoots::Opened none;
            none.error = BeneathRoots::kOutside;
            return none;
        }
        return BeneathRoots(*mPartial.roots).openFolder(path, BeneathRoots::Missing::Create);
    }

    void closeFile()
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
        mFd = -1;
        mReservedTo = 0;
    }

    Partial& mPartial;
    std::mutex& mRecords;
    const AfterRename& mAfterRename;
    size_t mIndex = 0;
    uint64_t mOffset = 0;
    int mFd = -1;
    uint64_t mReservedTo = 0; // the current file's disk blocks are taken up to here
    mode_t mFdMode = 0; // the open file's permission bits
    std::vector<char> mBuffer; // bytes across files, between connection and files
    OpenFolder mFolder; // the folder of the current file
};

// One data connection on the receiver port, from the sender's hello to the end of
// its stream, in steps: readHello, logIn, checkHello, planTransfer (with the
// targets' folder checks), claimPartial, sendAccept, then receiveStream with
// takeBlock, takeControl and acknowledge; releasePartial keeps or drops the part
// files at the end.
class DataReceiver::Connection final
{
public:
    using HoldOpen = std::function<void(LoginThrottle::Clock::time_point)>;
    // `loggedIn` runs once the sender has logged in; `holdOpen` keeps the
    // connection until a login's held-back answer has been sent.
    Connection(DataReceiver& receiver, DataChannel& channel, std::string peer, std::function<void()> loggedIn,
               HoldOpen holdOpen)
        : mReceiver(receiver)
        , mChannel(channel)
        , mPeer(std::move(peer))
        , mLoggedIn(std::move(loggedIn))
        , mHoldOpen(std::move(holdOpen))
    {
    }
    ~Connection()
    {
        secureWipe(mHello.password);
        releaseItemBytes();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void serve();

private:
    // The hello's scalar members as the sender wrote them; its items are read
    // from the parsed message by planTransfer, once the sender has logged in.
    struct Hello final
    {
        std::string senderId;
        std::string userName;
        std::string password; // wiped once checked
        std::string transferId;
        std::string destinationPath;
        uint64_t blockSize = 0;
        uint64_t totalBytes = 0;
        int flags = 0;
        uint64_t itemFrames = 0; // frames of items that follow the receiver's "continue"
        // The sender only drops what a stopped connection of the transfer left.
        bool abortOnly = false;

        bool writing() const { return (flags & WriteTargets) != 0; }
    };

    // What the receive loop goes on with.
    // Aborted drops the part files like DropPartFiles, then acknowledges that.
    enum class Outcome { Continue, KeepPartFiles, DropPartFiles, Aborted };

    bool readHello();
    bool logIn();
    std::string checkHello();
    std::string planTransfer();
    // Items that did not fit in the hello; `plan` takes each frame's items.
    std::string readDeferredItems(const std::function<std::string(const JsonNode*)>& plan);
    // Counts item bytes this connection holds against its user's share; false
    // (nothing counted) when they would go beyond it.
    bool holdItemBytes(uint64_t bytes);
    void releaseItemBytes();
    bool claimPartial();
    void adoptPartFiles(const Partial& earlier);
    void findPartFiles();
    bool sendAccept();
    Outcome receiveStream(Sink& sink);
    Outcome takeBlock(Sink& sink);
    Outcome takeControl(Sink& sink);
    bool acknowledge(Clock::time_point now);
    void releasePartial(bool keep);
    bool dropStoppedTransfer();
    void reject(const std::string& reason);
    void transferEnded();

    DataReceiver& mReceiver;
    DataChannel& mChannel;
    const std::string mPeer;
    const std::function<void()> mLoggedIn;
    const HoldOpen mHoldOpen;
    DataChannel::Frame mFrame;
    JsonReader mHelloReader;
    const JsonNode* mHelloMessage = nullptr;
    Hello mHello;
    std::optional<UserDatabase::Account> mAccount;
    std::shared_ptr<Partial> mPartial;
    Clock::time_point mLastSend;
    Clock::time_point mLastAck;
    Clock::time_point mLastReceive;
    uint64_t mAckedBlocks = 0;
    uint64_t mHeldItemBytes = 0;
};

DataReceiver::DataReceiver(Authenticate authenticate, LoginThrottle& throttle, const ReceiverKey& key,
                           std::string serverId, RateLimiter& incoming, Timing timing)
    : mAuthenticate(std::move(authenticate))
    , mThrottle(throttle)
    , mTiming(timing)
    , mCaps(ConnectionCaps::MaxConnections, timing.maxConnectionsPerAddress)
    , mAnonymous(std::chrono::milliseconds(timing.loginDeadlineMs), AnonymousConnections::DefaultCap)
    , mKey(key)
    , mServerId(std::move(serverId))
    , mIncoming(incoming)
{
}

DataReceiver::~DataReceiver()
{
    stop();
}

bool DataReceiver::listen(const NetAddress& address, std::string* error)
{
    mListener = NetSocket::createTcp();
    const int one = 1;
    ::setsockopt(mListener.handle(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!mListener.isValid() || !mListener.bind(address) || !mListener.listen(64)) {
        *error = "Cannot listen for data connections on " + address.hostText() + ":" + std::to_string(address.port()) +
            ": " + std::strerror(errno);
        mListener.close();
        return false;
    }
    mListener.setCloseOnExec(true);
    NetAddress local;
    mListener.localAddress(&local);
    mPort = local.port();
    mAcceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

void DataReceiver::stop()
{
    if (mStopping.exchange(true)) {
        return;
    }
    if (mListener.isValid()) {
        mListener.shutdownBoth();
    }
    if (mAcceptThread.joinable()) {
        mAcceptThread.join();
    }
    std::unique_lock<std::mutex> lock(mMutex);
    for (auto& c : mConnections) {
        c.second->interrupt();
    }
    mIdle.wait(lock, [this] { return mServing == 0; });
    mListener.close();
}

void DataReceiver::acceptLoop()
{
    while (!mStopping) {
        const WaitResult r = waitSocket(mListener, WaitResult::Readable, 500);
        if (mStopping) {
            break;
        }
        if (r != WaitResult::Readable) {
            continue;
        }
        NetAddress peer;
        NetSocket socket = acceptConnection(mListener, &peer);
        if (socket.isValid()) {
            admit(std::move(socket), peer);
        } else if (ConnectionCaps::mustBackOff(errno)) {
            mRefusals.warning(std::string("Cannot accept data connections for now: ") + std::strerror(errno));
            std::this_thread::sleep_for(ConnectionCaps::AcceptBackOff);
        }
    }
}

// Each connection has a thread of its own, within the same caps as the API port;
// one beyond them is answered "busy" on a thread of the few kept for that.
void DataReceiver::admit(NetSocket socket, const NetAddress& peer)
{
    const std::string address = peer.hostText();
    bool busy = false;
    if (!mCaps.admit(address)) {
        if (!mBusyAnswers.admit(address)) {
            mRefusals.warning("Refusing data connection from " + address + ": too many connections");
            return;
        }
        busy = true;
    }
    ConnectionCaps& caps = busy ? mBusyAnswers : mCaps;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mServing;
    }
    try {
        std::thread([this, s = std::move(socket), address, busy]() mutable { serve(std::move(s), address, busy); })
            .detach();
    } catch (const std::system_error& error) {
        ZV_LOG_ERROR("Cannot serve data connection from %s: %s\n", address.c_str(), error.what());
        caps.release(address);
        std::lock_guard<std::mutex> lock(mMutex);
        --mServing;
        mIdle.notify_all();
    }
}

void DataReceiver::serve(NetSocket socket, const std::string& address, bool busy)
{
    NetAddress local;
    socket.localAddress(&local);
    const int socketHandle = socket.handle();
    // Between frames the sender's noops come every few seconds.
    socket.setReceiveTimeout(busy ? kBusyAnswerMs : kSilenceMs);
    const bool plain = local.hostText() == "127.0.0.1";
    {
        DataChannel channel(std::move(socket));
        // Until it has logged in a peer is anybody: small frames, each on time.
        channel.setFrameDeadline(busy ? std::min(kBusyAnswerMs, mTiming.frameDeadlineMs) : mTiming.frameDeadlineMs);
        channel.setControlLimits(MessageLimits::frames(false));
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mConnections[socketHandle] = &channel;
        }
        const AnonymousConnections::Ticket ticket = mAnonymous.watch(address, [&channel] { channel.interrupt(); });
        const auto unwatch = [this, ticket] { mAnonymous.forget(ticket); };
        const auto loggedIn = [this, ticket, address] {
            mAnonymous.loggedIn(address);
            mAnonymous.forget(ticket);
        };
        const auto holdOpen = [this, ticket](AnonymousConnections::Clock::time_point until) {
            mAnonymous.extend(ticket, until);
        };
        std::string error;
        try {
            if (mStopping) {
                // stop() may have missed this connection; do not start on it
            } else if (busy) {
                answerBusy(channel, plain, address);
            } else if (plain || channel.startTlsServer(mKey.serverContext(), &error)) {
                Connection(*this, channel, address, loggedIn, holdOpen).serve();
            } else {
                ZV_LOG_WARNING("Data connection from %s: %s\n", address.c_str(), error.c_str());
            }
        } catch (const std::bad_alloc&) {
            // That connection goes, the server stays.
            ZV_LOG_ERROR("Closing data connection from %s: out of memory\n", address.c_str());
        }
        unwatch(); // before the channel goes
        std::lock_guard<std::mutex> lock(mMutex);
        mConnections.erase(socketHandle);
    }
    (busy ? mBusyAnswers : mCaps).release(address);
    std::lock_guard<std::mutex> lock(mMutex);
    --mServing;
    mIdle.notify_all();
}

// The answer goes at once with the end of the connection; the sender's hello is
// read after it (and dropped) so that closing does not reset the connection
// under the answer.
void DataReceiver::answerBusy(DataChannel& channel, bool plain, const std::string& address)
{
    std::string error;
    if (!plain && !channel.startTlsServer(mKey.serverContext(), &error)) {
        return;
    }
    channel.sendControl(DataChannel::controlMessage("busy", "Too many data connections from " + address));
    channel.endSending();
    DataChannel::Frame hello;
    channel.receive(kBusyAnswerMs, 0, &hello);
    secureWipe(hello.payload);
}

void DataReceiver::removeExpiredPartFiles()
{
    std::lock_guard<std::mutex> lock(mMutex);
    dropExpired();
}

JsonNode DataReceiver::savePartFiles(const std::string& userName) const
{
    JsonNode partials = json::array();
    std::lock_guard<std::mutex> lock(mMutex);
    uint64_t room = mPartFileCap - std::min<uint64_t>(mPartFileCap, kPartFilesStateBytes);
    for (const auto& partial : partialsOf(userName)) {
        const uint64_t bytes = partial->recordBytes();
        if (partial->temps.empty() || bytes > room) {
            continue; // stopped ones are kept within the cap: one being received
        }
        room -= bytes;
        const PartialKey& key = partial->key;
        JsonNode entry = json::object();
        json::set(entry, "senderId", std::get<0>(key));
        json::set(entry, "transferId", std::get<1>(key));
        json::set(entry, "userName", std::get<2>(key));
        // One that is being received counts as stopped when the server stops.
        json::set(entry, "stoppedAt", partial->stoppedAt);
        json::set(entry, "tag", partial->tag);
        JsonNode targets = json::array();
        for (const auto& [target, part] : partial->temps) {
            JsonNode path = json::object();
            json::set(path, "target", target);
            json::set(path, "partFile", part.name);
            if (part.identified()) {
                json::set(path, "device", static_cast<uint64_t>(part.device));
                json::set(path, "inode", static_cast<uint64_t>(part.inode));
                json::set(path, "owner", static_cast<uint64_t>(part.owner));
            }
            json::append(targets, std::move(path));
        }
        json::set(entry, "targets", std::move(targets));
        json::append(partials, std::move(entry));
    }
    JsonNode state = json::object();
    json::set(state, "partFiles", std::move(partials));
    return state;
}

std::map<std::string, uint64_t> DataReceiver::partFileVersions() const
{
    std::map<std::string, uint64_t> versions;
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& [key, partial] : mPartials) {
        mix(versions[std::get<2>(key)], partial->fingerprint());
    }
    for (const auto& [user, version] : versions) {
        mRecordedUsers.insert(user);
    }
    for (const std::string& user : mRecordedUsers) {
        versions.emplace(user, 0); // none left: the user's file goes
    }
    return versions;
}

std::vector<std::shared_ptr<DataReceiver::Partial>> DataReceiver::partialsOf(const std::string& userName) const
{
    // Called with mMutex held.
    std::vector<std::shared_ptr<Partial>> partials;
    for (const auto& [key, partial] : mPartials) {
        if (std::get<2>(key) == userName) {
            partials.push_back(partial);
        }
    }
    std::stable_sort(partials.begin(), partials.end(), [](const auto& a, const auto& b) {
        if ((a->owner == nullptr) != (b->owner == nullptr)) {
            return a->owner == nullptr;
        }
        return a->touched > b->touched;
    });
    return partials;
}

void DataReceiver::loadPartFiles(const JsonNode& state, const RootsOf& rootsOf)
{
    std::vector<std::shared_ptr<Partial>> loaded;
    const JsonNode& partials = StateFile::array(state, "partFiles");
    const uint64_t now = EventLog::realtimeMicroseconds();
    for (size_t i = 0; i < partials.size(); ++i) {
        const JsonNode& entry = partials.at(i);
        auto partial = std::make_shared<Partial>();
        partial->key = PartialKey {StateFile::field<std::string>(entry, "senderId"),
                                   StateFile::field<std::string>(entry, "transferId"),
                                   StateFile::field<std::string>(entry, "userName")};
        partial->roots = rootsOf(std::get<2>(partial->key));
        partial->stoppedAt = StateFile::field<uint64_t>(entry, "stoppedAt");
        if (partial->stoppedAt == 0 || partial->stoppedAt > now) {
            partial->stoppedAt = now;
        }
        partial->touched = Clock::now() - std::chrono::microseconds(now - partial->stoppedAt);
        // Files of earlier versions have neither tags nor part file names: theirs
        // are "NAME.tavrin-part".
        entry.get("tag", partial->tag);
        const JsonNode& targets = StateFile::array(entry, "targets");
        for (size_t k = 0; k < targets.size(); ++k) {
            const std::string target = StateFile::field<std::string>(targets.at(k), "target");
            std::string name = partial->partName(target);
            targets.at(k).get("partFile", name);
            if (name.find('/') != std::string::npos || name.size() <= std::strlen(kPartSuffix) ||
                name.compare(name.size() - std::strlen(kPartSuffix), std::string::npos, kPartSuffix) != 0) {
                throw std::runtime_error("not a part file: " + name);
            }
            // Records of earlier versions name no file: theirs are taken only as
            // far as PartFile::matches can still tell.
            PartFile part {name};
            uint64_t device = 0;
            uint64_t inode = 0;
            uint64_t owner = 0;
            if (targets.at(k).get("device", device) && targets.at(k).get("inode", inode) &&
                targets.at(k).get("owner", owner)) {
                part.device = static_cast<dev_t>(device);
                part.inode = static_cast<ino_t>(inode);
                part.owner = static_cast<uid_t>(owner);
            }
            partial->temps[target] = std::move(part);
        }
        loaded.push_back(std::move(partial));
    }
    // A server that ended without closing its part files (killed) may have left
    // disk taken ahead of their bytes.
    for (const auto& partial : loaded) {
        trimPartFiles(partial->roots.get(), partial->temps);
    }
    std::lock_guard<std::mutex> lock(mMutex);
    std::set<std::string> users;
    for (auto& partial : loaded) {
        users.insert(std::get<2>(partial->key));
        mPartials.emplace(partial->key, std::move(partial));
    }
    for (const std::string& user : users) {
        mRecordedUsers.insert(user);
        keepWithinCap(user);
    }
}

void DataReceiver::removeUnrecordedPartFiles()
{
    // Under mMutex all along: a connection that takes one of these transfers on
    // records each part file it makes under it, so none of them can be taken here.
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& [key, partial] : mPartials) {
        if (partial->owner != nullptr || partial->tag.empty() || !partial->roots) {
            continue; // the part files of earlier versions are named by their target alone
        }
        std::map<std::string, std::set<std::string>> recorded; // folder -> part file names
        for (const auto& [target, part] : partial->temps) {
            recorded[PathConfinement::parentOf(target)].insert(part.name);
        }
        // Names this stream gives its part files: "NAME.TAG.tavrin-part" or "NAME.TAG.OTHER.tavrin-part".
        const std::string infix = "." + partial->tag + ".";
        for (const auto& [folder, names] : recorded) {
            const BeneathRoots::Opened dir =
                BeneathRoots(*partial->roots).openFolder(folder, BeneathRoots::Missing::Fail);
            std::vector<std::string> entries;
            if (!dir.ok() || !readFolderNames(dir.fd.get(), entries)) {
                continue;
            }
            for (const std::string& name : entries) {
                if (names.count(name) != 0 || name.find(infix) == std::string::npos ||
                    name.size() < std::strlen(kPartSuffix) ||
                    name.compare(name.size() - std::strlen(kPartSuffix), std::string::npos, kPartSuffix) != 0) {
                    continue;
                }
                // Only a file nobody else can have made, as for the records of earlier versions.
                struct stat st
                { };
                if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && PartFile {name}.matches(st)) {
                    ZV_LOG_INFO("Removing part file %s/%s that no record names\n", folder.c_str(), name.c_str());
                    ::unlinkat(dir.fd.get(), name.c_str(), 0);
                }
            }
        }
    }
}

void DataReceiver::keepWithinCap(const std::string& userName)
{
    // Called with mMutex held.
    uint64_t room = mPartFileCap - std::min<uint64_t>(mPartFileCap, kPartFilesStateBytes);
    size_t kept = 0;
    for (const auto& partial : partialsOf(userName)) {
        if (partial->owner != nullptr || partial->temps.empty()) {
            continue;
        }
        const uint64_t bytes = partial->recordBytes();
        if (kept < kMaxKeptTransfersPerUser && bytes <= room) {
            room -= bytes;
            ++kept;
            continue;
        }
        if (bytes > room) {
            ZV_LOG_WARNING("Dropping the %zu part files of transfer %s: the records of user %s would pass %llu bytes\n",
                           partial->temps.size(), std::get<1>(partial->key).c_str(),
                           UserStateFiles::forLog(userName).c_str(), static_cast<unsigned long long>(mPartFileCap));
        }
        removePartFiles(partial->roots.get(), partial->temps);
        mPartials.erase(partial->key);
    }
}

void DataReceiver::dropExpired()
{
    // Called with mMutex held.
    const auto now = Clock::now();
    for (auto it = mPartials.begin(); it != mPartials.end();) {
        if (it->second->owner == nullptr && now - it->second->touched > mTiming.keepPartFiles) {
            removePartFiles(it->second->roots.get(), it->second->temps);
            it = mPartials.erase(it);
        } else {
            ++it;
        }
    }
}

namespace {

// Resolves the targets of a hello to paths on this server within the user's
// served roots. Targets of one folder share their folder check: with the final
// component not followed, a target is confined exactly when its folder is.
class TargetCheck final
{
public:
    TargetCheck(const UserDatabase::Account& account, const std::string& destinationPath, bool writing)
        : mAccount(account)
        , mDestinationPath(destinationPath)
        , mWriting(writing)
    {
    }

    // Checks the sender's `path` (absolute, or under the destination folder) and
    // sets `target` to the full path it writes; "" or the refusal.
    std::string resolve(const std::string& path, bool folder, std::string* target)
    {
        std::vector<std::string> parts;
        const bool absolute = !path.empty() && path[0] == '/';
        if (path.empty() || !ManifestStore::splitClean(path, &parts) || (!absolute && parts.empty())) {
            return "Invalid target path: " + path;
        }
        if (!mWriting) {
            return {}; // nothing is written: no target
        }
        if (!absolute && mDestinationPath.empty()) {
            return "Invalid target path: " + path + " (no destination folder)";
        }
        const std::string full = absolute
            ? ManifestStore::joinParts(parts, true)
            : (mDestinationPath == "/" ? "" : mDestinationPath) + "/" + ManifestStore::joinParts(parts, false);
        const PathConfinement::Result checked = confined(full);
        if (!checked.ok) {
            return checked.message.empty() ? BeneathRoots::outsideMessage(full) : checked.message;
        }
        if ((checked.path == "/" || mAccount.confinement->isRoot(checked.path)) && !folder) {
            return "Invalid target path: " + full;
        }
        *target = checked.path;
        return {};
    }

private:
    PathConfinement::Result confined(const std::string& full)
    {
        if (!mAccount.confinement) {
            return {};
        }
        if (folderInside(PathConfinement::parentOf(full)) && full != "/") {
            PathConfinement::Result inside;
            inside.ok = true;
            inside.path = full;
            return inside;
        }
        return mAccount.confinement->check(full, false);
    }

    bool folderInside(const std::string& folder)
    {
        auto known = mFolderInside.find(folder);
        if (known == mFolderInside.end()) {
            known = mFolderInside.emplace(folder, mAccount.confinement->check(folder, true).ok).first;
        }
        return known->second;
    }

    const UserDatabase::Account& mAccount;
    const std::string& mDestinationPath;
    const bool mWriting;
    std::map<std::string, bool> mFolderInside;
};

} // namespace

void DataReceiver::Connection::serve()
{
    if (!readHello() || !logIn()) {
        return;
    }
    if (mHello.abortOnly) {
        if (dropStoppedTransfer()) {
            transferEnded();
            mChannel.sendControl(DataChannel::controlMessage("aborted"));
        } else {
            mChannel.sendControl(DataChannel::controlMessage("busy", "Transfer is busy on another connection"));
        }
        return;
    }
    std::string refusal = checkHello();
    if (refusal.empty()) {
        refusal = planTransfer();
    }
    if (!refusal.empty()) {
        reject(refusal);
        return;
    }
    if (!claimPartial()) {
        // The sender tries again later, as when the receiver is at its caps.
        mChannel.sendControl(DataChannel::controlMessage("busy", "Transfer is busy on another connection"));
        return;
    }
    findPartFiles();
    Sink sink(*mPartial, mReceiver.mMutex, mReceiver.mAfterRename);
    std::string error;
    sink.seek(mPartial->blocksHeld * mHello.blockSize);
    if (!sink.prepareFolders(&error)) {
        reject(error);
        releasePartial(false);
        return;
    }
    if (!sendAccept()) {
        releasePartial(true);
        return;
    }
    const Outcome outcome = receiveStream(sink);
    sink.closeAll();
    releasePartial(outcome == Outcome::KeepPartFiles);
    if (outcome == Outcome::Aborted) {
        // Only now are the part files gone: the sender stops asking.
        mChannel.sendControl(DataChannel::controlMessage("aborted"));
    }
}

// The first message must be a hello; a sender that sends nothing gets no answer.
bool DataReceiver::Connection::readHello()
{
    // The hello comes first and soon: a connection is not kept open for nothing.
    if (mChannel.receive(mReceiver.mTiming.frameDeadlineMs, 0, &mFrame) != DataChannel::ReadStatus::Ok ||
        mFrame.isBlock) {
        return false;
    }
    const bool parsed = MessageLimits::parse(mHelloReader, mFrame.payload) == MessageLimits::Parse::Ok;
    mHelloMessage = parsed ? mHelloReader.root() : nullptr;
    std::string type;
    if (mHelloMessage == nullptr || !mHelloMessage->isMapping() || !mHelloMessage->get("t", type) || type != "hello") {
        reject("Expected hello");
        return false;
    }
    mHelloMessage->get("serverId", mHello.senderId);
    mHelloMessage->get("userName", mHello.userName);
    mHelloMessage->get("password", mHello.password);
    mHelloMessage->get("transferId", mHello.transferId);
    mHelloMessage->get("flags", mHello.flags);
    mHelloMessage->get("blockSize", mHello.blockSize);
    mHelloMessage->get("totalBytes", mHello.totalBytes);
    mHelloMessage->get("destinationPath", mHello.destinationPath);
    mHelloMessage->get("itemFrames", mHello.itemFrames);
    mHelloMessage->get("abort", mHello.abortOnly);
    if (mReceiver.mTrace) {
        ZV_LOG_INFO("Data connection from %s: hello for transfer %s of %s, flags %d\n", mPeer.c_str(),
                    mHello.transferId.c_str(), mHello.senderId.c_str(), mHello.flags);
    }
    return true;
}

// The sender logs in with what the hello carries (a receive credential this
// server issued for the transfer), by the login throttle of the API port: either
// answer comes when the throttle lets it show. The check takes its turn among the
// server's password checks, fair by address, while this connection's thread
// waits; the server's stop or the login deadline ends a wait still queued, and
// the connection with it, unanswered.
bool DataReceiver::Connection::logIn()
{
    LoginThrottle::Outcome outcome;
    const auto attempt = [this, &outcome] {
        outcome = mReceiver.mThrottle.attempt(LoginThrottle::Party::password(mPeer, mHello.userName), [this] {
            mAccount = mReceiver.mAuthenticate(
                ReceiveCredentials::Login {mHello.userName, mHello.password, mHello.senderId, mHello.transferId});
            return mAccount.has_value();
        });
    };
    bool checked = true;
    if (mReceiver.mPasswordChecks != nullptr)
        checked = mReceiver.mPasswordChecks->runAndWait(mPeer, attempt, mChannel.interrupted());
    else
        attempt();
    secureWipe(mHello.password);
    if (!checked)
        return false;
    // The login deadline must not cut off an answer that waits out its delay;
    // a second more for sending it.
    constexpr std::chrono::seconds SendAnswer {1};
    mHoldOpen(outcome.answerAt + SendAnswer);
    // Ended early by the server's stop: no answer at all.
    if (!LoginThrottle::sleepUntil(outcome.answerAt, mChannel.interrupted()) || mReceiver.mStopping)
        return false;
    if (outcome.verdict != LoginThrottle::Verdict::Passed) {
        reject(outcome.verdict == LoginThrottle::Verdict::Refused ? LoginThrottle::RefusedMessage
                                                                   : "Invalid user name or password");
        return false;
    }
    mLoggedIn();
    // From here on the peer is a user of this server: frames as large as the
    // items of a transfer take.
    mChannel.setControlLimits(FrameLimits {DataChannel::kControlCap, DataChannel::kControlCap});
    return true;
}

// The hello's own members against this server and the user; "" or the refusal.
std::string DataReceiver::Connection::checkHello()
{
    if (mHello.blockSize == 0 || mHello.blockSize > kMaxBlockSize) {
        return "Invalid block size";
    }
    if (mHello.writing() && mAccount->readOnly) {
        return "Permission denied: user " + mAccount->userName + " may not receive files";
    }
    if (mHello.writing() && !mHello.destinationPath.empty()) {
        const auto normalised = PathConfinement::normalize(mHello.destinationPath);
        if (!normalised) {
            return "Invalid target path: " + mHello.destinationPath;
        }
        mHello.destinationPath = *normalised;
    }
    return {};
}

// The transfer's items with their targets and places in the stream; "" or the refusal.
std::string DataReceiver::Connection::planTransfer()
{
    mPartial = std::make_shared<Partial>();
    mPartial->key = PartialKey {mHello.senderId, mHello.transferId, mAccount->userName};
    mPartial->flags = mHello.flags;
    mPartial->blockSize = mHello.blockSize;
    mPartial->totalBytes = mHello.totalBytes;
    mPartial->roots = mAccount->confinement;
    TargetCheck targets(*mAccount, mHello.destinationPath, mHello.writing());
    uint64_t offset = 0;
    const auto plan = [&](const JsonNode* items) -> std::string {
        for (size_t index = 0; items != nullptr && index < items->size(); ++index) {
            const JsonNode& entry = items->at(index);
            Item item;
            std::string path;
            std::string type;
            entry.get("path", path);
            entry.get("type", type);
            entry.get("size", item.size);
            entry.get("mode", item.mode);
            entry.get("mtime", item.mtime);
            item.folder = type == "folder";
            const std::string refusal = targets.resolve(path, item.folder, &item.target);
            if (!refusal.empty()) {
                return refusal;
            }
            if (!item.folder) {
                // Sizes that wrap around would make a small total of huge files.
                if (item.size > UINT64_MAX - offset) {
                    return "Item sizes do not add up to the transfer size";
                }
                item.start = offset;
                offset += item.size;
                mPartial->files.push_back(mPartial->items.size());
            } else {
                item.size = 0;
            }
            mPartial->items.push_back(std::move(item));
        }
        return {};
    };
    std::string refusal = plan(mHelloMessage->find("items"));
    if (refusal.empty()) {
        refusal = readDeferredItems(plan);
    }
    if (refusal.empty() && offset != mHello.totalBytes) {
        refusal = "Item sizes do not add up to the transfer size";
    }
    mPartial->tagStream();
    return refusal;
}

// The items of a hello too large for a frame before login, now that the sender
// has logged in: asked for with "continue", within kMaxItemBytes in all.
std::string DataReceiver::Connection::readDeferredItems(const std::function<std::string(const JsonNode*)>& plan)
{
    if (mHello.itemFrames == 0) {
        return {};
    }
    if (!mChannel.sendControl(DataChannel::controlMessage("continue"))) {
        return "Connection lost";
    }
    uint64_t bytes = 0;
    for (uint64_t frame = 0; frame < mHello.itemFrames; ++frame) {
        if (mChannel.receive(kSilenceMs, 0, &mFrame) != DataChannel::ReadStatus::Ok || mFrame.isBlock) {
            return "Expected the transfer's items";
        }
        bytes += mFrame.payload.size();
        if (bytes > kMaxItemBytes) {
            return "Too many items";
        }
        if (!holdItemBytes(mFrame.payload.size())) {
            return "Too many items held for user " + mAccount->userName + ", try again later";
        }
        JsonReader reader;
        std::string type;
        if (MessageLimits::parse(reader, mFrame.payload) != MessageLimits::Parse::Ok ||
            !reader.root()->isMapping() || !reader.root()->get("t", type) || type != "items") {
            return "Expected the transfer's items";
        }
        const std::string refusal = plan(reader.root()->find("items"));
        if (!refusal.empty()) {
            return refusal;
        }
    }
    return {};
}

bool DataReceiver::Connection::holdItemBytes(uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(mReceiver.mMutex);
    uint64_t& held = mReceiver.mItemBytes[mAccount->userName];
    if (held + bytes > kMaxItemBytesPerUser) {
        if (held == 0) {
            mReceiver.mItemBytes.erase(mAccount->userName);
        }
        return false;
    }
    held += bytes;
    mHeldItemBytes += bytes;
    return true;
}

void DataReceiver::Connection::releaseItemBytes()
{
    if (mHeldItemBytes == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(mReceiver.mMutex);
    const auto found = mReceiver.mItemBytes.find(mAccount->userName);
    if (found != mReceiver.mItemBytes.end() && (found->second -= mHeldItemBytes) == 0) {
        mReceiver.mItemBytes.erase(found);
    }
}

// Takes over what an earlier connection of the same transfer left; false when
// that connection is still busy with it and does not let go in time.
bool DataReceiver::Connection::claimPartial()
{
    std::unique_lock<std::mutex> lock(mReceiver.mMutex);
    mReceiver.dropExpired();
    const auto found = mReceiver.mPartials.find(mPartial->key);
    if (found != mReceiver.mPartials.end()) {
        const std::shared_ptr<Partial> earlier = found->second;
        if (earlier->owner != nullptr) {
            earlier->owner->interrupt();
            mReceiver.mIdle.wait_for(lock, std::chrono::seconds(10), [&] { return earlier->owner == nullptr; });
            if (earlier->owner != nullptr) {
                return false;
            }
        }
        adoptPartFiles(*earlier);
    }
    mPartial->owner = &mChannel;
    mReceiver.mPartials[mPartial->key] = mPartial;
    return true;
}

// An earlier connection's part files carry on when it announced the same stream;
// otherwise they are stale and go.
void DataReceiver::Connection::adoptPartFiles(const Partial& earlier)
{
    if (earlier.tag != mPartial->tag) {
        removePartFiles(earlier.roots.get(), earlier.temps);
    } else {
        // What the part files hold is counted again from disk (findPartFiles); a
        // stream that writes nothing goes on from the blocks it had taken.
        mPartial->blocksHeld = earlier.blocksHeld;
        mPartial->temps = earlier.temps;
    }
}

// The blocks held of a stream that writes files are what its recorded part files
// hold: the files before the first incomplete one whole, and that one's whole
// blocks. A part file counts only while its name still holds the very file
// recorded for it; one found under the name alone holds nothing.
void DataReceiver::Connection::findPartFiles()
{
    Partial& partial = *mPartial;
    if (!mHello.writing()) {
        return;
    }
    uint64_t held = 0;
    Descriptor dir;
    std::string dirPath;
    for (size_t index : partial.files) {
        const Item& file = partial.items[index];
        const auto part = partial.temps.find(file.target);
        if (part == partial.temps.end() || !partial.roots) {
            break;
        }
        const std::string folder = PathConfinement::parentOf(file.target);
        if (!dir || dirPath != folder) {
            dir = BeneathRoots(*partial.roots).openFolder(folder, BeneathRoots::Missing::Fail).fd;
            dirPath = folder;
        }
        struct stat st
        { };
        if (!dir || ::fstatat(dir.get(), part->second.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !part->second.matches(st)) {
            break;
        }
        const uint64_t size = std::min(static_cast<uint64_t>(st.st_size), file.size);
        held = file.start + size;
        if (size < file.size) {
            break;
        }
    }
    partial.blocksHeld =
        held == partial.totalBytes ? (held + partial.blockSize - 1) / partial.blockSize : held / partial.blockSize;
}

bool DataReceiver::Connection::sendAccept()
{
    JsonWriter writer;
    writer << JsonWriter::StartObject;
    writer.Key("t");
    writer.String("accept");
    writer.Key("serverId");
    writer.String(mReceiver.mServerId);
    writer.Key("resumeBlock");
    writer.Uint64(mPartial->blocksHeld);
    writer << JsonWriter::EndObject;
    return mChannel.sendControl(writer.text());
}

// Blocks and control messages until the stream ends, pauses or is lost.
DataReceiver::Connection::Outcome DataReceiver::Connection::receiveStream(Sink& sink)
{
    mLastSend = mLastAck = mLastReceive = Clock::now();
    mAckedBlocks = mPartial->blocksHeld;
    for (;;) {
        const DataChannel::ReadStatus status =
            mChannel.receive(kAckEveryMs, static_cast<uint32_t>(mHello.blockSize), &mFrame, true);
        const auto now = Clock::now();
        Outcome outcome = Outcome::Continue;
        if (status == DataChannel::ReadStatus::TimedOut) {
            if (now - mLastReceive > std::chrono::milliseconds(kSilenceMs)) {
                return Outcome::KeepPartFiles; // the sender's noops would have come by now
            }
        } else if (status != DataChannel::ReadStatus::Ok) {
            return Outcome::KeepPartFiles;
        } else {
            mLastReceive = now;
            outcome = mFrame.isBlock ? takeBlock(sink) : takeControl(sink);
        }
        if (outcome != Outcome::Continue) {
            return outcome;
        }
        if (!acknowledge(now)) {
            return Outcome::KeepPartFiles;
        }
    }
}

// Writes the block whose header mFrame holds (its bytes are still in the connection).
DataReceiver::Connection::Outcome DataReceiver::Connection::takeBlock(Sink& sink)
{
    const size_t size = mFrame.pendingBytes;
    mReceiver.mBytesReceived += size;
    // The wait under the incoming cap ends when the server stops.
    if (!mReceiver.mIncoming.acquire(size, mReceiver.mStopping)) {
        return Outcome::KeepPartFiles;
    }
    // The block's bytes arrive within one deadline, however many files they fill.
    const DataChannel::Deadline deadline(mChannel);
    Partial& partial = *mPartial;
    if (mFrame.block < partial.blocksHeld) {
        // Already held: a retransmission after a resume.
        return mChannel.skip(size) ? Outcome::Continue : Outcome::KeepPartFiles;
    }
    if (mFrame.block != partial.blocksHeld ||
        (size != mHello.blockSize && partial.blocksHeld * mHello.blockSize + size != mHello.totalBytes)) {
        mChannel.sendControl(DataChannel::controlMessage("error", "Unexpected block " + std::to_string(mFrame.block)));
        return Outcome::KeepPartFiles;
    }
    std::string error;
    switch (sink.writeFrom(mChannel, size, &error)) {
    case Sink::Write::Done: break;
    case Sink::Write::ConnectionLost:
        // What was written stays: the next connection goes on from the blocks held.
        return Outcome::KeepPartFiles;
    case Sink::Write::Failed:
        mChannel.sendControl(DataChannel::controlMessage("error", error));
        return Outcome::DropPartFiles;
    }
    ++partial.blocksHeld;
    return Outcome::Continue;
}

// "end" completes the files, "abort" drops them, "pause" keeps them for a resume.
DataReceiver::Connection::Outcome DataReceiver::Connection::takeControl(Sink& sink)
{
    JsonReader reader;
    std::string type;
    if (MessageLimits::parse(reader, mFrame.payload) != MessageLimits::Parse::Ok || !reader.root()->get("t", type)) {
        return Outcome::KeepPartFiles;
    }
    if (mReceiver.mTrace) {
        ZV_LOG_INFO("Data connection from %s: %s\n", mPeer.c_str(), type.c_str());
    }
    if (type == "end") {
        std::string error;
        const bool done = sink.finish(&error);
        mChannel.sendControl(done ? DataChannel::controlMessage("complete")
                                  : DataChannel::controlMessage("error", error));
        transferEnded();
        return Outcome::DropPartFiles;
    }
    if (type == "abort") {
        transferEnded();
        return Outcome::Aborted;
    }
    if (type == "pause") {
        return Outcome::KeepPartFiles;
    }
    return Outcome::Continue; // "noop" and anything newer: nothing to do
}

// Acknowledges the blocks held every half second, else keeps an idle connection alive.
bool DataReceiver::Connection::acknowledge(Clock::time_point now)
{
    if (mPartial->blocksHeld != mAckedBlocks && now - mLastAck >= std::chrono::milliseconds(kAckEveryMs)) {
        if (!mChannel.sendControl(DataChannel::ackMessage(mPartial->blocksHeld))) {
            return false;
        }
        mAckedBlocks = mPartial->blocksHeld;
        mLastAck = mLastSend = now;
    } else if (now - mLastSend > std::chrono::milliseconds(kIdleNoopMs)) {
        if (!mChannel.sendControl(DataChannel::controlMessage("noop"))) {
            return false;
        }
        mLastSend = now;
    }
    return true;
}

// Lets go of the transfer's state: kept for a later connection to go on with, or
// dropped with its part files.
void DataReceiver::Connection::releasePartial(bool keep)
{
    std::lock_guard<std::mutex> lock(mReceiver.mMutex);
    mPartial->owner = nullptr;
    mPartial->touched = Clock::now();
    mPartial->stoppedAt = EventLog::realtimeMicroseconds();
    mPartial->forgetItems();
    if (keep) {
        mReceiver.keepWithinCap(std::get<2>(mPartial->key));
    } else {
        removePartFiles(mPartial->roots.get(), mPartial->temps);
        mPartial->temps.clear();
        const auto it = mReceiver.mPartials.find(mPartial->key);
        if (it != mReceiver.mPartials.end() && it->second == mPartial) {
            mReceiver.mPartials.erase(it);
        }
    }
    mReceiver.mIdle.notify_all();
}

// A transfer its sender cancelled or deleted while no connection carried it: what
// an earlier connection left goes now, not when its keeping time is up. False
// when a connection still holds the transfer and does not let go in time.
bool DataReceiver::Connection::dropStoppedTransfer()
{
    const PartialKey key {mHello.senderId, mHello.transferId, mAccount->userName};
    std::unique_lock<std::mutex> lock(mReceiver.mMutex);
    auto found = mReceiver.mPartials.find(key);
    if (found != mReceiver.mPartials.end() && found->second->owner != nullptr) {
        found->second->owner->interrupt();
        mReceiver.mIdle.wait_for(lock, std::chrono::seconds(10), [&] {
            const auto now = mReceiver.mPartials.find(key);
            return now == mReceiver.mPartials.end() || now->second->owner == nullptr;
        });
        found = mReceiver.mPartials.find(key);
        if (found != mReceiver.mPartials.end() && found->second->owner != nullptr) {
            return false;
        }
    }
    if (found != mReceiver.mPartials.end()) {
        removePartFiles(found->second->roots.get(), found->second->temps);
        mReceiver.mPartials.erase(found);
    }
    return true;
}

// The transfer is over either way: its login (a credential) opens nothing any more.
void DataReceiver::Connection::transferEnded()
{
    if (mReceiver.mTransferEnded) {
        mReceiver.mTransferEnded(mHello.userName);
    }
}

void DataReceiver::Connection::reject(const std::string& reason)
{
    mChannel.sendControl(DataChannel::controlMessage("reject", reason));
}

} // namespace zv::tavrin::server
