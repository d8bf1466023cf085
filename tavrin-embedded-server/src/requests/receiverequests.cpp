// Receive requests: the credentials a sending server logs in to this server's
// receiver with.

#include "api/requestcontext.h"
#include "api/requestrefusal.h"
#include "api/requestregistry.h"
#include "api/serverstate.h"
#include "files/beneathroots.h"
#include "files/pathconfinement.h"
#include "platform.h"
#include "state/receivecredentials.h"
#include "transfer/transferservice.h"
#include "util/jsonbuild.h"

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <vector>

namespace zv::tavrin::server {

namespace {

// The folder a credential's transfer writes beneath: an existing folder within
// the session's roots that the user may write; its normalised path.
std::string receivingFolder(const Session::Identity& who, const std::string& path)
{
    if (who.readOnly) {
        throw RequestRefusal("Permission denied: user " + who.userName + " may not receive files", "PermissionDenied");
    }
    if (!who.confinement) {
        throw RequestRefusal("No file system for this session", "PermissionDenied");
    }
    const PathConfinement::Result checked = who.confinement->check(path, true);
    if (!checked.ok) {
        throw RequestRefusal(checked.message, checked.errorType);
    }
    struct stat info {};
    if (::stat(checked.path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        throw RequestRefusal("Not a folder: " + checked.path, "InvalidParameter");
    }
    return checked.path;
}

// A download's own folder holds nothing yet: what the credential then creates
// beneath it can never be a file of the user's.
void requireEmpty(const Session::Identity& who, const std::string& folder)
{
    const BeneathRoots::Opened opened = BeneathRoots(*who.confinement).openFolder(folder, BeneathRoots::Missing::Fail);
    std::vector<std::string> names;
    if (!opened.ok() || !readFolderNames(opened.fd.get(), names)) {
        throw RequestRefusal("Cannot read folder " + folder, "InvalidParameter");
    }
    if (!names.empty()) {
        throw RequestRefusal("Not an empty folder: " + folder, "InvalidParameter");
    }
}

std::int64_t nanosecondsNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What the credential opens: nothing without "destinationPath" (the connection
// test); with it, exactly "targets", or with "newFolder" anything new beneath
// the (empty) folder.
ReceiveScope scopeOf(const RequestContext& context, const Session::Identity& who)
{
    const RequestParameters& params = context.params();
    const std::optional<std::string> path = params.optionalString("destinationPath");
    const JsonNode* targets = params.node().find("targets");
    const bool newFolder = params.optionalBool("newFolder").value_or(false);
    if (!path) {
        if (targets != nullptr || newFolder) {
            throw RequestRefusal("Missing parameter: destinationPath", "InvalidParameter");
        }
        return ReceiveScope();
    }
    if ((targets != nullptr) == newFolder) {
        throw RequestRefusal(newFolder ? "Give either targets or newFolder" : "Missing parameter: targets",
                             "InvalidParameter");
    }
    const std::string folder = receivingFolder(who, *path);
    if (newFolder) {
        requireEmpty(who, folder);
        return ReceiveScope::beneath(folder, nanosecondsNow());
    }
    std::set<std::string> listed;
    const std::string refusal = ReceiveScope::targetsOf(*targets, folder, &listed);
    if (!refusal.empty()) {
        throw RequestRefusal(refusal, "InvalidParameter");
    }
    return ReceiveScope::exact(folder, std::move(listed));
}

const RequestRegistry::Registrar createCredential(
    "recv.createCredential", RequestRegistry::LoggedIn, [](RequestContext& context) {
        const Session::Identity who = context.session().identity();
        ReceiveCredentials::Issued issued =
            context.server().component<ReceiveCredentials>().issue(who.userName, scopeOf(context, who));
        // Kept before its sender can use it: a restart right after must not lose it.
        context.server().component<TransferService>().stateChanged();
        JsonNode result = json::object();
        json::set(result, "userName", issued.userName);
        json::set(result, "password", issued.password);
        return Reply::okSecret(std::move(result));
    });

// Ends a credential of the session's user at once, with what its transfer left
// here. Any other name changes nothing and is answered alike: the answer tells
// nobody which names are live.
const RequestRegistry::Registrar revokeCredential(
    "recv.revokeCredential", RequestRegistry::LoggedIn, [](RequestContext& context) {
        const Session::Identity who = context.session().identity();
        const std::string name = context.params().string("userName");
        if (context.server().component<ReceiveCredentials>().revoke(who.userName, name)) {
            context.server().component<TransferService>().credentialEnded(name);
        }
        return Reply::ok();
    });

} // namespace

} // namespace zv::tavrin::server
