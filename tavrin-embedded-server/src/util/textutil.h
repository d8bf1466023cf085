#pragma once

#include <string>

namespace zv::tavrin::server::text {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(const std::string& value);

// The text as the client may safely receive it: invalid UTF-8 sequences become
// U+FFFD and U+0000 is dropped (the client would cut the string there).
std::string safeText(const std::string& value);

} // namespace zv::tavrin::server::text
