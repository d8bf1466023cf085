#include "textutil.h"

#include <cstdint>

namespace zv::tavrin::server::text {

namespace {

// Length of the valid sequence starting at `i`, 0 when it is not valid.
size_t sequenceLength(const std::string& value, size_t i)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
    const unsigned char c = bytes[i];
    if (c < 0x80)
        return 1;
    size_t extra = 0;
    std::uint32_t code = 0;
    if ((c & 0xe0) == 0xc0) {
        extra = 1;
        code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
        extra = 2;
        code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
        extra = 3;
        code = c & 0x07;
    } else {
        return 0;
    }
    if (i + extra >= value.size())
        return 0;
    for (size_t k = 1; k <= extra; ++k) {
        if ((bytes[i + k] & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (bytes[i + k] & 0x3f);
    }
    static const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (code < minimum[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return extra + 1;
}

} // namespace

bool isValidUtf8(const std::string& value)
{
    for (size_t i = 0; i < value.size();) {
        const size_t length = sequenceLength(value, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::string safeText(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size();) {
        const size_t length = sequenceLength(value, i);
        if (length == 0) {
            out += "\xef\xbf\xbd";
            ++i;
            continue;
        }
        if (!(length == 1 && value[i] == '\0'))
            out.append(value, i, length);
        i += length;
    }
    return out;
}

} // namespace zv::tavrin::server::text
