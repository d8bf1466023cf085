/*
 * Decides which paths a receive credential may write and turns that decision into a stored record
 * and back. A request's raw list passes through targetsOf, which yields normalised absolute paths.
 * exact then derives the needed parent folders from them once, so that opens can answer by set
 * lookup and a walk up the parents. All comparisons are on path text, so everything relies on the
 * folder and targets being normalised beforehand. save keeps just the defining values, and load
 * checks them before building the scope through the same factories.
 */
#include "receivescope.h"

#include "files/pathconfinement.h"
#include "manifeststore.h"
#include "statefile.h"
#include "util/jsonbuild.h"

#include <stdexcept>
#include <utility>

namespace zv::tavrin::server {

namespace {

// These words are also the stored form that load compares against, so changing one makes existing
// records unreadable.
const char* kindName(ReceiveScope::Kind kind)
{
    switch (kind) {
    case ReceiveScope::Kind::Exact: return "exact";
    case ReceiveScope::Kind::Beneath: return "beneath";
    case ReceiveScope::Kind::Nothing: break;
    }
    return "nothing";
}

} // namespace

ReceiveScope::ReceiveScope() = default;

ReceiveScope ReceiveScope::exact(const std::string& folder, std::set<std::string> targets)
{
    ReceiveScope scope;
    scope.mKind = Kind::Exact;
    scope.mFolder = folder;
    scope.mTargets = std::move(targets);
    for (const std::string& target : scope.mTargets) {
        scope.mBytes += target.size();
        // Walks from the target's parent up to the folder, leaving the folder itself out. With
        // folder /d and target /d/a/b/c.txt it adds /d/a/b and then /d/a.
        for (std::string up = PathConfinement::parentOf(target);
             up != scope.mFolder && PathConfinement::isInside(up, scope.mFolder);
             up = PathConfinement::parentOf(up)) {
            // A folder already in the set was put there by an earlier walk that continued to the
            // top, so stopping here loses nothing and keeps many files in one folder cheap.
            if (!scope.mFolders.insert(up).second) {
                break; // its own parents are in already
            }
        }
    }
    scope.confine();
    return scope;
}

ReceiveScope ReceiveScope::beneath(const std::string& folder, std::int64_t issuedAt)
{
    ReceiveScope scope;
    scope.mKind = Kind::Beneath;
    scope.mFolder = folder;
    scope.mIssuedAt = issuedAt;
    scope.confine();
    return scope;
}

// Has to run after mFolder is set, since the confinement takes its single root from it.
void ReceiveScope::confine()
{
    mConfinement = std::make_shared<const PathConfinement>(std::vector<std::string> {mFolder});
}

// Stops at the first bad entry, and the targets accepted before it stay in the set, so the set is
// meaningful only when the returned text is empty. Duplicates collapse into one.
std::string ReceiveScope::targetsOf(const JsonNode& list, const std::string& folder, std::set<std::string>* targets)
{
    if (!list.isSequence() || list.size() == 0) {
        return "Invalid parameter: targets";
    }
    if (list.size() > kMaxTargets) {
        return "Too many targets: at most " + std::to_string(kMaxTargets);
    }
    for (size_t i = 0; i < list.size(); ++i) {
        const JsonNode& entry = list.at(i);
        if (!entry.isScalar() || entry.scalarTag() != JsonNode::String) {
            return "Invalid parameter: targets";
        }
        const std::string path = entry.asString();
        std::vector<std::string> parts;
        const bool absolute = !path.empty() && path[0] == '/';
        // An absolute path with no parts passes here and is left to the folder check below, while
        // a relative one with no parts would name the folder itself and is refused at once.
        if (path.empty() || !ManifestStore::splitClean(path, &parts) || (!absolute && parts.empty())) {
            return "Invalid target path: " + path;
        }
        const std::string full = absolute
            ? ManifestStore::joinParts(parts, true)
            : PathConfinement::joinPath(folder, ManifestStore::joinParts(parts, false));
        if (full == folder || !PathConfinement::isInside(full, folder)) {
            return "Target outside the destination folder: " + path;
        }
        targets->insert(full);
    }
    return {};
}

bool ReceiveScope::opens(const std::string& target, bool folder) const
{
    switch (mKind) {
    case Kind::Nothing: return false;
    case Kind::Exact:
        // A listed target opens as a file or as a folder. The other cases apply to folders alone,
        // so a file must be listed by its exact name.
        return mTargets.count(target) != 0 ||
            (folder && (target == mFolder || mFolders.count(target) != 0 || beneathATarget(target)));
    // The folder itself opens as a folder but not as a file.
    case Kind::Beneath: return PathConfinement::isInside(target, mFolder) && (folder || target != mFolder);
    }
    return false;
}

// A dropped folder's manifest lists its empty sub-folders, which no file list
// names: a folder (never a file) beneath a listed target is opened too. Making
// an empty folder replaces nothing.
bool ReceiveScope::beneathATarget(const std::string& target) const
{
    for (std::string up = PathConfinement::parentOf(target);
         up != mFolder && PathConfinement::isInside(up, mFolder);
         up = PathConfinement::parentOf(up)) {
        if (mTargets.count(up) != 0) {
            return true;
        }
    }
    return false;
}

JsonNode ReceiveScope::save() const
{
    JsonNode record = json::object();
    json::set(record, "kind", kindName(mKind));
    if (mKind == Kind::Nothing) {
        return record;
    }
    json::set(record, "folder", mFolder);
    if (mKind == Kind::Beneath) {
        json::set(record, "issuedAt", static_cast<std::int64_t>(mIssuedAt));
        return record;
    }
    JsonNode targets = json::array();
    for (const std::string& target : mTargets) {
        JsonNode text(JsonNode::Scalar, 1, false);
        text.setString(target);
        json::append(targets, std::move(text));
    }
    json::set(record, "targets", std::move(targets));
    return record;
}

ReceiveScope ReceiveScope::load(const JsonNode& record)
{
    const std::string kind = StateFile::field<std::string>(record, "kind");
    if (kind == "nothing") {
        return ReceiveScope();
    }
    const std::string folder = StateFile::field<std::string>(record, "folder");
    // Lookups and parent walks compare text, so a folder in any other spelling would never match
    // the paths asked for later.
    if (PathConfinement::normalize(folder) != folder) {
        throw std::runtime_error("not a folder: " + folder);
    }
    if (kind == "beneath") {
        return beneath(folder, StateFile::field<std::int64_t>(record, "issuedAt"));
    }
    if (kind != "exact") {
        throw std::runtime_error("unknown scope: " + kind);
    }
    std::set<std::string> targets;
    const JsonNode& list = StateFile::array(record, "targets");
    for (size_t i = 0; i < list.size(); ++i) {
        std::string target;
        list.at(i).store(target);
        if (PathConfinement::normalize(target) != target || target == folder ||
            !PathConfinement::isInside(target, folder)) {
            throw std::runtime_error("not a target: " + target);
        }
        targets.insert(std::move(target));
    }
    // The parent folders and byte count are not in the record; exact works them out again from the
    // targets.
    return exact(folder, std::move(targets));
}

} // namespace zv::tavrin::server
