/*
 * Reads typed values out of a request's parameter object, refusing by exception. Every getter
 * starts from one lookup that yields null for an absent key. The optional getters turn that null
 * into an empty optional and the required ones into a "missing" refusal, while a value that is
 * present but of the wrong type is refused by both. The object only refers to the parameter node,
 * which must outlive it.
 */
#include "requestparameters.h"

#include "requestrefusal.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace zv::tavrin::server {

RequestParameters::RequestParameters(const JsonNode& parameters)
    : mNode(parameters)
{
}

const JsonNode* RequestParameters::member(const std::string& key) const
{
    // The check comes first so that an array or a scalar sent as parameters behaves like an empty
    // object, and required keys are then reported as missing.
    if (!mNode.isMapping())
        return nullptr;
    const auto found = mNode.mMapping.find(key);
    return found == mNode.mMapping.end() ? nullptr : found->second;
}

bool RequestParameters::has(const std::string& key) const
{
    return member(key) != nullptr;
}

void RequestParameters::missing(const std::string& key)
{
    throw RequestRefusal("Missing parameter: " + key, "InvalidParameter");
}

void RequestParameters::invalid(const std::string& key)
{
    throw RequestRefusal("Invalid parameter: " + key, "InvalidParameter");
}

std::optional<std::string> RequestParameters::optionalString(const std::string& key) const
{
    const JsonNode* node = member(key);
    if (!node)
        return std::nullopt;
    // A number or null is not converted: a key that is present with a non-string value is refused,
    // even though the key is optional.
    if (!node->isScalar() || node->scalarTag() != JsonNode::String)
        invalid(key);
    return node->mText;
}

std::string RequestParameters::string(const std::string& key) const
{
    // Only absence is handled here, since a wrong type has already thrown inside the optional
    // getter. An empty string counts as present and is returned.
    auto value = optionalString(key);
    if (!value)
        missing(key);
    return *value;
}

std::string RequestParameters::id(const std::string& key) const
{
    const JsonNode* node = member(key);
    if (!node)
        missing(key);
    // A bare 42 becomes "42" and a bare -5 becomes "-5". Everything else falls through to the
    // string getter, which refuses doubles, booleans and objects.
    if (node->isScalar() && node->scalarTag() == JsonNode::UnsignedInteger)
        return std::to_string(node->value().u);
    if (node->isScalar() && node->scalarTag() == JsonNode::Integer)
        return std::to_string(node->value().i);
    return string(key);
}

std::optional<std::uint64_t> RequestParameters::optionalUInt64(const std::string& key) const
{
    const JsonNode* node = member(key);
    if (!node)
        return std::nullopt;
    if (node->isScalar() && node->scalarTag() == JsonNode::UnsignedInteger)
        return node->value().u;
    // An id typed as a string of digits is the same id.
    if (node->isScalar() && node->scalarTag() == JsonNode::String && !node->mText.empty() && node->mText.size() <= 20 &&
        node->mText.find_first_not_of("0123456789") == std::string::npos) {
        // strtoull reports overflow through errno and never clears it, so a stale value would
        // refuse a good number. The limit of 20 digits is the length of 18446744073709551615, the
        // largest 64-bit value; 18446744073709551616 has as many digits but sets ERANGE and is
        // refused. The digits-only test matters too, because strtoull would accept leading spaces
        // and a minus sign.
        errno = 0;
        const unsigned long long value = std::strtoull(node->mText.c_str(), nullptr, 10);
        if (errno == 0)
            return value;
    }
    invalid(key);
}

std::uint64_t RequestParameters::uint64(const std::string& key) const
{
    const auto value = optionalUInt64(key);
    if (!value)
        missing(key);
    return *value;
}

std::optional<std::int64_t> RequestParameters::optionalInt64(const std::string& key) const
{
    const JsonNode* node = member(key);
    if (!node)
        return std::nullopt;
    if (node->isScalar() && node->scalarTag() == JsonNode::Integer)
        return node->value().i;
    // Unsigned values are taken up to 9223372036854775807; one more would not fit the signed type,
    // so it is refused instead of wrapping to a negative number.
    if (node->isScalar() && node->scalarTag() == JsonNode::UnsignedInteger &&
        node->value().u <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(node->value().u);
    invalid(key);
}

std::optional<bool> RequestParameters::optionalBool(const std::string& key) const
{
    const JsonNode* node = member(key);
    if (!node)
        return std::nullopt;
    if (!node->isScalar() || node->scalarTag() != JsonNode::Bool)
        invalid(key);
    return node->value().b;
}

std::optional<double> RequestParameters::optionalNumber(const std::string& key) const
{
    const JsonNode* node = member(key);
    if (!node)
        return std::nullopt;
    if (node->isScalar()) {
        switch (node->scalarTag()) {
        case JsonNode::Double: return node->value().d;
        // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
        case JsonNode::UnsignedInteger: return static_cast<double>(node->value().u);
        case JsonNode::Integer: return static_cast<double>(node->value().i);
        default: break;
        }
    }
    invalid(key);
}

} // namespace zv::tavrin::server
