#pragma once

#include "jsonnode.h"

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

    // Files of the state folder stay small; anything larger is not one of ours,
    // and nothing larger is written, so that what is saved can be read again.
    static constexpr off_t kMaximumSize = 256 * 1024 * 1024;

    explicit StateFile(std::string path);

    const std::string& path() const { return mPath; }

    bool write(const std::string& text, std::string* error) const;
    // Missing is not an error: a new state folder has none of its files yet.
    ReadResult read(std::string* text, std::string* error) const;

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

private:
    std::string mPath;
};

} // namespace zv::tavrin::server
