/*
 * Turns a target path named by the sender into the path to write, or into a refusal text.
 * resolve() checks the path's form, puts a relative one under the destination folder, then asks
 * confined() whether it lies within the account's roots. confined() goes by the parent folder
 * where it can, and folderInside() remembers that verdict per folder for the life of the object.
 */
#include "targetcheck.h"

#include "files/beneathroots.h"
#include "state/manifeststore.h"

#include <vector>

namespace zv::tavrin::server {

TargetCheck::TargetCheck(const UserDatabase::Account& account, const std::string& destinationPath, bool writing)
    : mAccount(account)
    , mDestinationPath(destinationPath)
    , mWriting(writing)
{
}

std::string TargetCheck::resolve(const std::string& path, bool folder, std::string* target)
{
    std::vector<std::string> parts;
    const bool absolute = !path.empty() && path[0] == '/';
    if (path.empty() || !ManifestStore::splitClean(path, &parts) || (!absolute && parts.empty())) {
        return "Invalid target path: " + path;
    }
    if (!mWriting) {
        return {}; // nothing is written: no target
    }
    if (!absolute && mDestinationPath.empty()) {
        return "Invalid target path: " + path + " (no destination folder)";
    }
    const std::string full = absolute
        ? ManifestStore::joinParts(parts, true)
        : (mDestinationPath == "/" ? "" : mDestinationPath) + "/" + ManifestStore::joinParts(parts, false);
    const PathConfinement::Result checked = confined(full);
    if (!checked.ok) {
        return checked.message.empty() ? BeneathRoots::outsideMessage(full) : checked.message;
    }
    // A served root may be named as a folder, but a file cannot take its place.
    if ((checked.path == "/" || mAccount.confinement->isRoot(checked.path)) && !folder) {
        return "Invalid target path: " + full;
    }
    *target = checked.path;
    return {};
}

PathConfinement::Result TargetCheck::confined(const std::string& full)
{
    if (!mAccount.confinement) {
        return {};
    }
    // Once /srv/a is known to be inside, /srv/a/x passes without a check of its own; the full
    // check below also supplies the refusal's message.
    if (folderInside(PathConfinement::parentOf(full)) && full != "/") {
        PathConfinement::Result inside;
        inside.ok = true;
        inside.path = full;
        return inside;
    }
    return mAccount.confinement->check(full, false);
}

bool TargetCheck::folderInside(const std::string& folder)
{
    auto known = mFolderInside.find(folder);
    if (known == mFolderInside.end()) {
        known = mFolderInside.emplace(folder, mAccount.confinement->check(folder, true).ok).first;
    }
    return known->second;
}
} // namespace zv::tavrin::server
