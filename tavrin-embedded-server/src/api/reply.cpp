/*
 * Builds replies through static factories: each starts from a default Reply, which counts as a
 * failure until the plain success factory sets its flag, and the other successes add either a tree
 * or JSON text, never both.
 */
#include "reply.h"

#include <utility>

namespace zv::tavrin::server {

Reply Reply::ok(std::string message)
{
    Reply reply;
    reply.mSuccess = true;
    reply.mMessage = std::move(message);
    return reply;
}

Reply Reply::ok(JsonNode&& result, std::string message)
{
    Reply reply = ok(std::move(message));
    auto node = std::make_shared<JsonNode>();
    *node = std::move(result);
    reply.mResult = std::move(node);
    return reply;
}

Reply Reply::okSecret(JsonNode&& result)
{
    Reply reply = ok();
    // The deleter is kept with the shared count, so it runs once, when the last copy goes. The
    // wipe has to come before the delete, which frees memory without zeroing it.
    reply.mResult = std::shared_ptr<JsonNode>(new JsonNode(std::move(result)), [](JsonNode* node) {
        node->wipeStrings();
        delete node;
    });
    reply.mSecret = true;
    return reply;
}

Reply Reply::okWithJson(std::string resultJson, std::string message)
{
    Reply reply = ok(std::move(message));
    reply.mResultJson = std::make_shared<const std::string>(std::move(resultJson));
    return reply;
}

Reply Reply::failure(std::string message, std::string errorType)
{
    Reply reply;
    reply.mMessage = std::move(message);
    reply.mErrorType = std::move(errorType);
    return reply;
}

} // namespace zv::tavrin::server
