#pragma once

#include <string>

namespace zv::tavrin::server {

// Salted slow password hashes: "pbkdf2-sha256$ITERATIONS$SALT$HASH" with base64
// salt and hash. Passwords are never stored in any other form.
class PasswordHash final
{
public:
    static constexpr unsigned DefaultIterations = 600000;

    // A new hash with a fresh 16-byte random salt; "" when the random source fails.
    static std::string create(const std::string& password, unsigned iterations = DefaultIterations);

    // Constant-time comparison of the derived key; false for a malformed hash.
    static bool verify(const std::string& password, const std::string& hash);

    // True when the text has the form above (used to reject bad users files early).
    static bool isWellFormed(const std::string& hash);

    // The iteration count of a well-formed hash, 0 otherwise.
    static unsigned iterations(const std::string& hash);
};

} // namespace zv::tavrin::server
