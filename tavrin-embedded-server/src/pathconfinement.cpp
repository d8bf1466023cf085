/*
 * Decides whether a client's path lies within the served roots, testing it first as text and then
 * with symbolic links resolved. The constructor keeps each root in both forms at the same index,
 * so a client may name a root either way. check() normalises the path, runs both tests and returns
 * the normalised text, not the resolved path.
 */
#include "pathconfinement.h"

#include "textutil.h"

#include <climits>
#include <cstdlib>
#include <memory>

namespace zv::tavrin::server {

namespace {

std::string realPathOf(const std::string& path)
{
    // Given null, realpath() allocates the result, which free() must release. An empty return
    // stands for any failure, not just a missing file.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

std::string parentOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string joinPath(const std::string& folder, const std::string& rest)
{
    if (rest.empty())
        return folder;
    if (folder == "/")
        return "/" + rest;
    return folder + "/" + rest;
}

} // namespace

PathConfinement::PathConfinement(std::vector<std::string> roots)
{
    for (const auto& root : roots) {
        const auto normal = normalize(root);
        // An unusable root is left out of both lists, which keeps their indexes in step; with no
        // root left, check() denies every valid path.
        if (!normal)
            continue;
        mRoots.push_back(*normal);
        const std::string real = realPathOf(*normal);
        mRealRoots.push_back(real.empty() ? *normal : real);
    }
}

std::optional<std::string> PathConfinement::normalize(const std::string& path)
{
    // A NUL is refused because C calls would stop at it and see a shorter path than the one
    // checked.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos || !text::isValidUtf8(path))
        return std::nullopt;
    std::string out;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        const std::string part = path.substr(pos, next - pos);
        pos = next + 1;
        // Drops empty and "." parts: "//a/./b/" becomes "/a/b".
        if (part.empty() || part == ".")
            continue;
        // Refused rather than folded: behind a symbolic link, the parent on disk is not the one
        // the text suggests.
        if (part == "..")
            return std::nullopt;
        out += '/';
        out += part;
    }
    return out.empty() ? std::string("/") : out;
}

bool PathConfinement::isInside(const std::string& path, const std::string& root)
{
    // The separator test below would fail for this root: in "/x" the character after "/" is "x".
    if (root == "/")
        return !path.empty() && path.front() == '/';
    if (path.size() < root.size() || path.compare(0, root.size(), root) != 0)
        return false;
    // Root "/data" holds "/data/x" but not "/database".
    return path.size() == root.size() || path[root.size()] == '/';
}

bool PathConfinement::insideRoots(const std::string& path) const
{
    for (const auto& root : mRealRoots)
        if (isInside(path, root))
            return true;
    return false;
}

bool PathConfinement::isRoot(const std::string& path) const
{
    for (size_t i = 0; i < mRoots.size(); ++i)
        if (path == mRoots[i] || path == mRealRoots[i])
            return true;
    return false;
}

std::string PathConfinement::resolveExisting(const std::string& path, bool followFinal)
{
    // Walk up until an ancestor resolves; the missing tail cannot hold links.
    std::string head = followFinal ? path : parentOf(path);
    std::string tail;
    // Keeps the last name unresolved, so a link is judged by where it stands, not by its target.
    if (!followFinal && path != "/")
        tail = path.substr(path.rfind('/') + 1);
    for (;;) {
        const std::string real = realPathOf(head);
        if (!real.empty())
            return joinPath(real, tail);
        if (head == "/")
            return joinPath("/", tail);
        // If only "/data" exists and leads to "/mnt/d", "/data/new/x" moves "x" and then "new"
        // into the tail and yields "/mnt/d/new/x".
        const std::string name = head.substr(head.rfind('/') + 1);
        tail = tail.empty() ? name : name + "/" + tail;
        head = parentOf(head);
    }
}

PathConfinement::Result PathConfinement::check(const std::string& clientPath, bool followFinal) const
{
    Result result;
    const auto normal = normalize(clientPath);
    if (!normal) {
        result.message = "Invalid path: " + clientPath;
        result.errorType = "InvalidParameter";
        return result;
    }
    bool lexicallyInside = false;
    for (const auto& root : mRoots)
        lexicallyInside = lexicallyInside || isInside(*normal, root);
    for (const auto& root : mRealRoots)
        lexicallyInside = lexicallyInside || isInside(*normal, root);
    // "/" has no last name to set aside, so it is resolved whole.
    if (!lexicallyInside || !insideRoots(resolveExisting(*normal, followFinal || *normal == "/"))) {
        result.message = "Path outside the served roots: " + *normal;
        result.errorType = "PermissionDenied";
        return result;
    }
    result.ok = true;
    result.path = *normal;
    return result;
}

} // namespace zv::tavrin::server
