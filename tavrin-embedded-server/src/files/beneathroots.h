#pragma once

#include "pathconfinement.h"
#include "util/descriptor.h"

#include <cerrno>
#include <string>
#include <vector>

namespace zv::tavrin::server {

// Reaches the files of a user's roots through descriptors only. A path is walked
// from a descriptor of the root that holds it, one component at a time with
// O_NOFOLLOW, and what the walk opens is what is used: no name is looked up again
// after a check, so a folder swapped for a symbolic link half way is met as the
// link it has become. A link on the way is read and its text walked the same way
// ("..", and absolute texts from the root that holds them), so links that stay
// inside the roots work as before, also ones to another root; a link that leads
// out ends the walk with kOutside. Nothing outside the roots is opened, made,
// looked up or read. Roots are opened anew by each walk, without following links
// in their own paths, so a root made after start-up is found and a root swapped
// for a link is not entered.
//
// Paths given to it are absolute and normalised (PathConfinement::normalize).
// Any thread may use it; it holds nothing but the confinement it was given.
class BeneathRoots final
{
public:
    // Whether a link in the last component is followed.
    enum class Final { Follow, NoFollow };
    // Whether missing folders are made (mode 0777 less the umask): only ones the
    // caller's path names, never ones named by a link's text.
    enum class Missing { Fail, Create };

    // The error of a walk that leads out of the roots (as openat2's RESOLVE_BENEATH).
    static constexpr int kOutside = EXDEV;

    struct Opened final
    {
        Descriptor fd;
        std::string path; // real path of what fd refers to: inside a root, no links
        int error = 0; // 0, an errno value or kOutside

        bool ok() const { return error == 0; }
    };

    // The folder that holds a path's last component, for the changes that must not
    // follow a link there: mkdirat, unlinkat, renameat2, openat(O_CREAT | O_NOFOLLOW).
    struct Parent final
    {
        Opened folder; // O_RDONLY | O_DIRECTORY
        std::string name; // a single component
    };

    explicit BeneathRoots(const PathConfinement& confinement);

    // Opens `path` with `flags` (O_CLOEXEC is added; O_PATH gives a descriptor for
    // fstat, faccessat with AT_EMPTY_PATH and the *at calls). Files are made
    // through openParent, never with O_CREAT here.
    Opened open(const std::string& path, int flags, Final final) const;
    // Opens a folder (O_RDONLY | O_DIRECTORY), links followed to the end.
    Opened openFolder(const std::string& path, Missing missing) const;
    Parent openParent(const std::string& path, Missing missing) const;

    // True when `path`, as far as it exists, leads out of the roots (a missing rest
    // reads as it is written, since it holds no links).
    bool leadsOut(const std::string& path, Final final) const;

    // Opens a folder's O_PATH descriptor again for reading and the *at calls.
    static Opened reopenFolder(const Opened& folder);

    // The refusal text of a path that leads out of the roots.
    static std::string outsideMessage(const std::string& path);

private:
    class Walk;

    const PathConfinement& mConfinement;
};

// Reads the entry names of a folder (a descriptor opened for reading), "." and
// ".." left out; false with errno set when the folder cannot be read.
bool readFolderNames(int folderFd, std::vector<std::string>& names);

} // namespace zv::tavrin::server
