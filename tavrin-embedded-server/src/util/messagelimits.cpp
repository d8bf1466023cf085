#include "messagelimits.h"

#include "jsonreader.h"

namespace zv::tavrin::server {

namespace {

// Deepest nesting of objects and arrays in a JSON text within `limit`.
bool nestingWithin(const std::string& text, int limit)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit)
                return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

} // namespace

FrameLimits MessageLimits::frames(bool loggedIn)
{
    FrameLimits limits;
    limits.maxBody = loggedIn ? MaxBody : AnonymousFrame;
    limits.maxPayload = loggedIn ? MaxPayload : AnonymousFrame;
    return limits;
}

MessageLimits::Parse MessageLimits::parse(JsonReader& reader, const std::string& text)
{
    if (!nestingWithin(text, MaxJsonDepth))
        return Parse::TooDeep;
    reader.setMaxValues(MaxJsonValues);
    if (reader.parse(text) && reader.root())
        return Parse::Ok;
    return reader.tooManyValues() ? Parse::TooManyValues : Parse::Invalid;
}

} // namespace zv::tavrin::server
