#pragma once

#include "jsonnode.h"

#include <memory>
#include <string>

namespace zv::tavrin::server {

// The outcome of one request or one job: what goes into the response envelope
// ("success", "message", "errorType", "return"). The result is a tree, or for a
// large one the JSON text written straight from its records. Copies share the
// result, so a finished job's reply can be sent again by every getRequestResult.
class Reply final
{
public:
    static Reply ok(std::string message = {});
    // `result` becomes "return"; it must be an owning tree.
    static Reply ok(JsonNode&& result, std::string message = {});
    // A result that holds a secret (a password): its strings are zeroed when the
    // last copy of the reply goes, and so is the text it is sent as.
    static Reply okSecret(JsonNode&& result);
    // `resultJson`, one whole JSON value, becomes "return" as it is.
    static Reply okWithJson(std::string resultJson, std::string message = {});
    static Reply failure(std::string message, std::string errorType = {});

    bool success() const { return mSuccess; }
    const std::string& message() const { return mMessage; }
    const std::string& errorType() const { return mErrorType; }
    // Null when the method has no result, or when it is given as text.
    const JsonNode* result() const { return mResult.get(); }
    // Null unless the result is given as text.
    const std::string* resultJson() const { return mResultJson.get(); }
    bool holdsSecret() const { return mSecret; }

private:
    bool mSuccess = false;
    bool mSecret = false;
    std::string mMessage;
    std::string mErrorType;
    std::shared_ptr<const JsonNode> mResult;
    std::shared_ptr<const std::string> mResultJson;
};

} // namespace zv::tavrin::server
