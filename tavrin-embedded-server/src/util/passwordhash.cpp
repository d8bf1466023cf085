#include "passwordhash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

namespace zv::tavrin::server {

namespace {

constexpr const char* Scheme = "pbkdf2-sha256";
constexpr unsigned MaxIterations = 10000000;

std::string base64(const unsigned char* data, size_t size)
{
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return out;
}

bool unbase64(const std::string& text, std::vector<unsigned char>& out)
{
    if (text.empty() || text.size() % 4 != 0)
        return false;
    out.assign(text.size() / 4 * 3 + 1, 0);
    const int written =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (written < 0)
        return false;
    size_t size = static_cast<size_t>(written);
    // EVP_DecodeBlock keeps the zero bytes that padding stands for.
    if (text.size() >= 1 && text[text.size() - 1] == '=')
        --size;
    if (text.size() >= 2 && text[text.size() - 2] == '=')
        --size;
    out.resize(size);
    return true;
}

struct Parsed
{
    unsigned iterations = 0;
    std::vector<unsigned char> salt;
    std::vector<unsigned char> key;
};

bool parse(const std::string& hash, Parsed& parsed)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t dollar = hash.find('$', start);
        parts.push_back(hash.substr(start, dollar - start));
        if (dollar == std::string::npos)
            break;
        start = dollar + 1;
    }
    if (parts.size() != 4 || parts[0] != Scheme || parts[1].empty() || parts[1].size() > 8)
        return false;
    for (const char c : parts[1])
        if (c < '0' || c > '9')
            return false;
    parsed.iterations = static_cast<unsigned>(std::strtoul(parts[1].c_str(), nullptr, 10));
    return parsed.iterations >= 1 && parsed.iterations <= MaxIterations && unbase64(parts[2], parsed.salt) &&
        unbase64(parts[3], parsed.key) && parsed.salt.size() >= 8 && parsed.key.size() >= 16 && parsed.key.size() <= 64;
}

bool derive(const std::string& password, const std::vector<unsigned char>& salt, unsigned iterations,
            std::vector<unsigned char>& key)
{
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                             static_cast<int>(key.size()), key.data()) == 1;
}

} // namespace

std::string PasswordHash::create(const std::string& password, unsigned iterations)
{
    std::vector<unsigned char> salt(16);
    std::vector<unsigned char> key(32);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 || !derive(password, salt, iterations, key))
        return {};
    return std::string(Scheme) + "$" + std::to_string(iterations) + "$" + base64(salt.data(), salt.size()) + "$" +
        base64(key.data(), key.size());
}

bool PasswordHash::isWellFormed(const std::string& hash)
{
    Parsed parsed;
    return parse(hash, parsed);
}

bool PasswordHash::verify(const std::string& password, const std::string& hash)
{
    Parsed parsed;
    if (!parse(hash, parsed))
        return false;
    std::vector<unsigned char> key(parsed.key.size());
    if (!derive(password, parsed.salt, parsed.iterations, key))
        return false;
    const bool same = CRYPTO_memcmp(key.data(), parsed.key.data(), key.size()) == 0;
    OPENSSL_cleanse(key.data(), key.size());
    return same;
}

unsigned PasswordHash::iterations(const std::string& hash)
{
    Parsed parsed;
    return parse(hash, parsed) ? parsed.iterations : 0;
}

} // namespace zv::tavrin::server
