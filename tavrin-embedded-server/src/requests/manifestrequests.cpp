// Manifest requests: the fixed lists of items that transfers send.

#include "api/requestcontext.h"
#include "api/requestrefusal.h"
#include "api/requestregistry.h"
#include "api/serverstate.h"
#include "transfer/transferjson.h"
#include "transfer/transferservice.h"
#include "util/jsonbuild.h"

namespace zv::tavrin::server {

namespace {

// A token session sees exactly its link's manifest.
bool seesManifest(const Session::Identity& who, TransferService& service, const Manifest& m)
{
    // A token session carries the user name of the link's owner, so comparing owners could show it
    // more than its link's manifest; the manifest id of its link session decides instead. If that
    // session is no longer found, it sees nothing.
    if (who.kind == Session::Kind::Token) {
        const auto session = service.links().session(who.tokenSession);
        return session && session->manifestId == m.manifestId;
    }
    return TransferService::sees(who, m.owner, m.tokenSession);
}

// Lookup and permission check in one, so that a request cannot do the first and forget the second.
// It throws instead of returning a failure, and returns a copy, which later changes in the store
// do not affect.
Manifest visibleManifest(RequestContext& context, TransferService& service, const std::string& id)
{
    const auto m = service.manifests().get(id);
    // Missing and not visible give the same message, so the ids of others cannot be probed.
    if (!m || !seesManifest(context.session().identity(), service, *m)) {
        throw RequestRefusal("Unknown manifest: " + id, "NotFound");
    }
    return *m;
}

// The tag is tested as well because numbers and booleans are scalars too, and those are not
// accepted as paths.
bool isString(const JsonNode& node)
{
    return node.isScalar() && node.scalarTag() == JsonNode::String;
}

// Accepts two forms of the list and turns both into the same items. "fileMappings" maps source to
// target; "mappings" maps target to a source or to an object that describes the item.
const RequestRegistry::Registrar
    createManifest("send.createManifest", RequestRegistry::LoggedIn, [](RequestContext& context) {
        const RequestParameters& params = context.params();
        const JsonNode* formA = params.has("fileMappings") ? params.node().find("fileMappings") : nullptr;
        const JsonNode* formB = params.has("mappings") ? params.node().find("mappings") : nullptr;
        // The comparison is true when both are absent and when both are given, so exactly one form
        // gets through. The message then tells the two cases apart.
        if ((formA == nullptr) == (formB == nullptr)) {
            return Reply::failure(formA == nullptr ? "Missing parameter: mappings"
                                                   : "Give either fileMappings or mappings",
                                  "InvalidParameter");
        }
        const JsonNode& mappings = formA != nullptr ? *formA : *formB;
        if (!mappings.isMapping()) {
            return Reply::failure(formA != nullptr ? "Invalid parameter: fileMappings" : "Invalid parameter: mappings",
                                  "InvalidParameter");
        }
        std::vector<ManifestRequestItem> items;
        for (const auto& member : mappings.mMapping) {
            const JsonNode& value = *member.second;
            ManifestRequestItem item;
            if (formA != nullptr) {
                if (!isString(value))
                    return Reply::failure("Invalid target path: " + member.first, "InvalidParameter");
                // The roles of key and value are swapped between the forms: {"/a/x": "y"} here and
                // {"y": "/a/x"} in "mappings" both give the source "/a/x" and the target "y".
                item.source = member.first;
                item.target = value.mText;
            } else if (isString(value)) {
                item.target = member.first;
                item.source = value.mText;
            } else if (value.isMapping()) {
                item.target = member.first;
                // Marks an item whose size, flags and access come from the client's description.
                item.described = true;
                // Only src is required. The results of the other reads are not checked, so these
                // zeros stand in for members that are left out.
                int flags = 0, access = 0;
                uint64_t size = 0;
                if (!value.get("src", item.source))
                    return Reply::failure("Missing parameter: src", "InvalidParameter");
                value.get("flags", flags);
                value.get("size", size);
                value.get("access", access);
                item.flags = flags;
                item.size = size;
                item.access = access;
            } else {
                return Reply::failure("Invalid parameter: mappings", "InvalidParameter");
            }
            items.push_back(std::move(item));
        }
        // An empty object passes the mapping test above, so it has to be caught here.
        if (items.empty()) {
            return Reply::failure("The manifest has no items", "InvalidParameter");
        }
        const auto symlinkOptions = params.optionalInt64("symlinkOptions");
        const Session::Identity who = context.session().identity();
        // Tested before create, which is given the confinement for the sources.
        if (!who.confinement) {
            return Reply::failure("No file system for this session", "PermissionDenied");
        }
        TransferService& service = context.server().component<TransferService>();
        // Only error is initialised by this call; id stays empty until create fills it. The same
        // error string is used again for create's own reason.
        std::string id, error = service.unsavedRefusal(who.userName);
        if (!error.empty()) {
            return Reply::failure(error, "Busy");
        }
        // Symlink options that are not given count as 1, so the flag is true for an absent value
        // or 1, and false for any other, such as 0 or 2.
        if (!service.manifests().create(who.userName, who.tokenSession, std::move(items), formA != nullptr,
                                        symlinkOptions.value_or(1) == 1, who.confinement, &id, &error)) {
            return Reply::failure(error, "InvalidParameter");
        }
        JsonNode result = json::object();
        // Only the id is returned, as the manifest may still be building; waitForManifest gives
        // its contents once it is done.
        json::set(result, "manifestId", id);
        return Reply::ok(std::move(result));
    });

const RequestRegistry::Registrar waitForManifest("send.waitForManifest", RequestRegistry::LoggedIn, [](RequestContext& context) {
    TransferService& service = context.server().component<TransferService>();
    const std::string id = context.params().id("manifestId");
    // Called for its refusal alone: an unknown or foreign id throws here instead of starting a
    // wait.
    visibleManifest(context, service, id);
    // The wait is cut into steps so that heartbeats can go out between them; it gives up when the
    // client no longer takes them.
    if (!context.waitWithHeartbeats(
            [&](std::chrono::milliseconds step) { return service.manifests().waitBuilt(id, step); })) {
        return Reply::failure("Client went away", "Internal");
    }
    // Looked up again because a copy from before the wait would show the unfinished state. If the
    // manifest was deleted meanwhile, this throws "NotFound".
    const Manifest m = visibleManifest(context, service, id);
    if (m.state == ManifestState::Failed) {
        return Reply::failure(m.failure, "InvalidParameter");
    }
    return Reply::ok(transferjson::manifest(m));
});

const RequestRegistry::Registrar getManifests("send.getManifests", RequestRegistry::LoggedInOrToken, [](RequestContext& context) {
    TransferService& service = context.server().component<TransferService>();
    // Copied once, so that all manifests in the listing are judged by the same identity.
    const Session::Identity who = context.session().identity();
    const uint64_t limit = context.params().optionalUInt64("limit").value_or(UINT64_MAX);
    // The minimum keeps the cast from cutting off high bits where size_t is 32 bits wide; a limit
    // not given then becomes SIZE_MAX.
    const auto list = service.manifests().list([&](const Manifest& m) { return seesManifest(who, service, m); },
                                               static_cast<size_t>(std::min<uint64_t>(limit, SIZE_MAX)));
    JsonNode result = json::array();
    for (const auto& m : list) {
        json::append(result, transferjson::manifest(m));
    }
    return Reply::ok(std::move(result));
});

const RequestRegistry::Registrar getManifest("send.getManifest", RequestRegistry::LoggedInOrToken, [](RequestContext& context) {
    TransferService& service = context.server().component<TransferService>();
    // The state is not tested, so a manifest that is still building or has failed is described as
    // well, unlike in getManifestFiles.
    return Reply::ok(transferjson::manifest(visibleManifest(context, service, context.params().id("manifestId"))));
});

const RequestRegistry::Registrar getManifestFiles("send.getManifestFiles", RequestRegistry::LoggedInOrToken, [](RequestContext& context) {
    TransferService& service = context.server().component<TransferService>();
    const Manifest m = visibleManifest(context, service, context.params().id("manifestId"));
    // Items are listed only from a finished manifest, so a client does not take a partial list for
    // the whole.
    if (m.state != ManifestState::Ready) {
        return Reply::failure(m.state == ManifestState::Failed ? m.failure : "Manifest is not ready", "Busy");
    }
    // A manifest without files lists its folders, so the list is never empty.
    const bool anyFile = m.totalFiles != 0;
    JsonNode files = json::array();
    for (const auto& item : m.items) {
        // With 3 files and 2 folders, the 3 files are listed; with 2 folders and no file, anyFile
        // is false and both folders are.
        if (anyFile && item.type != ItemType::File) {
            continue;
        }
        JsonNode f = json::object();
        json::set(f, "destPath", item.target);
        json::set(f, "fileSize", item.size);
        json::append(files, std::move(f));
    }
    JsonNode result = json::object();
    json::set(result, "fileMappings", std::move(files));
    return Reply::ok(std::move(result));
});

const RequestRegistry::Registrar
    deleteManifest("send.deleteManifest", RequestRegistry::LoggedIn, [](RequestContext& context) {
        TransferService& service = context.server().component<TransferService>();
        const Manifest m = visibleManifest(context, service, context.params().id("manifestId"));
        // Asked for the manifest's owner and not for the session's user, because it is the owner's
        // data that would change.
        const std::string unsaved = service.unsavedRefusal(m.owner);
        if (!unsaved.empty()) {
            return Reply::failure(unsaved, "Busy");
        }
        // Transfers and shared links refer to a manifest by its id, so both are asked. Removing it
        // under a link would leave that link with nothing to send, and manifestSize would show it
        // as 0.
        if (service.engine().manifestInUse(m.manifestId) || service.links().manifestInUse(m.manifestId)) {
            return Reply::failure("Manifest in use", "Conflict");
        }
        service.manifests().remove(m.manifestId);
        return Reply::ok();
    });

} // namespace

} // namespace zv::tavrin::server
