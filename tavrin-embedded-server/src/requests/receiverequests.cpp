// Receive requests: the credentials a sending server logs in to this server's
// receiver with.

#include "api/requestcontext.h"
#include "api/requestrefusal.h"
#include "api/requestregistry.h"
#include "api/serverstate.h"
#include "files/pathconfinement.h"
#include "state/receivecredentials.h"
#include "util/jsonbuild.h"

#include <sys/stat.h>

namespace zv::tavrin::server {

namespace {

// The folder a credential confines its transfer to: an existing folder within
// the session's roots, links resolved, as the only root of its confinement.
std::shared_ptr<const PathConfinement> receivingFolder(const Session::Identity& who, const std::string& path)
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
    return std::make_shared<const PathConfinement>(std::vector<std::string> {checked.path});
}

// "destinationPath": the folder the transfer writes beneath; without it the
// credential takes only transfers that write nothing (the connection test).
const RequestRegistry::Registrar createCredential(
    "recv.createCredential", RequestRegistry::LoggedIn, [](RequestContext& context) {
        const Session::Identity who = context.session().identity();
        const std::optional<std::string> path = context.params().optionalString("destinationPath");
        std::shared_ptr<const PathConfinement> folder = path ? receivingFolder(who, *path) : nullptr;
        const ReceiveCredentials::Issued issued =
            context.server().component<ReceiveCredentials>().issue(who.userName, std::move(folder));
        JsonNode result = json::object();
        json::set(result, "userName", issued.userName);
        json::set(result, "password", issued.password);
        return Reply::ok(std::move(result));
    });

} // namespace

} // namespace zv::tavrin::server
