/*
 * Turns client paths into a normalised absolute form and decides whether they may be used. The
 * text rules in normalize() come first and touch no file; check() hands only a path that passed
 * them to BeneathRoots, which judges where it leads. The constructor fills the two root lists
 * together, so one index names the same root in both. The static text helpers expect paths that
 * normalize() has produced.
 */
#include "pathconfinement.h"

#include "beneathroots.h"
#include "util/textutil.h"

#include <cstdlib>
#include <memory>

namespace zv::tavrin::server {

namespace {

std::string realPathOf(const std::string& path)
{
    // With a null buffer realpath() allocates its result with malloc, so the pointer is released
    // with free(). A failure, such as a missing path, becomes an empty string.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

} // namespace

PathConfinement::PathConfinement(std::vector<std::string> roots)
{
    for (const auto& root : roots) {
        const auto normal = normalize(root);
        if (!normal)
            continue;
        mRoots.push_back(*normal);
        const std::string real = realPathOf(*normal);
        mRealRoots.push_back(real.empty() ? *normal : real);
    }
}

std::optional<std::string> PathConfinement::normalize(const std::string& path)
{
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
        if (part.empty() || part == ".")
            continue;
        // Dropping the previous part as text would be wrong after a symbolic link, where ".."
        // means the parent of the link's target, so such a path is refused.
        if (part == "..")
            return std::nullopt;
        // "/srv//a/./b/" yields the parts "srv", "a" and "b" here and ends as "/srv/a/b".
        out += '/';
        out += part;
    }
    return out.empty() ? std::string("/") : out;
}

bool PathConfinement::isInside(const std::string& path, const std::string& root)
{
    // The general test below would look for a "/" at index 1 of "/etc" and refuse it, so the root
    // "/" needs its own case.
    if (root == "/")
        return !path.empty() && path.front() == '/';
    if (path.size() < root.size() || path.compare(0, root.size(), root) != 0)
        return false;
    // The match must end at a component boundary: "/srv/data2" starts with "/srv/data", but its
    // character at index 9 is "2", so it lies outside.
    return path.size() == root.size() || path[root.size()] == '/';
}

std::string PathConfinement::parentOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

std::string PathConfinement::nameOf(const std::string& path)
{
    // Without a slash, npos + 1 wraps to 0 and the whole text is the name; for "/" the name is
    // empty.
    return path.substr(path.rfind('/') + 1);
}

std::string PathConfinement::joinPath(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

bool PathConfinement::isRoot(const std::string& path) const
{
    for (size_t i = 0; i < mRoots.size(); ++i)
        if (path == mRoots[i] || path == mRealRoots[i])
            return true;
    return false;
}

PathConfinement::Result PathConfinement::normalized(const std::string& clientPath)
{
    Result result;
    const auto normal = normalize(clientPath);
    if (!normal) {
        result.message = "Invalid path: " + clientPath;
        result.errorType = "InvalidParameter";
        return result;
    }
    result.ok = true;
    result.path = *normal;
    return result;
}

PathConfinement::Result PathConfinement::check(const std::string& clientPath, bool followFinal) const
{
    Result result = normalized(clientPath);
    const auto final = followFinal ? BeneathRoots::Final::Follow : BeneathRoots::Final::NoFollow;
    if (result.ok && BeneathRoots(*this).leadsOut(result.path, final)) {
        result.ok = false;
        result.message = BeneathRoots::outsideMessage(result.path);
        result.errorType = "PermissionDenied";
        // A refused result carries no path that a caller could go on to use by mistake.
        result.path.clear();
    }
    return result;
}

} // namespace zv::tavrin::server
