#pragma once

#include "jsonnode.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <sys/types.h>
#include <string>

namespace zv::tavrin::server {

// One file of a standalone server's state folder. Writes go to a temporary file
// beside the target that is synced and then renamed over it, so a crash leaves
// either the old or the new contents, never a torn file. Files are private to the
// server's user (0600), like the folder itself (0700).
class StateFile final
{
public:
    enum class ReadResult { Read, Missing, Failed };
    enum class LoadResult { Loaded, Missing, Unreadable, Damaged };

    // Files of the state folder stay small; anything larger is not one of ours,
    // and nothing larger is written, so that what is saved can be read again.
    static constexpr off_t kMaximumSize = 256 * 1024 * 1024;

    explicit StateFile(std::string path);

    const std::string& path() const { return mPath; }
    // Where write() puts the new contents before they replace the file's.
    std::string temporaryPath() const { return mPath + ".tmp"; }
    // Removes what writes cut short (a server killed while saving) left in
    // `folder`: the regular files named *.tmp. For the start, before anything is
    // written there.
    static void removeTemporaries(const std::string& folder);

    bool write(const std::string& text, std::string* error) const;
    // Missing is not an error: a new state folder has none of its files yet.
    ReadResult read(std::string* text, std::string* error) const;
    // Reads the file and hands its JSON object to `apply`, keeping the text in
    // `text`. A file that cannot be read (too large, unreadable) may be whole: it
    // is logged and left as it is, and its owner must not save over it in this
    // run. A damaged one (not JSON, or `apply` throws) is logged and moved aside
    // as NAME.damaged, never over an earlier one, so that what it still holds can
    // be looked at by hand.
    LoadResult load(const std::function<void(const JsonNode&)>& apply, std::string* text) const;

    // A member of a state file's object; a missing or mistyped one throws, so
    // that a damaged file is skipped whole.
    template <typename T> static T field(const JsonNode& object, const char* key)
    {
        T value {};
        if (!object.isMapping() || !object.get(key, value)) {
            throw std::runtime_error(std::string("missing \"") + key + "\"");
        }
        return value;
    }
    // The elements of an array member; throws when it is missing or no array.
    static const JsonNode& array(const JsonNode& object, const char* key);

    // The bytes `text` takes as a JSON string in a state file, quotes included:
    // the writer escapes a quote or backslash in two bytes and a control
    // character in up to six, so caps on state are charged by this, never by the
    // raw length.
    static uint64_t stringBytes(const std::string& text);

    // The lower-case hexadecimal SHA-256 of `text`: what the state keeps in place
    // of a link token, and what names a user's file (a user name is any text, a
    // file name is not).
    static std::string sha256Hex(const std::string& text);

private:
    std::string mPath;
};

} // namespace zv::tavrin::server
