#pragma once
// Small operating-system services: text conversion, secret wiping, the user's
// folders and names, random letters, UTF-8 paths and the executable's path.
//
// Wide strings: wchar_t is 32 bits on Linux, so a std::wstring holds one Unicode
// code point per element (UTF-32), the convention of the C library and of
// boost::filesystem here. The "utf16" names are kept for the callers; surrogate
// values are not code points and count as invalid input.

#include <cstddef>
#include <string>

namespace zv {

// Text. Invalid input gives "" (and `ok` false where there is one); `ok` may be null.
std::string utf16ToUtf8(const wchar_t* text, size_t count, bool* ok = nullptr);
std::string toUtf8(const std::wstring& text, bool* ok = nullptr);
std::wstring utf8ToUtf16(const char* text, size_t count);
std::wstring toUtf16(const std::string& text);

// Zeroes every character of a secret in a way the compiler may not remove, then
// frees the storage and leaves the string empty.
void secureWipe(std::string& secret);

// Wipes a decrypted secret however the scope is left.
class WipeOnExit final {
public:
    explicit WipeOnExit(std::string& secret) : mSecret(secret) {}
    ~WipeOnExit() { secureWipe(mSecret); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& mSecret;
};

// Folders and names; "" when the system cannot tell.
std::string userProfileDir();
std::string profileSubdirectory(const std::string& name);
std::string downloadsDir();
std::string localAppDataDir();
std::string currentUserName();
std::string hostName();

// 32 random letters "a" to "z" from one process-wide generator. Not for two threads
// at once.
std::string randomLetters();

// From now on, conversions between narrow strings and file-system paths use UTF-8.
void useUtf8Paths();

// The running executable as the system reports it, and its canonical form.
std::wstring rawExecutablePath();
std::wstring executablePath();

}  // namespace zv
