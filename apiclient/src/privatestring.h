#pragma once
// Protected strings: passwords, link passphrases, the SMTP password and the Local
// server's key held only as AES-128-GCM ciphertext (16-byte IV, 16-byte tag, then the
// ciphertext), in memory, in the settings store and in location files. Plain text
// exists only in the std::string that decrypt() returns, which the caller wipes with
// zv::secureWipe as soon as it has been used.
//
// The protection key is never part of the program. It is read from the file named by
// the environment variable TAVRIN_PROTECTION_KEY_FILE (32 hexadecimal digits); without
// that variable the key lives in "protection.key" in the data folder, made from the
// system's random source on first use with mode 0600. Values in the legacy layout (tag,
// then ciphertext, under one fixed key and IV) are read only when that pair is
// configured: TAVRIN_LEGACY_KEY_FILE names a file with the key and the IV, 64
// hexadecimal digits in all.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class QString;

class PrivateString final : public std::vector<std::uint8_t> {
public:
    using std::vector<std::uint8_t>::vector;

    static constexpr std::size_t kIvSize = 16;
    static constexpr std::size_t kTagSize = 16;
    static constexpr std::size_t kKeySize = 16;

    // The protected form of the bytes; empty when no key is available (logged) or the
    // cipher fails.
    static PrivateString encrypt(const char* data, std::size_t length);
    // The plain text; empty for an empty, short, damaged or foreign value.
    static std::string decrypt(const PrivateString& value);

    static PrivateString fromStdString(const std::string& text);
    static PrivateString fromQString(const QString& text);
    static std::string toStdString(const PrivateString& value);

    // The value to store: a legacy value that still decrypts comes back in the current
    // layout; anything else (current, foreign, damaged) comes back unchanged, so that
    // nothing is lost by saving.
    static PrivateString forStorage(const PrivateString& value);

    // Where the protection key is read from (or made) when no file is configured.
    static std::string defaultKeyPath();
};
