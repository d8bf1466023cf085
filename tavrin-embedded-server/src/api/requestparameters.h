#pragma once

#include "jsonnode.h"

#include <cstdint>
#include <optional>
#include <string>

namespace zv::tavrin::server {

// Typed access to a request's "parameters" with the refusals the client expects:
// an absent required key gives "Missing parameter: KEY", a value of the wrong JSON
// type "Invalid parameter: KEY" (both thrown as RequestRefusal). Unknown keys are
// ignored. Ids are strings, but an integer typed bare in the console is taken as
// its decimal text, so that it is reported as unknown rather than mistyped.
class RequestParameters final
{
public:
    // `parameters` may be any node; a non-object counts as having no keys.
    explicit RequestParameters(const JsonNode& parameters);

    const JsonNode& node() const { return mNode; }
    bool has(const std::string& key) const;

    std::string string(const std::string& key) const;
    std::optional<std::string> optionalString(const std::string& key) const;
    // A string id; a non-negative integer is accepted as its decimal text.
    std::string id(const std::string& key) const;

    std::uint64_t uint64(const std::string& key) const;
    std::optional<std::uint64_t> optionalUInt64(const std::string& key) const;
    std::optional<std::int64_t> optionalInt64(const std::string& key) const;
    std::optional<bool> optionalBool(const std::string& key) const;
    std::optional<double> optionalNumber(const std::string& key) const;

private:
    const JsonNode* member(const std::string& key) const;
    [[noreturn]] static void missing(const std::string& key);
    [[noreturn]] static void invalid(const std::string& key);

    const JsonNode& mNode;
};

} // namespace zv::tavrin::server
