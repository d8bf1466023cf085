#pragma once

#include <cstdint>

namespace zv::tavrin {

// The API control port of a Tavrin server when none is given.
constexpr std::uint16_t kDefaultApiPort = 8886;

} // namespace zv::tavrin
