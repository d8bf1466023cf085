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
    if (mAfterResponse)
        mAfterResponse->push_back(std::move(action));
    else
        action();
}

bool RequestContext::heartbeat() const
{
    return mHeartbeat ? mHeartbeat() : true;
}

bool RequestContext::waitWithHeartbeats(const std::function<bool(std::chrono::milliseconds)>& waitStep) const
{
    while (!waitStep(HeartbeatInterval))
        if (!heartbeat())
            return false;
    return true;
}

Reply RequestContext::startJob(JobTable::Work work, JsonNode* extra) const
{
    const Session::Identity identity = mSession.identity();
    // A link's holder acts under the link owner's name but never takes their turns.
    const bool link = identity.kind == Session::Kind::Token;
    const JobOwner owner = !identity.loggedIn() ? JobOwner {}
        : link                                  ? UserJobLimits::linkOwner(identity.token)
                                                : UserJobLimits::userOwner(identity.userName);
    const std::uint64_t id = mJobs.start(std::move(work), owner);
    if (id == 0 && link)
        return Reply::failure("Too many requests running for this link", "Busy");
    if (id == 0)
        return Reply::failure("Too many requests running on this connection", "Busy");
    return jobStarted(id, extra);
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
            JsonNode copy;
            member.second->copyTo(copy);
            json::set(result, member.first, std::move(copy));
        }
    }
    return Reply::ok(std::move(result));
}

} // namespace zv::tavrin::server
