#pragma once

#include "jobtable.h"
#include "reply.h"
#include "requestparameters.h"
#include "session.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zv::tavrin::server {

class ServerState;

// Everything a request handler may use: the server, the connection's session and
// jobs, the parameters, and heartbeats for requests that wait.
class RequestContext final
{
public:
    // Heartbeats go out at least this often while a response is pending.
    static constexpr std::chrono::milliseconds HeartbeatInterval {2000};

    using HeartbeatFn = std::function<bool()>;

    using AfterResponse = std::vector<std::function<void()>>;

    RequestContext(ServerState& server, Session& session, JobTable& jobs, const std::string& requestName,
                   const JsonNode& parameters, HeartbeatFn heartbeat, AfterResponse* afterResponse = nullptr);

    ServerState& server() const { return mServer; }
    Session& session() const { return mSession; }
    JobTable& jobs() const { return mJobs; }
    const std::string& requestName() const { return mRequestName; }
    const RequestParameters& params() const { return mParameters; }

    // Sends one heartbeat now; false when the client has gone (stop waiting).
    bool heartbeat() const;

    // Calls `waitStep(HeartbeatInterval)` until it returns true (done), sending a
    // heartbeat after every step that was not; false when the client has gone.
    bool waitWithHeartbeats(const std::function<bool(std::chrono::milliseconds)>& waitStep) const;

    // Starts an asynchronous job and gives the immediate answer {"requestId": N}
    // (plus the members of `extra`, an object, when given). Refused with "Busy"
    // when the connection already runs its maximum of jobs, or a link session's
    // link all it may.
    Reply startJob(JobTable::Work work, JsonNode* extra = nullptr) const;

    // Starts a job that waits for an event and holds no thread meanwhile
    // (JobTable::startWaiting); `arm` may add members to `extra` before the
    // immediate answer is built. Refused as startJob is.
    Reply startWaitingJob(const JobTable::Arm& arm, JsonNode* extra = nullptr) const;

    // Gives the immediate answer {"requestId": N} of a job whose work runs on the
    // queue `schedule` feeds and whose reply shows from the time it gives on
    // (JobTable::addQueued).
    Reply queuedJob(JobTable::QueuedWork work, const JobTable::Schedule& schedule) const;

    // Runs `action` once the response to this request has been written (for
    // example ending the server after answering "terminate").
    void afterResponse(std::function<void()> action) const;

private:
    // Whose turns and budgets the session's jobs take.
    JobOwner jobOwner() const;
    // The refusal of a job its session's caps left no room for.
    Reply refused() const;
    // The immediate answer for job `id`, with the members of `extra` (may be null).
    static Reply jobStarted(std::uint64_t id, JsonNode* extra);

    ServerState& mServer;
    Session& mSession;
    JobTable& mJobs;
    const std::string& mRequestName;
    RequestParameters mParameters;
    HeartbeatFn mHeartbeat;
    AfterResponse* mAfterResponse;
};

} // namespace zv::tavrin::server
