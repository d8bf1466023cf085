#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zv::tavrin::server {

// A value of `bits` random bits (at most 64) from the system's cryptographic
// source; throws when that source fails.
uint64_t randomBits(unsigned bits);

// Where a fresh counter of transfer, manifest or destination ids starts. The
// client keeps the transfers of all servers it watches in one table keyed by
// id, so every server starts at its own random 48-bit offset; that leaves
// ids far below 2^53, where JSON numbers stop being exact.
uint64_t firstRecordId();

// `length` characters of [A-Za-z0-9] from the system's random source, each as
// likely as the others (about 5.95 bits a character): secrets such as the local
// key and receive credentials.
std::string randomAlphanumeric(std::size_t length);

// The local key's length: 32 characters, about 190 random bits.
constexpr std::size_t kLocalKeyLength = 32;

} // namespace zv::tavrin::server
