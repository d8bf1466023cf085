#pragma once
// The result of one API call, read from the response envelope.

#include "jsonnode.h"

#include <memory>
#include <string>

namespace zv {
class JsonReader;
}

struct ApiResponse final {
    bool success = false;    // "success"
    std::string message;     // "message": the server's text, the reason on failure
    std::string errorType;   // "errorType", empty when absent
    // The parsed response that `result` lives in, when it was taken over rather than
    // copied (a list of thousands of records is not copied node by node). Declared
    // before `result`, so that it goes after it. Keep or move the whole response;
    // a tree that must outlive it is made with result.copyTo.
    std::shared_ptr<const zv::JsonReader> document;
    zv::JsonNode result;     // "return"; undefined when absent
};
