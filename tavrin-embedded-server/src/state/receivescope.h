#pragma once

#include "jsonnode.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zv::tavrin::server {

class PathConfinement;

// What one receive credential lets its transfer write on this server: nothing
// (a connection test), exactly the targets the user dropped, or anything new
// beneath a folder made for one download. Targets are compared as the hello's
// items name them, joined under the destination folder: no other name opens,
// whatever it looks like.
class ReceiveScope final
{
public:
    enum class Kind { Nothing, Exact, Beneath };

    // Targets one credential may list.
    static constexpr std::size_t kMaxTargets = 100000;

    // Writes nothing: only transfers with the write flag clear are taken.
    ReceiveScope();
    // Exactly `targets` (normalised absolute paths strictly beneath `folder`) and
    // the folders they need beneath `folder`; an existing file is replaced only
    // where it is one of them.
    static ReceiveScope exact(const std::string& folder, std::set<std::string> targets);
    // Any new path beneath `folder`; a file that was there before `issuedAt`
    // (nanoseconds since 1970) is never replaced.
    static ReceiveScope beneath(const std::string& folder, std::int64_t issuedAt);

    // The target list of a request: each relative one joined under `folder`,
    // absolute ones as they are, every one normalised and strictly beneath
    // `folder`. "" or the refusal.
    static std::string targetsOf(const JsonNode& list, const std::string& folder, std::set<std::string>* targets);

    Kind kind() const { return mKind; }
    bool writes() const { return mKind != Kind::Nothing; }
    const std::string& folder() const { return mFolder; }
    std::int64_t issuedAt() const { return mIssuedAt; }
    // The folder as the only root of a confinement (null when writing nothing).
    const std::shared_ptr<const PathConfinement>& confinement() const { return mConfinement; }
    // The bytes its targets take, for the cap of a user's credentials.
    std::uint64_t bytes() const { return mBytes; }

    // True when a hello item `target` (normalised absolute) of this kind is open:
    // for an exact scope, a listed target, a folder the targets need, or a folder
    // beneath a listed one (a dropped folder's empty sub-folders).
    bool opens(const std::string& target, bool folder) const;

    JsonNode save() const;
    // Throws on a damaged record.
    static ReceiveScope load(const JsonNode& record);

private:
    void confine();
    bool beneathATarget(const std::string& target) const;

    Kind mKind = Kind::Nothing;
    std::string mFolder;
    std::set<std::string> mTargets;
    std::set<std::string> mFolders; // folders beneath mFolder the targets need
    std::int64_t mIssuedAt = 0;
    std::uint64_t mBytes = 0;
    std::shared_ptr<const PathConfinement> mConfinement;
};

} // namespace zv::tavrin::server
