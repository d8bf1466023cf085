#pragma once

#include "apiresponse.h"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One entry of a server's listing of a folder or of its roots.
struct LsEntry final
{
    boost::filesystem::path path; // full remote path
    std::uint16_t type = 0; // FileTypeBits
    std::uint64_t size = 0; // bytes
    std::int64_t mtime = 0; // seconds since the epoch
    int access = 0; // AccessBits
};

using LsEntries = std::vector<LsEntry>;

// The longest entry name a listing is taken with, in bytes. File systems stop at 255;
// a longer name costs the interface seconds at every paint of its row.
constexpr std::size_t kMaxListedNameBytes = 4096;

// Appends one entry per element of the listing under `key` ("ls" or "lsRoots") of the
// response's result, in the server's order, and returns the response's success flag.
// Every entry starts from the defaults above: a key that an element lacks, or whose
// value cannot be converted (logged by the JSON node), leaves that field at its
// default. Nothing is thrown. Left out, before any other work on them, and counted in
// `leftOut` when given: entries whose name passes kMaxListedNameBytes and, in a
// folder's listing, entries that name no entry of the folder (a name that is empty,
// "." or "..", with or without a leading "/", or holds a "/" after its first
// character, which would address another path than the one shown). The answer that
// describes a folder itself (`Itself`: lsAsync with `directory` set) holds it as an
// entry named ".", which stands for the folder's path.
enum class LsAnswer { Entries, Itself };
bool parseLsResult(const std::string& key, LsEntries& entries, const ApiResponse& response,
                   std::size_t* leftOut = nullptr, LsAnswer answer = LsAnswer::Entries);

// Folders (and links to them) first, then files, roots and other entries, each group
// by name in byte order, the same name twice in the order given: the order of a view
// sorted by its name column. Each batch of a long listing then lands in one piece at
// an end of such a view, instead of being spread through it row by row (which costs a
// sorting proxy a pass over all its rows per row).
void orderAsShown(LsEntries& entries);

// What a view of the file browser sorts by: one of its columns, one way.
struct ViewOrder final
{
    enum class Key { Name, Size, Time, Access };
    Key key = Key::Name;
    bool descending = false;

    bool operator==(const ViewOrder& other) const { return key == other.key && descending == other.descending; }
    bool operator!=(const ViewOrder& other) const { return !(*this == other); }
};

// The entries in the order of a view sorted by `order` as its sorting proxy orders
// rows (by name: as orderAsShown; by size: files by size, then every other entry, which
// shows no size; by time; by access bits), ties in the order given (reversed when
// descending). Each batch of a long listing then lands in one piece at the end of
// the view, whatever its order.
void orderForView(LsEntries& entries, ViewOrder order);
