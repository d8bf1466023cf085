#include "randomid.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <sys/random.h>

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

std::string randomAlphanumeric(std::size_t length)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string text;
    text.reserve(length);
    while (text.size() < length) {
        unsigned char bytes[64];
        if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
            continue;
        for (const unsigned char byte : bytes)
            if (byte < 248 && text.size() < length) // 248 = 4 * 62: no bias
                text += alphabet[byte % 62];
        OPENSSL_cleanse(bytes, sizeof bytes);
    }
    return text;
}

} // namespace zv::tavrin::server
