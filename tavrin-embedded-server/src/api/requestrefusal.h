#pragma once

#include <stdexcept>
#include <string>

namespace zv::tavrin::server {

// Thrown by a handler or a parameter getter to refuse the request; the dispatcher
// turns it into an ordinary response with "success" false. Never crosses a
// connection: it only shortens handler code.
class RequestRefusal final : public std::runtime_error
{
public:
    RequestRefusal(const std::string& message, std::string errorType)
        : std::runtime_error(message)
        , mErrorType(std::move(errorType))
    {
    }

    const std::string& errorType() const { return mErrorType; }

private:
    std::string mErrorType;
};

} // namespace zv::tavrin::server
