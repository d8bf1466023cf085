// File-system requests: listings, folder sizes, mkdir, rm and mv. All are jobs;
// each works on a snapshot of the session's identity taken when it was asked for.

#include "api/requestcontext.h"
#include "api/requestrefusal.h"
#include "api/requestregistry.h"
#include "files/filesystemservice.h"
#include "listingreply.h"
#include "util/jsonbuild.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace zv::tavrin::server {

namespace {

// The part of the identity that a job needs. Jobs capture it by value, so they go on with the
// rights the session had at the request, even if its identity changes meanwhile.
struct Access
{
    // Shared ownership keeps the confinement alive for as long as a job holds its copy.
    std::shared_ptr<const PathConfinement> confinement;
    bool readOnly = false;
};

// Throws instead of returning a failure, so a request calls it first and a session without a file
// system is refused before a job starts.
Access accessOf(const RequestContext& context)
{
    const Session::Identity identity = context.session().identity();
    // The jobs dereference the confinement without a test of their own, so null must not get past
    // this point.
    if (!identity.confinement)
        throw RequestRefusal("No file system for this session", "PermissionDenied");
    return Access {identity.confinement, identity.readOnly};
}

// Takes the result ready-made and drops it when the outcome failed, so a caller may build it
// before looking at the outcome.
Reply outcomeReply(const FileSystemService::Outcome& outcome, JsonNode&& result)
{
    if (!outcome.ok)
        return Reply::failure(outcome.message, outcome.errorType);
    return Reply::ok(std::move(result));
}

// For requests whose success carries no data, such as mkdir, rm and mv.
Reply outcomeReply(const FileSystemService::Outcome& outcome)
{
    return outcome.ok ? Reply::ok() : Reply::failure(outcome.message, outcome.errorType);
}

// For the client's tests of a listing that takes long or never ends: with
// TAVRIN_TEST_SLOW_LISTING set to "NAME:MS", the listing of a folder whose last
// component is NAME waits MS milliseconds first, or until the job is cancelled;
// set to "NAME:MS:stuck", it waits them out whatever, as on a stalled mount.
void waitAsTestAsks(const std::string& path, const std::atomic<bool>& cancelled)
{
    const char* setting = std::getenv("TAVRIN_TEST_SLOW_LISTING");
    if (!setting)
        return;
    std::string text(setting);
    static constexpr char kStuck[] = ":stuck";
    // sizeof counts the terminating null, hence the - 1: the suffix is 6 characters. The strict
    // comparison demands some text before it, so "docs:3000:stuck" is cut to "docs:3000" while
    // ":stuck" alone stays as it is.
    const bool stuck = text.size() > sizeof kStuck - 1
        && text.compare(text.size() - (sizeof kStuck - 1), sizeof kStuck - 1, kStuck) == 0;
    if (stuck)
        text.resize(text.size() - (sizeof kStuck - 1));
    // The last colon splits the setting, so the name may contain colons itself: "a:b:500" is the
    // name "a:b" and 500 ms. Without a colon, or with an empty name, there is no wait.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return;
    // "/x/docs/" has to match the name "docs", so trailing slashes go first; the size test leaves
    // the root "/" whole.
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const std::string name = text.substr(0, colon);
    // The name must be a whole component: for "docs", "/x/docs" matches but "/x/mydocs" does not,
    // as a "y" stands where the slash should be. The length test comes first, or the subtractions
    // after it would wrap on a short path.
    if (folder.size() < name.size() + 1 || folder.compare(folder.size() - name.size(), name.size(), name) != 0
        || folder[folder.size() - name.size() - 1] != '/')
        return;
    // The steady clock keeps the wait right if the system time is changed. Text that is no number
    // parses as 0, which means no wait.
    const auto until = std::chrono::steady_clock::now()
                       + std::chrono::milliseconds(std::strtoll(text.c_str() + colon + 1, nullptr, 10));
    // Sleeping in steps of 20 ms lets a cancelled job leave soon, without waiting out the full
    // time.
    while ((stuck || !cancelled) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

const RequestRegistry::Registrar lsRootsAsync("lsRootsAsync", RequestRegistry::LoggedIn, [](RequestContext& context) {
    const Access access = accessOf(context);
    return context.startJob([access](const std::atomic<bool>&) {
        std::vector<FileSystemService::Entry> entries;
        const auto outcome = FileSystemService(*access.confinement, access.readOnly).listRoots(entries);
        // The roots have no common parent, so the reply's path is empty.
        return listingReply(outcome, "lsRoots", "", entries);
    });
});

const RequestRegistry::Registrar lsAsync("lsAsync", RequestRegistry::LoggedIn, [](RequestContext& context) {
    const Access access = accessOf(context);
    const std::string path = context.params().string("path");
    const bool directory = context.params().optionalBool("directory").value_or(false);
    return context.startJob([access, path, directory](const std::atomic<bool>& cancelled) {
        // Called inside the job, so the delay holds up the job's thread and not the request.
        waitAsTestAsks(path, cancelled);
        std::vector<FileSystemService::Entry> entries;
        const auto outcome = FileSystemService(*access.confinement, access.readOnly).list(path, directory, entries);
        // The folder itself is described under its path without the trailing "/",
        // or the client would name the new row "."; contents echo the path as asked.
        std::string shown = path;
        // "/docs/" is shown as "/docs"; a lone "/" is kept, since stripping it would leave an
        // empty path.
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
        // The flag is handed on because adding up a large tree can take long, and a cancelled job
        // should be able to stop midway.
        const auto outcome = FileSystemService(*access.confinement, access.readOnly).diskUsage(path, total, cancelled);
        // Built whatever the outcome; on failure outcomeReply discards it, so a partial total is
        // not sent.
        JsonNode result = json::object();
        json::set(result, "du", total);
        return outcomeReply(outcome, std::move(result));
    });
});

const RequestRegistry::Registrar mkdirAsync("mkdirAsync", RequestRegistry::LoggedIn, [](RequestContext& context) {
    const Access access = accessOf(context);
    const std::string path = context.params().string("path");
    return context.startJob([access, path](const std::atomic<bool>&) {
        // No cancel flag is passed on here or in mvAsync, so cancelling does not interrupt either
        // once it has begun; rmAsync does pass it.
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
    // Both paths are copied out of the parameters now, because the job does not capture the
    // context.
    const std::string newPath = context.params().string("newPath");
    return context.startJob([access, path, newPath](const std::atomic<bool>&) {
        return outcomeReply(FileSystemService(*access.confinement, access.readOnly).move(path, newPath));
    });
});

} // namespace

} // namespace zv::tavrin::server
