#pragma once

#include "beneathroots.h"
#include "pathconfinement.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zv::tavrin::server {

// The file-system requests of one session: listings, sizes, folder creation,
// removal and renames, each confined to the session's roots. Every path is
// reached through BeneathRoots, and what was found is used through its
// descriptor; changing operations work through the descriptor of the parent
// folder and never follow a symbolic link in the final component.
class FileSystemService final
{
public:
    // Type bits of a listing entry.
    enum TypeBits : int { Link = 1, Folder = 2, File = 4, Root = 8, Special = 0x10 };
    // Access bits of a listing entry.
    enum AccessBits : int { Readable = 2, Writable = 4, Executable = 8 };

    struct Entry
    {
        std::string name;
        int type = 0;
        std::uint64_t size = 0;
        std::int64_t mtime = 0; // seconds since the epoch
        int access = 0;
    };

    struct Outcome
    {
        bool ok = true;
        std::string message;
        std::string errorType;
    };

    FileSystemService(const PathConfinement& confinement, bool readOnly);

    Outcome listRoots(std::vector<Entry>& entries) const;
    // directory false: the folder's contents; true: one entry "." describing it.
    Outcome list(const std::string& path, bool directory, std::vector<Entry>& entries) const;
    Outcome diskUsage(const std::string& path, std::uint64_t& total, const std::atomic<bool>& cancelled) const;
    Outcome makeFolder(const std::string& path) const;
    Outcome remove(const std::string& path, const std::atomic<bool>& cancelled) const;
    Outcome move(const std::string& path, const std::string& newPath) const;

    // Names the client cannot carry safely: invalid UTF-8, control characters, backslash.
    static bool isPresentableName(const std::string& name);

private:
    // An existing path inside the roots: its normalised form (for messages), an
    // O_PATH descriptor of it with its real path, and its status.
    struct Existing
    {
        std::string path;
        BeneathRoots::Opened opened;
        struct stat status
        { };
    };
    Outcome findExisting(const std::string& path, Existing& found) const;
    // The folder that holds a checked path's last component.
    Outcome findParent(const std::string& path, BeneathRoots::Missing missing, BeneathRoots::Parent& parent) const;
    Outcome describe(const BeneathRoots::Opened& folder, const std::string& name, Entry& entry) const;
    int maskAccess(int access) const;

    const PathConfinement& mConfinement;
    const BeneathRoots mRoots;
    bool mReadOnly;
};

} // namespace zv::tavrin::server
