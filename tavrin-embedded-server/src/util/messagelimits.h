#pragma once

#include "framecodec.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zv {
class JsonReader;
}

namespace zv::tavrin::server {

// What one message of a peer may make this server hold, on the API port and the
// receiver port alike: small frames until the peer has logged in, and a parsed
// tree bounded by the nesting and the number of values rather than by the shape
// of the text. With the caps below no message grows the server by more than
// about 256 MB.
class MessageLimits final
{
public:
    // Body and inflated payload of a frame before login.
    static constexpr std::uint32_t AnonymousFrame = 64u * 1024u;
    // Body and inflated payload of a request after login.
    static constexpr std::uint32_t MaxBody = 16u * 1024u * 1024u;
    static constexpr std::uint32_t MaxPayload = 64u * 1024u * 1024u;
    static constexpr int MaxJsonDepth = 64;
    static constexpr std::size_t MaxJsonValues = 512u * 1024u;

    // The frame caps before or after login.
    static FrameLimits frames(bool loggedIn);

    enum class Parse { Ok, Invalid, TooDeep, TooManyValues };

    // Parses `text` into `reader` within the caps; checks the nesting first so that
    // a hostile document cannot drive the parser deep.
    static Parse parse(JsonReader& reader, const std::string& text);

    MessageLimits() = delete;
};

} // namespace zv::tavrin::server
