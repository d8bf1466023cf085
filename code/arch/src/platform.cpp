/*
 * Converts text between UTF-8 and wide strings, looks up the user's folders, names and the running
 * executable, and makes random letters. Both text directions test values with the same code point
 * check, so neither accepts what the other refuses. The home folder is the base for the other
 * folder lookups unless an XDG variable gives an absolute path. Lookups that fail return an empty
 * string, so callers test for that. Path conversion depends on a process-wide setting, which has
 * to be made before wide paths are used.
 */
#include "platform.h"

#include <cerrno>
#include <climits>
#include <codecvt>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <locale>
#include <mutex>
#include <pwd.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <boost/filesystem.hpp>

namespace zv {

// ---- Text -------------------------------------------------------------------------

namespace {

bool isCodePoint(uint32_t c)
{
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Does not check its input: the caller must have passed the value through isCodePoint. The lead
// byte tells the length and each later byte carries six bits, so U+20AC becomes E2 82 AC.
void appendUtf8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one UTF-8 sequence at `p`; rejects overlong forms, surrogates, values past
// U+10FFFF and cut sequences. Returns the bytes used, 0 on invalid input.
size_t decodeUtf8(const unsigned char* p, size_t left, uint32_t& c)
{
    const unsigned char b = p[0];
    size_t length;
    // The smallest value that needs this length; a smaller result means an overlong form.
    uint32_t minimum;
    if (b < 0x80) {
        c = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        length = 2;
        minimum = 0x80;
        c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3;
        minimum = 0x800;
        c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4;
        minimum = 0x10000;
        c = b & 0x07;
    } else {
        // A continuation byte (80 to BF) cannot start a sequence, nor can F8 and above.
        return 0;
    }
    // Must come before the loop, which would otherwise read past the end of a cut sequence.
    if (left < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        // For E2 82 AC the value grows from 0x2 to 0x82 and then to 0x20AC.
        c = (c << 6) | (p[i] & 0x3F);
    }
    // C0 80 decodes to 0, below the minimum 0x80, and is refused; F4 90 80 80 gives 0x110000,
    // which is above the last code point.
    if (c < minimum || !isCodePoint(c))
        return 0;
    return length;
}

}  // namespace

std::string utf16ToUtf8(const wchar_t* text, size_t count, bool* ok)
{
    // Cleared first, so that the early return inside the loop reports failure without setting it
    // again.
    if (ok)
        *ok = false;
    std::string out;
    if (!text || count == 0) {
        if (ok)
            *ok = true;
        return out;
    }
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // A negative wchar_t turns into a huge unsigned value here, which the range check then
        // refuses.
        const uint32_t c = static_cast<uint32_t>(text[i]);
        if (!isCodePoint(c))
            return std::string();
        appendUtf8(out, c);
    }
    if (ok)
        *ok = true;
    return out;
}

std::string toUtf8(const std::wstring& text, bool* ok)
{
    return utf16ToUtf8(text.data(), text.size(), ok);
}

std::wstring utf8ToUtf16(const char* text, size_t count)
{
    std::wstring out;
    if (!text)
        return out;
    // An upper bound: each element comes from at least one byte.
    out.reserve(count);
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < count) {
        uint32_t c = 0;
        const size_t used = decodeUtf8(p + i, count - i, c);
        // One bad sequence discards everything decoded so far; callers never get a partial string.
        if (used == 0)
            return std::wstring();
        out += static_cast<wchar_t>(c);
        i += used;
    }
    return out;
}

std::wstring toUtf16(const std::string& text)
{
    return utf8ToUtf16(text.data(), text.size());
}

void secureWipe(std::string& secret)
{
    // Writes through a volatile pointer are not removed as dead stores.
    volatile char* p = secret.empty() ? nullptr : &secret[0];
    for (size_t i = 0; i < secret.size(); ++i)
        p[i] = '\0';
    // Swapping with a temporary releases the storage, whereas clear() would keep the capacity.
    std::string().swap(secret);
}

// ---- Folders and names ------------------------------------------------------------

namespace {

// The passwd entry of the process's effective user.
bool passwdEntry(std::string* home, std::string* name)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // getpwuid_r returns its error instead of setting errno. ERANGE means the buffer is too small,
    // so it doubles until it reaches 1 MiB: from 16384 that takes six doublings.
    while (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // Also null when the call succeeds but the user has no entry.
    if (!result)
        return false;
    // The entry's strings point into the local buffer, so they are copied out before it goes away.
    if (home)
        *home = result->pw_dir ? result->pw_dir : "";
    if (name)
        *name = result->pw_name ? result->pw_name : "";
    return true;
}

std::string absoluteEnv(const char* variable)
{
    const char* value = std::getenv(variable);
    // A relative value counts as unset, since its meaning would change with the working directory.
    if (value && value[0] == '/')
        return value;
    return std::string();
}

// The value of XDG_DOWNLOAD_DIR in user-dirs.dirs, with $HOME expanded.
std::string xdgDownloadDir(const std::string& profile)
{
    std::string config = absoluteEnv("XDG_CONFIG_HOME");
    if (config.empty())
        config = profile + "/.config";
    std::ifstream file(config + "/user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_DOWNLOAD_DIR=";
    while (std::getline(file, line)) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0)
            continue;
        std::string value = line.substr(start + key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // With the profile /home/u, the value $HOME/Files becomes /home/u/Files.
        if (value.compare(0, 5, "$HOME") == 0)
            value = profile + value.substr(5);
        // A value equal to the home folder itself means the folder is switched off.
        if (value.empty() || value[0] != '/' || value == profile || value == profile + "/")
            return std::string();
        return value;
    }
    // A missing file ends up here too, because the first getline fails.
    return std::string();
}

}  // namespace

std::string userProfileDir()
{
    // HOME first, as every Linux program does; the passwd entry when it is not set.
    std::string home = absoluteEnv("HOME");
    if (home.empty())
        passwdEntry(&home, nullptr);
    return home;
}

std::string profileSubdirectory(const std::string& name)
{
    const std::string profile = userProfileDir();
    if (profile.empty())
        return std::string();
    if (name.empty())
        return profile;
    const boost::filesystem::path path = boost::filesystem::path(profile) / name;
    boost::system::error_code error;
    boost::filesystem::create_directories(path, error);
    // An error is forgiven when the path exists after all, for example because another process
    // created it meanwhile.
    if (error && !boost::filesystem::exists(path, error))
        return std::string();
    return path.string();
}

std::string downloadsDir()
{
    // Unlike profileSubdirectory, this only names the folder and does not create it.
    const std::string profile = userProfileDir();
    if (profile.empty())
        return std::string();
    const std::string xdg = xdgDownloadDir(profile);
    return xdg.empty() ? profile + "/Downloads" : xdg;
}

std::string localAppDataDir()
{
    const std::string data = absoluteEnv("XDG_DATA_HOME");
    if (!data.empty())
        return data;
    const std::string profile = userProfileDir();
    if (profile.empty())
        return std::string();
    return profile + "/.local/share";
}

std::string currentUserName()
{
    std::string name;
    passwdEntry(nullptr, &name);
    return name.substr(0, 256);
}

std::string hostName()
{
    // gethostname may leave a cut name unterminated; the zeroed array and the byte held back
    // guarantee the terminator.
    char name[1024] = {};
    if (gethostname(name, sizeof(name) - 1) != 0)
        return std::string();
    return name;
}

// ---- Randomness -------------------------------------------------------------------

std::string randomLetters()
{
    static std::once_flag once;
    static std::mt19937* generator = nullptr;
    std::call_once(once, [] {
        std::random_device device;
        static std::mt19937 instance(device());
        generator = &instance;
    });
    // Values from the top, incomplete run of 26 would favour the first letters.
    constexpr uint32_t kLimit = 4294967274u;
    std::string letters(32, 'a');
    for (char& letter : letters) {
        uint32_t value;
        // Redraws the top 22 values of the 32-bit range. Below the limit each of the 26 remainders
        // occurs exactly 165191049 times.
        do {
            value = static_cast<uint32_t>((*generator)());
        } while (value >= kLimit);
        letter = static_cast<char>('a' + value % 26);
    }
    return letters;
}

// ---- Paths ------------------------------------------------------------------------

void useUtf8Paths()
{
    // Narrow paths are bytes on Linux; wide paths convert through this facet.
    boost::filesystem::path::imbue(
        std::locale(std::locale::classic(), new std::codecvt_utf8<wchar_t>));
}

std::wstring rawExecutablePath()
{
    char buffer[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    // readlink cuts silently, so a completely filled buffer is treated as a failure. It adds no
    // terminator either, hence the explicit length below.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer) - 1)
        return std::wstring();
    const std::string narrow(buffer, static_cast<size_t>(length));
    const std::wstring path = toUtf16(narrow);
    // The number is the count of wide characters, 0 when the path is not valid UTF-8.
    std::printf("'%s' (%d)\n", narrow.c_str(), static_cast<int>(path.size()));
    return path;
}

std::wstring executablePath()
{
    // The error code covers only canonical itself; converting between wide and narrow paths can
    // still throw.
    try {
        const std::wstring raw = rawExecutablePath();
        if (raw.empty())
            return std::wstring();
        boost::system::error_code error;
        const boost::filesystem::path canonical =
            boost::filesystem::canonical(boost::filesystem::path(raw), error);
        // canonical needs an existing file, so an executable deleted while it runs gives an empty
        // result.
        if (error)
            return std::wstring();
        return canonical.wstring();
    } catch (const std::exception&) {
        return std::wstring();
    }
}

}  // namespace zv
