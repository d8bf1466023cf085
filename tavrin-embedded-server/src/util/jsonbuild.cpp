#include "jsonbuild.h"

#include <utility>

namespace zv::tavrin::server::json {

namespace {

JsonNode* scalar()
{
    return new JsonNode(JsonNode::Scalar, 1, false);
}

void put(JsonNode& object, const std::string& key, JsonNode* child)
{
    object.insert(key, child);
}

} // namespace

JsonNode object()
{
    return JsonNode(JsonNode::Mapping, 1, false);
}

JsonNode array()
{
    return JsonNode(JsonNode::Sequence, 1, false);
}

void set(JsonNode& object, const std::string& key, const std::string& value)
{
    JsonNode* node = scalar();
    node->setString(value);
    put(object, key, node);
}

void set(JsonNode& object, const std::string& key, const char* value)
{
    set(object, key, std::string(value));
}

void set(JsonNode& object, const std::string& key, bool value)
{
    JsonNode* node = scalar();
    node->setBool(value);
    put(object, key, node);
}

void set(JsonNode& object, const std::string& key, std::uint64_t value)
{
    JsonNode* node = scalar();
    node->setUInt64(value);
    put(object, key, node);
}

void set(JsonNode& object, const std::string& key, std::int64_t value)
{
    JsonNode* node = scalar();
    // Non-negative values are unsigned in this system's trees, as the reader makes them.
    if (value >= 0)
        node->setUInt64(static_cast<std::uint64_t>(value));
    else
        node->setInt64(value);
    put(object, key, node);
}

void set(JsonNode& object, const std::string& key, int value)
{
    set(object, key, static_cast<std::int64_t>(value));
}

void set(JsonNode& object, const std::string& key, unsigned value)
{
    set(object, key, static_cast<std::uint64_t>(value));
}

void set(JsonNode& object, const std::string& key, double value)
{
    JsonNode* node = scalar();
    node->setDouble(value);
    put(object, key, node);
}

void set(JsonNode& object, const std::string& key, JsonNode&& child)
{
    auto* node = new JsonNode();
    *node = std::move(child);
    put(object, key, node);
}

void append(JsonNode& array, JsonNode&& child)
{
    auto* node = new JsonNode();
    *node = std::move(child);
    array.append(node);
}

} // namespace zv::tavrin::server::json
