#pragma once

#include "datareceiver.h"
#include "files/beneathroots.h"
#include "util/descriptor.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zv::tavrin::server {

class DataChannel;

// Writes the stream of one transfer into its part files.
class DataReceiver::Sink final
{
public:
    // `records` guards changes of the transfer's part-file records, which the
    // receiver's housekeeping reads at any time (savePartFiles).
    Sink(Partial& partial, std::mutex& records, const AfterRename& afterRename);
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    bool writing() const;

    bool prepareFolders(std::string* error);

    // Positions the stream at `offset` (a resume point; the files before it are done).
    void seek(uint64_t offset);

    enum class Write { Done, ConnectionLost, Failed };

    // Takes the next `n` bytes of the stream from the connection. Only a failure
    // on this side is Failed (`error` says why); a connection that breaks off is
    // ConnectionLost, and what was written stays for the next connection.
    Write writeFrom(DataChannel& channel, size_t n, std::string* error);

    // Every byte has arrived: the part files replace their targets.
    bool finish(std::string* error);

    void closeAll();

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
    bool replaceTargets(std::string* error);

    // The files in stream order as runs [first, second) of one folder each.
    std::vector<std::pair<size_t, size_t>> folderRuns() const;

    // False when the file `name` in `dir` must not be replaced: a download into
    // its own folder creates files, it never replaces one that was there before
    // its credential was issued (a file it made itself, on a resume, is its own).
    // A folder in the way is left to the rename.
    bool mayReplace(int dir, const std::string& name) const;

    // Puts the part file of `target` in its place; "" or why not.
    std::string replaceTarget(const std::string& target, OpenFolder& open) const;

    // What one read of bytes across files takes at most (a block may be larger).
    static constexpr size_t kBufferedPiece = 1 << 20;

    // The file the next byte goes to, opened; null with `error` set when it
    // cannot be opened or every file is complete.
    const Item* current(std::string* error);

    // Reads the next `n` bytes of the stream and writes them into the files they belong to.
    Write writeBuffered(DataChannel& channel, size_t n, std::string* error);

    static bool writeAll(int fd, const char* data, size_t n);

    // `n` bytes of the current file were written: it is complete at its size.
    bool advance(size_t n, std::string* error);

    // Opens the current file, passing (and creating) empty files on the way.
    bool ready(std::string* error);

    // A part file is made with the file's own permissions where it can, so that
    // it needs no change of mode once complete; but only its owner may write it
    // until then, and the owner always can (a resume opens it again).
    static mode_t creationMode(const Item& file);

    // Opens the part file of `file` at mOffset: the one recorded for it while the
    // name still holds that very file, else, at the file's start, a new one made
    // under a name nobody holds (never a file found under the name).
    bool openFile(const Item& file, std::string* error);

    // How many other names a part file tries when its own is held by a file that
    // is not this receiver's.
    static constexpr int kOtherNames = 8;

    // A new part file for `file`, made exclusively: its own name, or when a file
    // of somebody else holds that, a name with a random part; `name` says which.
    Descriptor createPartFile(int dir, const Item& file, std::string* name, std::string* error) const;

    // The disk blocks of the next stretch of a large file, taken before its bytes
    // come: the page cache writes then find them in place instead of reserving
    // them page by page, a good part of the cost of each write. A stretch at a
    // time, so that a size a sender announces but never sends holds no more disk
    // than that. The size stays what was written (a resume after a restart goes
    // by it); a file system that cannot do this just goes the slower way, and one
    // that is full fails the write as before.
    void reserveAhead(const Item& file);

    bool completeFile(std::string* error);

    // The folder at `path`, kept open in `open` for the files after it.
    int folder(OpenFolder& open, const std::string& path, std::string* error) const;

    // A target folder, made when missing, reached beneath the receiving user's
    // roots each time it is opened (the hello's check does not hold any longer).
    BeneathRoots::Opened openFolder(const std::string& path) const;

    void closeFile();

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

} // namespace zv::tavrin::server
