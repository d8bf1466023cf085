/*
 * Seals byte strings with AES in GCM mode and opens them again, reading the key from its file on
 * each call instead of caching it. Sealing and opening both get the key through loadProtectionKey,
 * which may create the key file as a side effect, even on a decrypt. Opening tries the current
 * layout, then the legacy one, and reports which one verified, so that forStorage knows when to
 * seal a value again. The key file is the state that calls and processes share: a value opens only
 * while the key it was sealed under is still found.
 */
#include "privatestring.h"

#include "debug.h"
#include "platform.h"

#include <QString>

#include <crypto++/aes.h>
#include <crypto++/gcm.h>
#include <crypto++/osrng.h>
#include <crypto++/secblock.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kKeyFileVariable = "TAVRIN_PROTECTION_KEY_FILE";
constexpr const char* kLegacyKeyFileVariable = "TAVRIN_LEGACY_KEY_FILE";
constexpr const char* kDataFolderName = "OxbelTavrin";
constexpr const char* kKeyFileName = "protection.key";

using SecretBytes = CryptoPP::SecByteBlock; // zeroed when freed

// Accepts both letter cases: 'c' gives 99 - 97 + 10 = 12. On false, `value` is left untouched.
bool hexValue(char c, unsigned& value)
{
    if (c >= '0' && c <= '9')
        value = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
        value = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
        value = static_cast<unsigned>(c - 'A' + 10);
    else
        return false;
    return true;
}

// Reads a key file: exactly `bytes` bytes written as hexadecimal digits, white space
// around them allowed. The text never leaves this function unwiped.
bool readHexKeyFile(const std::string& path, std::size_t bytes, SecretBytes& out)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Sized once and never grown, so no reallocation leaves an unwiped copy behind. For a 16-byte
    // key this is 128 characters, room for 32 digits and plenty of white space.
    std::string text(4 * bytes + 64, '\0');
    std::size_t used = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &text[used], text.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += static_cast<std::size_t>(n);
        // A full buffer must end the loop here, as the next read would ask for zero bytes.
        if (used == text.size())
            break;
    }
    ::close(fd);

    // The zero fill matters: digits are shifted into whatever each byte already holds.
    out.CleanNew(bytes);
    std::size_t digits = 0;
    // A file that fills the buffer is refused, since part of it may not have been read.
    bool ok = used < text.size();
    for (std::size_t i = 0; ok && i < used; ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
            continue;
        unsigned value = 0;
        // The count is tested first, which keeps digits / 2 inside `out` when the file has too
        // many digits.
        if (digits >= 2 * bytes || !hexValue(c, value)) {
            ok = false;
            break;
        }
        // The high digit comes first: "a7" makes the byte 0x0a, then 0xa7.
        out[digits / 2] = static_cast<CryptoPP::byte>((out[digits / 2] << 4) | value);
        ++digits;
    }
    zv::secureWipe(text);
    ok = ok && digits == 2 * bytes;
    // Callers get an empty block on failure, never part of a key.
    if (!ok)
        out.CleanNew(0);
    return ok;
}

// Writes the form that readHexKeyFile accepts, two digits a byte. False also covers a file that
// already existed, which is left as it was.
bool writeNewKeyFile(const std::string& path, const SecretBytes& key)
{
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < key.size(); ++i) {
        text.push_back(kHex[key[i] >> 4]);
        text.push_back(kHex[key[i] & 0xf]);
    }
    text.push_back('\n');
    // O_EXCL: when another thread or process made the key first, theirs is the one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    if (ok) {
        ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        // fsync stands before the && so that it runs even after a short write, while the earlier
        // failure is still kept.
        ok = ::fsync(fd) == 0 && ok;
        ::close(fd);
        // A partial file left here would make every later O_EXCL open fail and could never be read
        // as a key.
        if (!ok)
            ::unlink(path.c_str());
    }
    zv::secureWipe(text);
    return ok;
}

// The protection key: the configured file, or the data folder's own key, made on
// first use. A missing or unreadable key is logged (never the key) and gives false.
bool loadProtectionKey(SecretBytes& key)
{
    // A variable that is set but empty counts as unset. Once a file is named, failing to read it
    // does not fall back to the data folder's key, which would seal new values under a different
    // key.
    if (const char* configured = std::getenv(kKeyFileVariable); configured && *configured) {
        if (readHexKeyFile(configured, PrivateString::kKeySize, key))
            return true;
        ZV_LOG_ERROR("Cannot read the protection key from '%s' (%s): protected values stay empty.", configured,
                     kKeyFileVariable);
        return false;
    }
    const std::string path = PrivateString::defaultKeyPath();
    if (path.empty()) {
        ZV_LOG_ERROR("No data folder for the protection key: protected values stay empty.");
        return false;
    }
    if (readHexKeyFile(path, PrivateString::kKeySize, key))
        return true;
    // A file that exists but cannot be read as a key is not replaced, because values sealed under
    // it would be lost.
    if (::access(path.c_str(), F_OK) != 0) {
        SecretBytes fresh(PrivateString::kKeySize);
        try {
            CryptoPP::OS_GenerateRandomBlock(false, fresh, fresh.size());
        } catch (const std::exception& e) {
            ZV_LOG_ERROR("%s", e.what());
            return false;
        }
        // Creates one folder level only. The result is ignored because the folder may already
        // exist; a real failure shows when the key is read back.
        const std::string folder = path.substr(0, path.rfind('/'));
        ::mkdir(folder.c_str(), 0700);
        // The result is ignored on purpose: reading the file back also picks up a key that another
        // process made first, so both use the same one.
        writeNewKeyFile(path, fresh);
        if (readHexKeyFile(path, PrivateString::kKeySize, key))
            return true;
    }
    ZV_LOG_ERROR("Cannot read or create the protection key '%s': protected values stay empty.", path.c_str());
    return false;
}

// The legacy key and IV, only when configured.
bool loadLegacyKey(SecretBytes& key, SecretBytes& iv)
{
    const char* configured = std::getenv(kLegacyKeyFileVariable);
    if (!configured || !*configured)
        return false;
    SecretBytes both;
    // One file of 32 bytes holds the pair: bytes 0 to 15 are the key, 16 to 31 the IV.
    if (!readHexKeyFile(configured, PrivateString::kKeySize + PrivateString::kIvSize, both)) {
        ZV_LOG_ERROR("Cannot read the legacy key from '%s' (%s).", configured, kLegacyKeyFileVariable);
        return false;
    }
    key.Assign(both.data(), PrivateString::kKeySize);
    iv.Assign(both.data() + PrivateString::kKeySize, PrivateString::kIvSize);
    return true;
}

// Verifies and decrypts; `plain` is left empty (and wiped) unless the tag verifies.
bool openSealed(const SecretBytes& key, const CryptoPP::byte* iv, const CryptoPP::byte* tag,
                const CryptoPP::byte* cipher, std::size_t length, std::string& plain)
{
    // GCM adds no padding, so the plain text is exactly as long as the ciphertext.
    plain.assign(length, '\0');
    CryptoPP::GCM<CryptoPP::AES>::Decryption gcm;
    gcm.SetKeyWithIV(key, key.size(), iv, PrivateString::kIvSize);
    const bool ok = gcm.DecryptAndVerify(reinterpret_cast<CryptoPP::byte*>(plain.data()), tag,
                                         PrivateString::kTagSize, iv, PrivateString::kIvSize, nullptr, 0, cipher,
                                         length);
    if (!ok)
        zv::secureWipe(plain);
    return ok;
}

// Tells which layout's tag verified; None means neither did.
enum class Layout { None, Current, Legacy };

Layout decryptWithLayout(const PrivateString& value, std::string& plain)
{
    plain.clear();
    if (value.size() <= PrivateString::kTagSize)
        return Layout::None;
    try {
        // Empty text sealed in the current layout is exactly 32 bytes, hence >=. Values of 17 to
        // 31 bytes can only be legacy.
        if (value.size() >= PrivateString::kIvSize + PrivateString::kTagSize) {
            SecretBytes key;
            if (loadProtectionKey(key)
                && openSealed(key, value.data(), value.data() + PrivateString::kIvSize,
                              value.data() + PrivateString::kIvSize + PrivateString::kTagSize,
                              value.size() - PrivateString::kIvSize - PrivateString::kTagSize, plain))
                return Layout::Current;
        }
        // Nothing in a value marks its layout, so a current attempt that fails for whatever
        // reason, even a missing key, leads here and the tag decides.
        SecretBytes legacyKey;
        SecretBytes legacyIv;
        if (loadLegacyKey(legacyKey, legacyIv)
            && openSealed(legacyKey, legacyIv, value.data(), value.data() + PrivateString::kTagSize,
                          value.size() - PrivateString::kTagSize, plain))
            return Layout::Legacy;
    } catch (const std::exception& e) {
        zv::secureWipe(plain);
        ZV_LOG_ERROR("%s", e.what());
    }
    return Layout::None;
}

} // namespace

std::string PrivateString::defaultKeyPath()
{
    const std::string base = zv::localAppDataDir();
    if (base.empty())
        return std::string();
    return base + "/" + kDataFolderName + "/" + kKeyFileName;
}

PrivateString PrivateString::encrypt(const char* data, std::size_t length)
{
    SecretBytes key;
    if (!loadProtectionKey(key))
        return PrivateString();
    try {
        // The IV is at 0, the tag at 16 and the ciphertext at 32, so 5 bytes of text give 37.
        // Empty text gives 32, which keeps it distinct from the empty value that means failure.
        PrivateString result(kIvSize + kTagSize + length);
        // GCM needs a new IV for each message under the same key; sealing the same text twice
        // therefore gives different values.
        CryptoPP::OS_GenerateRandomBlock(false, result.data(), kIvSize);
        CryptoPP::GCM<CryptoPP::AES>::Encryption gcm;
        gcm.SetKeyWithIV(key, key.size(), result.data(), kIvSize);
        gcm.EncryptAndAuthenticate(result.data() + kIvSize + kTagSize, result.data() + kIvSize, kTagSize,
                                   result.data(), kIvSize, nullptr, 0,
                                   reinterpret_cast<const CryptoPP::byte*>(data), length);
        return result;
    } catch (const std::exception&) {
        return PrivateString();
    }
}

// An empty result can mean sealed empty text or a failure; the layout that would tell them apart
// is dropped here.
std::string PrivateString::decrypt(const PrivateString& value)
{
    std::string plain;
    decryptWithLayout(value, plain);
    return plain;
}

PrivateString PrivateString::fromStdString(const std::string& text)
{
    return encrypt(text.data(), text.size());
}

PrivateString PrivateString::fromQString(const QString& text)
{
    QByteArray utf8 = text.toUtf8();
    PrivateString result = encrypt(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    std::memset(utf8.data(), 0, static_cast<std::size_t>(utf8.size()));
    return result;
}

std::string PrivateString::toStdString(const PrivateString& value)
{
    return decrypt(value);
}

PrivateString PrivateString::forStorage(const PrivateString& value)
{
    std::string plain;
    if (decryptWithLayout(value, plain) != Layout::Legacy) {
        zv::secureWipe(plain);
        return value;
    }
    PrivateString upgraded = fromStdString(plain);
    zv::secureWipe(plain);
    // When sealing fails, for example without a protection key, the legacy value is kept rather
    // than overwritten with nothing.
    return upgraded.empty() ? value : upgraded;
}
