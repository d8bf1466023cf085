/*
 * Lets a request handler wait, start jobs and answer at once with a job's id. Jobs that count
 * against a budget are started under an owner worked out from the session, and an id of 0 from the
 * job table becomes a "Busy" reply. A handler that waits itself uses the heartbeat loop, and work
 * that must follow the response goes on a list the caller supplies.
 */
#include "requestcontext.h"

#include "util/jsonbuild.h"

#include <utility>

namespace zv::tavrin::server {

RequestContext::RequestContext(ServerState& server, Session& session, JobTable& jobs, const std::string& requestName,
                               const JsonNode& parameters, HeartbeatFn heartbeat, AfterResponse* afterResponse)
    : mServer(server)
    , mSession(session)
    , mJobs(jobs)
    , mRequestName(requestName)
    , mParameters(parameters)
    , mHeartbeat(std::move(heartbeat))
    , mAfterResponse(afterResponse)
{
}

void RequestContext::afterResponse(std::function<void()> action) const
{
    // Without a list to collect into, the action runs right here, before the handler has returned
    // its reply.
    if (mAfterResponse)
        mAfterResponse->push_back(std::move(action));
    else
        action();
}

bool RequestContext::heartbeat() const
{
    // With no heartbeat function the client counts as present, so a wait ends only when its step
    // reports done.
    return mHeartbeat ? mHeartbeat() : true;
}

bool RequestContext::waitWithHeartbeats(const std::function<bool(std::chrono::milliseconds)>& waitStep) const
{
    // The step comes before the heartbeat, so a wait that finishes within the first 2000 ms sends
    // none. One that is done in its third step has sent two.
    while (!waitStep(HeartbeatInterval))
        if (!heartbeat())
            return false;
    return true;
}

JobOwner RequestContext::jobOwner() const
{
    const Session::Identity identity = mSession.identity();
    if (!identity.loggedIn())
        return JobOwner {};
    // A link's holder acts under the link owner's name but never takes their turns.
    if (identity.kind == Session::Kind::Token)
        return UserJobLimits::linkOwner(identity.userName, identity.token);
    return UserJobLimits::userOwner(identity.userName);
}

Reply RequestContext::refused() const
{
    if (mSession.identity().kind == Session::Kind::Token)
        return Reply::failure("Too many requests running for this link", "Busy");
    // The start has already failed at this point. With the connection below its own maximum, the
    // user's limit must be what refused it.
    if (mJobs.runningCount() < JobTable::MaxRunning)
        return Reply::failure("Too many requests waiting for this user", "Busy");
    return Reply::failure("Too many requests running on this connection", "Busy");
}

Reply RequestContext::startJob(JobTable::Work work, JsonNode* extra) const
{
    const std::uint64_t id = mJobs.start(std::move(work), jobOwner());
    return id == 0 ? refused() : jobStarted(id, extra);
}

Reply RequestContext::startWaitingJob(const JobTable::Arm& arm, JsonNode* extra) const
{
    // This has to finish before the answer is built, because `arm` may still be adding members to
    // `extra`.
    const std::uint64_t id = mJobs.startWaiting(arm, jobOwner());
    return id == 0 ? refused() : jobStarted(id, extra);
}

Reply RequestContext::queuedJob(JobTable::QueuedWork work, const JobTable::Schedule& schedule) const
{
    return jobStarted(mJobs.addQueued(std::move(work), schedule), nullptr);
}

Reply RequestContext::jobStarted(std::uint64_t id, JsonNode* extra)
{
    JsonNode result = json::object();
    json::set(result, "requestId", id);
    if (extra && extra->isMapping()) {
        for (auto& member : extra->mMapping) {
            // Each member is copied rather than moved, which leaves the caller's `extra` intact
            // and gives the reply a tree that owns its nodes.
            JsonNode copy;
            member.second->copyTo(copy);
            json::set(result, member.first, std::move(copy));
        }
    }
    return Reply::ok(std::move(result));
}

} // namespace zv::tavrin::server
