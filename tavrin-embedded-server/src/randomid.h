#pragma once

#include <cstdint>

namespace zv::tavrin::server {

// A value of `bits` random bits (at most 64) from the system's cryptographic
// source; throws when that source fails.
uint64_t randomBits(unsigned bits);

// Where a fresh counter of transfer, manifest or destination ids starts. The
// client keeps the transfers of all servers it watches in one table keyed by
// id, so every server starts at its own random 48-bit offset; that leaves
// ids far below 2^53, where JSON numbers stop being exact.
uint64_t firstRecordId();

} // namespace zv::tavrin::server
