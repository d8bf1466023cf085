/*
 * Exercises PrivateString by encrypting text, decrypting it and converting old values, with the
 * key files chosen through two environment variables. Failure shows up as an empty result, not an
 * exception: an empty value when no key can be read, an empty string when a value does not
 * decrypt. The fixture unsets both variables before and after each test, so a key chosen in one
 * does not carry over into the next. Sizes tell the layouts apart: a current value is 32 bytes
 * longer than its text, a legacy one 16.
 */
#include "privatestring.h"
#include "testpeer.h"

#include <QString>
#include <gtest/gtest.h>

#include <crypto++/aes.h>
#include <crypto++/gcm.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
// before the path is handed out. An existing file of that name is overwritten.
std::string tempFile(const std::string& name, const std::string& content)
{
    const char* tmp = std::getenv("TAVRIN_TEST_TMP");
    const std::string path = std::string(tmp ? tmp : "/tmp") + "/" + name;
    std::ofstream(path) << content;
    return path;
}

const std::string kLegacyKeyHex = "000102030405060708090a0b0c0d0e0f";
const std::string kLegacyIvHex = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// A value in the legacy layout: tag, then ciphertext, under the fixed legacy pair.
PrivateString legacyValue(const std::string& plain)
{
    // The loop yields 00 to 0f and f0 to ff, the bytes kLegacyKeyHex and kLegacyIvHex spell out.
    // The two forms must stay in step, or the legacy test cannot read its own values.
    CryptoPP::byte key[16], iv[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<CryptoPP::byte>(i);
        iv[i] = static_cast<CryptoPP::byte>(0xf0 + i);
    }
    PrivateString value(16 + plain.size());
    CryptoPP::GCM<CryptoPP::AES>::Encryption gcm;
    gcm.SetKeyWithIV(key, 16, iv, 16);
    gcm.EncryptAndAuthenticate(value.data() + 16, value.data(), 16, iv, 16, nullptr, 0,
                               reinterpret_cast<const CryptoPP::byte*>(plain.data()), plain.size());
    return value;
}

class PrivateStringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("TAVRIN_PROTECTION_KEY_FILE");
        unsetenv("TAVRIN_LEGACY_KEY_FILE");
    }
    void TearDown() override { SetUp(); }
};

} // namespace

TEST_F(PrivateStringTest, RoundTripsWithAFreshIvEachTime)
{
    // The explicit length 6 keeps the bytes after the embedded NUL, which a plain C string would
    // cut off.
    for (const std::string& text : {std::string(), std::string("pw"), std::string("p\0ss\xff\xfe", 6),
                                    std::string(1000, 'x')}) {
        const PrivateString a = PrivateString::fromStdString(text);
        const PrivateString b = PrivateString::fromStdString(text);
        ASSERT_EQ(text.size() + 32, a.size());
        EXPECT_NE(a, b); // different IVs
        EXPECT_EQ(text, PrivateString::decrypt(a));
        EXPECT_EQ(text, PrivateString::toStdString(b));
    }
    EXPECT_EQ("grüße", PrivateString::decrypt(PrivateString::fromQString(QStringLiteral("grüße"))));
}

TEST_F(PrivateStringTest, DamagedShortAndForeignValuesDecryptToNothing)
{
    const PrivateString value = PrivateString::fromStdString("secret");
    // Flips one bit in each position in turn, all 38 of them (6 of text plus 32), so no part of
    // the value may go unchecked.
    for (std::size_t i = 0; i < value.size(); ++i) {
        PrivateString damaged = value;
        damaged[i] ^= 0x01;
        EXPECT_EQ("", PrivateString::decrypt(damaged)) << "byte " << i;
    }
    EXPECT_EQ("", PrivateString::decrypt(PrivateString()));
    EXPECT_EQ("", PrivateString::decrypt(PrivateString(16, 0x41)));
    EXPECT_EQ("", PrivateString::decrypt(PrivateString(value.begin(), value.end() - 1)));

    // Made under another key: does not verify here.
    setenv("TAVRIN_PROTECTION_KEY_FILE", tempFile("other.key", "ffeeddccbbaa99887766554433221100\n").c_str(), 1);
    const PrivateString foreign = PrivateString::fromStdString("secret");
    // An empty value would also decrypt to nothing, so the last check means something only if
    // encryption worked here.
    ASSERT_FALSE(foreign.empty());
    unsetenv("TAVRIN_PROTECTION_KEY_FILE");
    EXPECT_EQ("", PrivateString::decrypt(foreign));
}

TEST_F(PrivateStringTest, KeyComesFromConfigurationOrAPrivateFileMadeOnFirstUse)
{
    // Must come before the stat below, since encrypting is what makes the default key file if
    // there is none yet.
    const PrivateString withDefault = PrivateString::fromStdString("pw");
    const std::string path = PrivateString::defaultKeyPath();
    struct stat info {};
    ASSERT_EQ(0, ::stat(path.c_str(), &info)) << path;
    EXPECT_EQ(0600u, info.st_mode & 0777u);
    EXPECT_EQ("pw", PrivateString::decrypt(withDefault));

    // A configured key file takes over from the default one.
    setenv("TAVRIN_PROTECTION_KEY_FILE", tempFile("configured.key", "00112233445566778899AABBCCDDEEFF").c_str(), 1);
    const PrivateString withConfigured = PrivateString::fromStdString("pw");
    EXPECT_EQ("pw", PrivateString::decrypt(withConfigured));
    // No fallback to the default key while another is configured.
    EXPECT_EQ("", PrivateString::decrypt(withDefault));

    // A missing or malformed key is an error that leaves the value empty, and says so.
    for (const std::string& bad : {std::string("/nonexistent/tavrin.key"), tempFile("short.key", "0011"),
                                   tempFile("notHex.key", "zz112233445566778899aabbccddeeff")}) {
        setenv("TAVRIN_PROTECTION_KEY_FILE", bad.c_str(), 1);
        // Made anew in each round, so a message logged for one bad key cannot satisfy the check
        // for the next.
        testpeer::LogCapture log;
        EXPECT_TRUE(PrivateString::fromStdString("pw").empty()) << bad;
        EXPECT_EQ("", PrivateString::decrypt(withConfigured));
        EXPECT_NE(std::string::npos, log.text().find("Cannot read the protection key")) << log.text();
    }
}

TEST_F(PrivateStringTest, LegacyValuesAreReadOnlyWithTheirKeyAndStoredAnew)
{
    const PrivateString old = legacyValue("legacy pw");
    const PrivateString tooShortForCurrentLayout = legacyValue("x"); // 17 bytes
    EXPECT_EQ("", PrivateString::decrypt(old));
    EXPECT_EQ(old, PrivateString::forStorage(old)); // nothing lost while unreadable

    setenv("TAVRIN_LEGACY_KEY_FILE", tempFile("legacy.key", kLegacyKeyHex + "\n" + kLegacyIvHex + "\n").c_str(), 1);
    EXPECT_EQ("legacy pw", PrivateString::decrypt(old));
    EXPECT_EQ("x", PrivateString::decrypt(tooShortForCurrentLayout));

    const PrivateString stored = PrivateString::forStorage(old);
    // The text has 9 bytes, so the value grows from 25 to 41.
    EXPECT_EQ(old.size() + 16, stored.size());
    // With the legacy key gone, only the current key can explain a successful decryption.
    unsetenv("TAVRIN_LEGACY_KEY_FILE");
    EXPECT_EQ("legacy pw", PrivateString::decrypt(stored)); // current layout now

    const PrivateString current = PrivateString::fromStdString("new");
    // Encrypting again would pick a fresh IV and differ, so equality shows that a current value is
    // passed through unchanged.
    EXPECT_EQ(current, PrivateString::forStorage(current));
}
