#pragma once

// Small helpers that make owning JSON trees for results ("return" values).

#include "jsonnode.h"

#include <cstdint>
#include <string>

namespace zv::tavrin::server::json {

JsonNode object();
JsonNode array();

// Members of an object; each overload makes one owning child.
void set(JsonNode& object, const std::string& key, const std::string& value);
void set(JsonNode& object, const std::string& key, const char* value);
void set(JsonNode& object, const std::string& key, bool value);
void set(JsonNode& object, const std::string& key, std::uint64_t value);
void set(JsonNode& object, const std::string& key, std::int64_t value);
void set(JsonNode& object, const std::string& key, int value);
void set(JsonNode& object, const std::string& key, unsigned value);
void set(JsonNode& object, const std::string& key, double value);
// Moves `child` (an owning tree) in under `key`.
void set(JsonNode& object, const std::string& key, JsonNode&& child);

// Moves `child` to the end of an array.
void append(JsonNode& array, JsonNode&& child);

} // namespace zv::tavrin::server::json
