// File-system requests: listings, folder sizes, mkdir, rm and mv. All are jobs;
// each works on a snapshot of the session's identity taken when it was asked for.

#include "filesystemservice.h"
#include "jsonbuild.h"
#include "listingreply.h"
#include "requestcontext.h"
#include "requestregistry.h"
#include "requestrefusal.h"

#include <memory>

namespace zv::tavrin::server {

namespace {

struct Access
{
    std::shared_ptr<const PathConfinement> confinement;
    bool readOnly = false;
};

Access accessOf(const RequestContext& context)
{
    const Session::Identity identity = context.session().identity();
    if (!identity.confinement)
        throw RequestRefusal("No file system for this session", "PermissionDenied");
    return Access {identity.confinement, identity.readOnly};
}

Reply outcomeReply(const FileSystemService::Outcome& outcome, JsonNode&& result)
{
    if (!outcome.ok)
        return Reply::failure(outcome.message, outcome.errorType);
    return Reply::ok(std::move(result));
}

Reply outcomeReply(const FileSystemService::Outcome& outcome)
{
    return outcome.ok ? Reply::ok() : Reply::failure(outcome.message, outcome.errorType);
}

const RequestRegistry::Registrar lsRootsAsync("lsRootsAsync", RequestRegistry::LoggedIn, [](RequestContext& context) {
    const Access access = accessOf(context);
    return context.startJob([access](const std::atomic<bool>&) {
        std::vector<FileSystemService::Entry> entries;
        const auto outcome = FileSystemService(*access.confinement, access.readOnly).listRoots(entries);
        return listingReply(outcome, "lsRoots", "", entries);
    });
});

const RequestRegistry::Registrar lsAsync("lsAsync", RequestRegistry::LoggedIn, [](RequestContext& context) {
    const Access access = accessOf(context);
    const std::string path = context.params().string("path");
    const bool directory = context.params().optionalBool("directory").value_or(false);
    return context.startJob([access, path, directory](const std::atomic<bool>&) {
        std::vector<FileSystemService::Entry> entries;
        const auto outcome = FileSystemService(*access.confinement, access.readOnly).list(path, directory, entries);
        // The folder itself is described under its path without the trailing "/",
        // or the client would name the new row "."; contents echo the path as asked.
        std::string shown = path;
        if (directory) {
            while (shown.size() > 1 && shown.back() == '/')
                shown.pop_back();
        }
        return listingReply(outcome, "ls", shown, entries);
    });
});

const RequestRegistry::Registrar duAsync("duAsync", RequestRegistry::LoggedIn, [](RequestContext& context) {
    const Access access = accessOf(context);
    const std::string path = context.params().string("path");
    return context.startJob([access, path](const std::atomic<bool>& cancelled) {
        std::uint64_t total = 0;
        const auto outcome = FileSystemService(*access.confinement, access.readOnly).diskUsage(path, total, cancelled);
        JsonNode result = json::object();
        json::set(result, "du", total);
        return outcomeReply(outcome, std::move(result));
    });
});

const RequestRegistry::Registrar mkdirAsync("mkdirAsync", RequestRegistry::LoggedIn, [](RequestContext& context) {
    const Access access = accessOf(context);
    const std::string path = context.params().string("path");
    return context.startJob([access, path](const std::atomic<bool>&) {
        return outcomeReply(FileSystemService(*access.confinement, access.readOnly).makeFolder(path));
    });
});

const RequestRegistry::Registrar rmAsync("rmAsync", RequestRegistry::LoggedIn, [](RequestContext& context) {
    const Access access = accessOf(context);
    const std::string path = context.params().string("path");
    return context.startJob([access, path](const std::atomic<bool>& cancelled) {
        return outcomeReply(FileSystemService(*access.confinement, access.readOnly).remove(path, cancelled));
    });
});

const RequestRegistry::Registrar mvAsync("mvAsync", RequestRegistry::LoggedIn, [](RequestContext& context) {
    const Access access = accessOf(context);
    const std::string path = context.params().string("path");
    const std::string newPath = context.params().string("newPath");
    return context.startJob([access, path, newPath](const std::atomic<bool>&) {
        return outcomeReply(FileSystemService(*access.confinement, access.readOnly).move(path, newPath));
    });
});

} // namespace

} // namespace zv::tavrin::server
