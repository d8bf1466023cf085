// The two queries of asynchronous jobs. Both work before login: a login is itself
// a job whose result the client fetches.

#include "api/requestcontext.h"
#include "api/requestregistry.h"
#include "util/jsonbuild.h"

#include <optional>

namespace zv::tavrin::server {

namespace {

// Has the same error type as an expired result, so a client can tell the two apart by the message
// only.
Reply unknownRequestId(std::uint64_t id)
{
    return Reply::failure("Unknown request id: " + std::to_string(id), "NotFound");
}

// Kept apart from the unknown id so that the user learns that the job did exist and why its result
// is gone.
Reply expiredRequestId(std::uint64_t id)
{
    return Reply::failure("The result of request " + std::to_string(id) +
                              " has expired: this user's unfetched results took more memory than they may",
                          "NotFound");
}

// Answers for a job that has no result to show: unknown, or expired.
std::optional<Reply> noResult(JobTable::State state, std::uint64_t id)
{
    if (state == JobTable::State::Unknown)
        return unknownRequestId(id);
    if (state == JobTable::State::Expired)
        return expiredRequestId(id);
    // Any other state, be it pending, complete or failed, has something to show and is left to the
    // caller.
    return std::nullopt;
}

// Blocks until the job ends and then answers with the job's own reply. Heartbeats are sent while
// it waits, so that a long job does not leave the connection silent.
const RequestRegistry::Registrar
    getRequestResult("getRequestResult", RequestRegistry::Anyone, [](RequestContext& context) {
        const std::uint64_t id = context.params().uint64("requestId");
        Reply reply;
        // Checked before waiting, so that an unknown or expired id is answered at once.
        if (const auto refusal = noResult(context.jobs().state(id, nullptr), id))
            return *refusal;
        // A wait that fails has two possible causes, so the state is read a second time: if the
        // result has become unknown or expired during the wait, that is the answer; otherwise the
        // heartbeat found the connection closed.
        if (!context.jobs().wait(
                id, RequestContext::HeartbeatInterval, [&context] { return context.heartbeat(); }, reply))
            return noResult(context.jobs().state(id, nullptr), id)
                .value_or(Reply::failure("Connection closed while waiting", "Internal"));
        // Passed on unchanged, so a job that failed makes this request fail with the job's own
        // error.
        return reply;
    });

// The counterpart of getRequestResult that does not wait: it reports how the job stands now.
const RequestRegistry::Registrar getRequestStatus("getRequestStatus", RequestRegistry::Anyone,
                                                  [](RequestContext& context) {
                                                      const std::uint64_t id = context.params().uint64("requestId");
                                                      Reply job;
                                                      // State and reply come from a single call, so the
                                                      // message used below belongs to the state that is
                                                      // tested.
                                                      const JobTable::State state = context.jobs().state(id, &job);
                                                      if (const auto refusal = noResult(state, id))
                                                          return *refusal;
                                                      JsonNode result = json::object();
                                                      switch (state) {
                                                      case JobTable::State::Pending:
                                                          json::set(result, "status", "pending");
                                                          // The member is present in every status, empty when
                                                          // there is no error, so a client can read it without
                                                          // testing for it.
                                                          json::set(result, "errorMessage", "");
                                                          return Reply::ok(std::move(result));
                                                      case JobTable::State::Complete:
                                                          json::set(result, "status", "complete");
                                                          json::set(result, "errorMessage", "");
                                                          return Reply::ok(std::move(result));
                                                      // Unknown and expired ids have already returned, so
                                                      // what arrives here is a job that ended in failure.
                                                      default:
                                                          // The query itself succeeded, so the envelope is a
                                                          // success even though the status it carries is
                                                          // "error".
                                                          json::set(result, "status", "error");
                                                          json::set(result, "errorMessage", job.message());
                                                          // The client's ping check shows the envelope's message.
                                                          return Reply::ok(std::move(result), job.message());
                                                      }
                                                  });

} // namespace

} // namespace zv::tavrin::server
