#include "beneathroots.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <deque>
#include <utility>

namespace zv::tavrin::server {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

// One component still to walk. `named`: the caller's path names it, so a missing
// folder of that name may be made; false for the text of a link and for folders
// walked again after a "..".
struct Component final
{
    std::string name;
    bool named = false;
};

using Components = std::deque<Component>;

// The components of a path or of a link's text; "" and "." are left out, ".." kept.
Components componentsOf(const std::string& text, bool named)
{
    Components out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t next = text.find('/', pos);
        if (next == std::string::npos)
            next = text.size();
        std::string part = text.substr(pos, next - pos);
        if (!part.empty() && part != ".")
            out.push_back({std::move(part), named});
        pos = next + 1;
    }
    return out;
}

// A root by its real path: openat2 refuses any link on the way, so a root (or a
// folder above it) that was swapped for a link is not entered. glibc has no
// wrapper for openat2.
Descriptor openRoot(const std::string& realRoot)
{
    open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    return Descriptor(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, realRoot.c_str(), &how, sizeof how)));
}

bool isLink(int fd)
{
    struct stat st
    { };
    return ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode);
}

BeneathRoots::Opened failed(int error)
{
    BeneathRoots::Opened opened;
    opened.error = error;
    return opened;
}

// Opens the folder `fd` refers to (an O_PATH descriptor) anew with `flags`.
BeneathRoots::Opened reopen(const Descriptor& fd, const std::string& path, int flags)
{
    BeneathRoots::Opened opened;
    opened.fd = Descriptor(::openat(fd.get(), ".", flags | O_CLOEXEC));
    opened.path = path;
    opened.error = opened.fd ? 0 : errno;
    return opened;
}

struct DirCloser
{
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

} // namespace

// One walk of one path. Outside every root it only moves along the text (nothing
// there is looked at); from the moment the text names a root it holds a
// descriptor of the folder reached and goes on through *at calls.
class BeneathRoots::Walk final
{
public:
    Walk(const PathConfinement& confinement, const std::string& path, Missing missing)
        : mConfinement(confinement)
        , mTodo(componentsOf(path, true))
        , mMissing(missing)
    {
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    Opened finish(int flags, Final final)
    {
        for (;;) {
            if (const int error = advance(true))
                return failed(error);
            if (mTodo.empty()) // a root itself, or a link whose text ends in ".."
                return mFolder ? reopen(mFolder, mAt, flags) : failed(kOutside);
            Component last = std::move(mTodo.front());
            mTodo.pop_front();
            if (!mFolder) {
                // Outside the roots the last name can only be a root itself.
                mAt = PathConfinement::joinPath(mAt, last.name);
                if (const int error = enterRoot())
                    return failed(error);
                if (!mFolder)
                    return failed(kOutside);
                continue;
            }
            Opened opened;
            opened.fd = Descriptor(::openat(mFolder.get(), last.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
            const int error = opened.fd ? 0 : errno;
            if (final == Final::Follow) {
                // O_NOFOLLOW opens a link itself with O_PATH and fails on it otherwise
                // (ELOOP, or ENOTDIR with O_DIRECTORY).
                Descriptor link;
                if (opened.fd && (flags & O_PATH) && isLink(opened.fd.get()))
                    link = std::move(opened.fd);
                else if (error == ELOOP || error == ENOTDIR)
                    link = Descriptor(::openat(mFolder.get(), last.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
                if (link && isLink(link.get())) {
                    if (const int followError = follow(link))
                        return failed(followError);
                    continue;
                }
            }
            if (!opened.fd)
                return failed(error);
            opened.path = PathConfinement::joinPath(mAt, last.name);
            return opened;
        }
    }

    Opened folder()
    {
        if (const int error = advance(false))
            return failed(error);
        return mFolder ? reopen(mFolder, mAt, O_RDONLY | O_DIRECTORY) : failed(kOutside);
    }

    Parent parent()
    {
        Parent parent;
        if (const int error = advance(true)) {
            parent.folder = failed(error);
        } else if (!mFolder || mTodo.empty()) {
            parent.folder = failed(kOutside); // a root's parent, or "/"
        } else {
            parent.folder = reopen(mFolder, mAt, O_RDONLY | O_DIRECTORY);
            parent.name = mTodo.front().name;
        }
        return parent;
    }

private:
    // Walks every component, or all but the last name (keepLast); 0 or the error.
    int advance(bool keepLast)
    {
        if (const int error = enterRoot())
            return error;
        while (!mTodo.empty()) {
            if (mTodo.front().name == "..") {
                mTodo.pop_front();
                ascend();
                if (const int error = enterRoot())
                    return error;
                continue;
            }
            if (keepLast && mTodo.size() == 1)
                return 0;
            Component step = std::move(mTodo.front());
            mTodo.pop_front();
            if (mFolder) {
                if (const int error = descend(step))
                    return error;
            } else {
                mAt = PathConfinement::joinPath(mAt, step.name);
                if (const int error = enterRoot())
                    return error;
            }
        }
        return 0;
    }

    // Enters the folder `step` names, or follows the link it is.
    int descend(const Component& step)
    {
        Descriptor child(::openat(mFolder.get(), step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!child && errno == ENOENT && step.named && mMissing == Missing::Create) {
            if (::mkdirat(mFolder.get(), step.name.c_str(), 0777) != 0 && errno != EEXIST)
                return errno;
            child = Descriptor(::openat(mFolder.get(), step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!child)
            return errno;
        struct stat st
        { };
        if (::fstat(child.get(), &st) != 0)
            return errno;
        if (S_ISLNK(st.st_mode))
            return follow(child);
        if (!S_ISDIR(st.st_mode))
            return ENOTDIR;
        mFolder = std::move(child);
        mAt = PathConfinement::joinPath(mAt, step.name);
        return 0;
    }

    // Puts the text of a link (an O_PATH | O_NOFOLLOW descriptor) before the rest.
    int follow(const Descriptor& link)
    {
        if (++mLinks > kMaxLinks)
            return ELOOP;
        std::string text(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(link.get(), "", text.data(), text.size());
        if (length < 0)
            return errno;
        if (length == 0)
            return ENOENT;
        if (static_cast<size_t>(length) >= text.size())
            return ENAMETOOLONG;
        text.resize(static_cast<size_t>(length));
        const Components target = componentsOf(text, false);
        mTodo.insert(mTodo.begin(), target.begin(), target.end());
        if (text.front() == '/') {
            restartAtTop();
            return enterRoot();
        }
        return 0;
    }

    // "..": inside a root the folder's parent is walked again from the top, so that
    // it too is reached through a root's descriptor; outside it is only text.
    void ascend()
    {
        if (!mFolder) {
            mAt = PathConfinement::parentOf(mAt);
            return;
        }
        const Components up = componentsOf(PathConfinement::parentOf(mAt), false);
        mTodo.insert(mTodo.begin(), up.begin(), up.end());
        restartAtTop();
    }

    void restartAtTop()
    {
        mFolder.close();
        mAt = "/";
    }

    // Opens the root that the text walked so far names, if it names one.
    int enterRoot()
    {
        if (mFolder)
            return 0;
        const auto& given = mConfinement.roots();
        const auto& real = mConfinement.realRoots();
        for (size_t i = 0; i < real.size(); ++i) {
            if (mAt != given[i] && mAt != real[i])
                continue;
            mFolder = openRoot(real[i]);
            if (!mFolder)
                return errno;
            mAt = real[i];
            return 0;
        }
        return 0;
    }

    const PathConfinement& mConfinement;
    Components mTodo;
    const Missing mMissing;
    Descriptor mFolder; // O_PATH; valid once the walk is inside a root
    std::string mAt = "/"; // the real path of mFolder; outside the roots, the text walked so far
    int mLinks = 0;
};

BeneathRoots::BeneathRoots(const PathConfinement& confinement)
    : mConfinement(confinement)
{
}

BeneathRoots::Opened BeneathRoots::open(const std::string& path, int flags, Final final) const
{
    return Walk(mConfinement, path, Missing::Fail).finish(flags, final);
}

BeneathRoots::Opened BeneathRoots::openFolder(const std::string& path, Missing missing) const
{
    return Walk(mConfinement, path, missing).folder();
}

BeneathRoots::Parent BeneathRoots::openParent(const std::string& path, Missing missing) const
{
    return Walk(mConfinement, path, missing).parent();
}

BeneathRoots::Opened BeneathRoots::reopenFolder(const Opened& folder)
{
    return reopen(folder.fd, folder.path, O_RDONLY | O_DIRECTORY);
}

bool BeneathRoots::leadsOut(const std::string& path, Final final) const
{
    return open(path, O_PATH, final).error == kOutside;
}

bool readFolderNames(int folderFd, std::vector<std::string>& names)
{
    const int dup = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0)
        return false;
    DirHandle dir(::fdopendir(dup));
    if (!dir) {
        ::close(dup);
        return false;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        names.emplace_back(entry->d_name);
    }
    return errno == 0;
}

std::string BeneathRoots::outsideMessage(const std::string& path)
{
    return "Path outside the served roots: " + path;
}

} // namespace zv::tavrin::server
