#pragma once

#include "files/beneathroots.h"
#include "files/pathconfinement.h"
#include "state/manifeststore.h"
#include "util/descriptor.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zv::tavrin::server {

// Reads the concatenated source bytes of a manifest in item order, the way a
// transfer streams them: every source is opened beneath the transfer's roots when
// it is read and must still be the file the manifest recorded.
class SourceReader final
{
public:
    // `items` and `roots` outlive the reader; null `roots`: no source can be read.
    SourceReader(const std::vector<ManifestItem>& items, const PathConfinement* roots);
    ~SourceReader();
    SourceReader(const SourceReader&) = delete;
    SourceReader& operator=(const SourceReader&) = delete;

    // Fills `out` with `n` bytes from stream offset `offset`.
    bool read(uint64_t offset, char* out, size_t n, uint64_t* bytesRead, std::string* error);

    // True when stream bytes [offset, offset + n) all lie in one file.
    bool withinOneFile(uint64_t offset, size_t n);

    // Hands the files holding stream bytes [offset, offset + n) to `send` piece
    // by piece (file descriptor, offset in the file, length).
    bool segments(uint64_t offset, size_t n, uint64_t* bytesRead, std::string* error,
                  const std::function<bool(int, uint64_t, size_t)>& send);

private:
    // Splits stream bytes [offset, offset + n) at file borders, opens each file
    // in turn (mFd) and hands `piece` the item, the offset in it and the length.
    template <typename Piece>
    bool walk(uint64_t offset, size_t n, uint64_t* bytesRead, std::string* error, Piece&& piece);
    size_t fileAt(uint64_t offset);
    bool open(size_t i, std::string* error);
    void close();
    BeneathRoots::Opened openSource(const std::string& source, int flags);

    // Files larger than this are read with read-ahead.
    static constexpr uint64_t kSequentialFrom = 1024 * 1024;

    const std::vector<ManifestItem>& mItems;
    const PathConfinement* mRoots; // the transfer's; null: no source can be read
    std::vector<size_t> mFiles;
    std::vector<uint64_t> mStarts;
    size_t mCurrent = SIZE_MAX;
    Descriptor mFd;
    BeneathRoots::Parent mFolder; // the folder of the last source opened
    std::string mFolderPath; // its path as the manifest names it
};

} // namespace zv::tavrin::server
