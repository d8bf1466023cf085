#pragma once
// The result of one API call, read from the response envelope.

#include "jsonnode.h"

#include <string>

struct ApiResponse final {
    bool success = false;    // "success"
    std::string message;     // "message": the server's text, the reason on failure
    std::string errorType;   // "errorType", empty when absent
    zv::JsonNode result;     // deep copy of "return"; undefined when absent
};
