#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zv::tavrin::server {

// Keeps every client path inside the roots a session may reach. Paths arrive as
// absolute POSIX text; the lexical rules are applied first, then the path is
// walked beneath the roots as far as it exists (BeneathRoots), so a symbolic link
// cannot lead out of the roots. check() gives the early refusal of a request;
// what is then read or changed is reached through BeneathRoots again, never by
// name.
class PathConfinement final
{
public:
    // Outcome of a check: the normalised path, or the refusal text for the client.
    struct Result
    {
        bool ok = false;
        std::string path; // normalised ("/" separated, no trailing "/", "." dropped)
        std::string message; // refusal text when !ok
        std::string errorType; // "InvalidParameter" or "PermissionDenied"
    };

    // roots: absolute folders; each is canonicalised once (a missing root stays as given).
    explicit PathConfinement(std::vector<std::string> roots);

    const std::vector<std::string>& roots() const { return mRoots; }
    // The roots' canonical forms, in the order of roots().
    const std::vector<std::string>& realRoots() const { return mRealRoots; }

    // Collapses repeated "/", drops "." and the trailing "/". Empty when the path is
    // relative, empty, holds U+0000 or has a ".." component.
    static std::optional<std::string> normalize(const std::string& path);

    // True when `path` (normalised) equals `root` or lies below it.
    static bool isInside(const std::string& path, const std::string& root);

    // Text steps on normalised absolute paths: the folder that holds `path` ("/"
    // for "/" and its entries), its last component, and `name` inside `folder`.
    static std::string parentOf(const std::string& path);
    static std::string nameOf(const std::string& path);
    static std::string joinPath(const std::string& folder, const std::string& name);

    // The lexical rules alone: the normalised path, or the "Invalid path" refusal.
    static Result normalized(const std::string& clientPath);

    // Full check of a client path. With `followFinal` false the final component is
    // not resolved (changing operations must not follow a link there); its parent is.
    Result check(const std::string& clientPath, bool followFinal) const;

    // True when the normalised path is one of the roots.
    bool isRoot(const std::string& path) const;

private:
    std::vector<std::string> mRoots; // normalised as given
    std::vector<std::string> mRealRoots; // canonical forms
};

} // namespace zv::tavrin::server
