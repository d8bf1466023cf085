#pragma once

#include <stdexcept>
#include <string>

namespace zv::tavrin {

// Every failed connection step and frame exchange; a refusal by the server is a false
// result, never this exception.
class APIError final : public std::runtime_error {
public:
    explicit APIError(const std::string& message) : std::runtime_error(message) {}
};

} // namespace zv::tavrin
