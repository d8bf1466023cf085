#include "randomid.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace zv::tavrin::server {

uint64_t randomBits(unsigned bits)
{
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
        throw std::runtime_error("No random source available");
    }
    return bits >= 64 ? v : v & ((uint64_t {1} << bits) - 1);
}

uint64_t firstRecordId()
{
    // Zero is left out: ids have always been positive.
    return randomBits(48) + 1;
}

} // namespace zv::tavrin::server
