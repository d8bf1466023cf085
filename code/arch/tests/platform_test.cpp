/*
 * Exercises the platform helpers against the real system: text conversion, wiping, folders, names,
 * clocks, StopWatch and ReadWriteLock. Folder tests run in a fixture that replaces HOME and the
 * XDG variables with a temporary tree, since the functions under test read the environment when
 * called. Misuse of the stopwatch and the lock is checked through LogCapture, because both report
 * it and let the process carry on. Clock results vary, so those checks use bounds instead of exact
 * values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/filesystem.hpp>

#include "logcapture.h"
#include "platform.h"
#include "readwritelock.h"
#include "stopwatch.h"
#include "timer.h"

namespace fs = boost::filesystem;

namespace {

TEST(PlatformText, Utf8AndWideConversions)
{
    // wchar_t is 32 bits here: one element per code point.
    static_assert(sizeof(wchar_t) == 4, "wide strings hold code points");
    const struct {
        const char* name;
        std::string utf8;
        std::wstring wide;
    } valid[] = {
        {"empty", "", L""},
        {"ascii", "abc", L"abc"},
        {"two bytes", "h\xC3\xA9", L"h\u00E9"},
        {"three bytes", "\xE2\x82\xAC", L"\u20AC"},
        {"four bytes", "\xF0\x9F\x98\x80", std::wstring(1, static_cast<wchar_t>(0x1F600))},
        {"embedded NUL", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    for (const auto& c : valid) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of the expected result, so a conversion that never writes the
        // flag is noticed. The invalid cases below start with true for the same reason.
        bool ok = false;
        EXPECT_EQ(zv::toUtf8(c.wide, &ok), c.utf8);
        EXPECT_TRUE(ok);
        EXPECT_EQ(zv::toUtf16(c.utf8), c.wide);
    }

    // The first two hold surrogates, which are not characters by themselves; the last is one past
    // the highest code point, 0x10FFFF. The result must be empty as a whole, even where a valid
    // "a" comes first.
    const std::wstring invalidWide[] = {
        std::wstring(1, static_cast<wchar_t>(0xD800)),
        std::wstring(L"a") + static_cast<wchar_t>(0xDC00),
        std::wstring(1, static_cast<wchar_t>(0x110000)),
    };
    for (const std::wstring& text : invalidWide) {
        bool ok = true;
        EXPECT_EQ(zv::toUtf8(text, &ok), "");
        EXPECT_FALSE(ok);
        EXPECT_EQ(zv::toUtf8(text), "");  // ok may be null
    }

    // In order: a byte UTF-8 never uses, an overlong form of "/", a sequence cut short, an encoded
    // surrogate, the code point 0x110000, and a continuation byte with nothing before it.
    const char* const invalidUtf8[] = {"\xFF", "a\xC0\xAF", "\xE2\x82", "\xED\xA0\x80",
                                       "\xF4\x90\x80\x80", "\x80"};
    for (const char* text : invalidUtf8)
        EXPECT_EQ(zv::toUtf16(text), L"") << text;
}

TEST(PlatformText, SecureWipeEmptiesAndReleases)
{
    std::string shortSecret = "pw";
    zv::secureWipe(shortSecret);
    EXPECT_TRUE(shortSecret.empty());

    std::string longSecret(1000, 'k');
    zv::secureWipe(longSecret);
    EXPECT_TRUE(longSecret.empty());
    // Clearing alone would normally keep the capacity, so a smaller one shows that the block of
    // 1000 characters was given up.
    EXPECT_LT(longSecret.capacity(), 1000u);

    std::string empty;
    zv::secureWipe(empty);
    EXPECT_TRUE(empty.empty());
}

// A fresh HOME and XDG set-up per test, restored afterwards.
class PlatformFolders : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
            const char* value = std::getenv(name);
            // The third element keeps an unset variable apart from one set to the empty string,
            // which TearDown needs to choose between setenv and unsetenv. The value is copied
            // because later changes to the environment may invalidate the pointer from getenv.
            mSaved.emplace_back(name, value ? value : "", value != nullptr);
        }
        mRoot = fs::temp_directory_path() / fs::unique_path("platform-%%%%-%%%%");
        fs::create_directories(mRoot / "home");
        mHome = (mRoot / "home").string();
        setenv("HOME", mHome.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
    }
    void TearDown() override
    {
        for (const auto& [name, value, present] : mSaved) {
            if (present)
                setenv(name.c_str(), value.c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        fs::remove_all(mRoot);
    }

    fs::path mRoot;
    std::string mHome;
    std::vector<std::tuple<std::string, std::string, bool>> mSaved;
};

TEST_F(PlatformFolders, ProfileAndSubdirectories)
{
    EXPECT_EQ(zv::userProfileDir(), mHome);
    // An empty name stands for the profile folder itself.
    EXPECT_EQ(zv::profileSubdirectory(""), mHome);

    const std::string nested = zv::profileSubdirectory(".Tavrin/reports");
    EXPECT_EQ(nested, mHome + "/.Tavrin/reports");
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_EQ(zv::profileSubdirectory(".Tavrin/reports"), nested);  // already there

    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // next call.
    std::ofstream(mHome + "/plain").put('x');
    EXPECT_EQ(zv::profileSubdirectory("plain"), mHome + "/plain");  // exists as a file
    // A regular file stands where a parent folder would be needed, and the failure comes back as
    // an empty string.
    EXPECT_EQ(zv::profileSubdirectory("plain/below"), "");          // cannot be created

    // Without HOME the passwd entry answers.
    unsetenv("HOME");
    EXPECT_FALSE(zv::userProfileDir().empty());
    EXPECT_NE(zv::userProfileDir(), mHome);
}

TEST_F(PlatformFolders, DownloadsAndLocalData)
{
    EXPECT_EQ(zv::downloadsDir(), mHome + "/Downloads");
    // Asking for the folder must not create it; the default is a path and nothing more.
    EXPECT_FALSE(fs::exists(mHome + "/Downloads"));
    EXPECT_EQ(zv::localAppDataDir(), mHome + "/.local/share");

    fs::create_directories(mHome + "/.config");
    // With XDG_CONFIG_HOME unset the settings are looked up under .config in HOME, and $HOME
    // inside the value has to be expanded.
    std::ofstream(mHome + "/.config/user-dirs.dirs")
        << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
           "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    EXPECT_EQ(zv::downloadsDir(), mHome + "/Fetched");

    const std::string config = (mRoot / "config").string();
    fs::create_directories(config);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    std::ofstream(config + "/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/srv/in\"\n";
    // The file under .config still exists, so this also shows that XDG_CONFIG_HOME takes
    // precedence. An absolute path is returned as written.
    EXPECT_EQ(zv::downloadsDir(), "/srv/in");

    setenv("XDG_DATA_HOME", "/data/share", 1);
    EXPECT_EQ(zv::localAppDataDir(), "/data/share");
    setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored, as XDG says
    EXPECT_EQ(zv::localAppDataDir(), mHome + "/.local/share");
}

TEST(PlatformNames, UserHostAndRandomLetters)
{
    EXPECT_FALSE(zv::currentUserName().empty());
    EXPECT_FALSE(zv::hostName().empty());

    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string letters = zv::randomLetters();
        ASSERT_EQ(letters.size(), 32u);
        for (char c : letters)
            ASSERT_TRUE(c >= 'a' && c <= 'z') << letters;
        seen.insert(letters);
    }
    // With 32 letters a chance repeat among 20 strings is practically impossible; a smaller set
    // would point to a generator that restarts from the same state.
    EXPECT_EQ(seen.size(), 20u);
}

TEST(PlatformPaths, ExecutablePath)
{
    const std::wstring raw = zv::rawExecutablePath();
    const std::wstring canonical = zv::executablePath();
    ASSERT_FALSE(canonical.empty());
    EXPECT_EQ(canonical.front(), L'/');
    // Depends on the name of the test binary, so renaming the build target means changing this
    // string.
    EXPECT_NE(canonical.find(L"arch_platform_test"), std::wstring::npos);
    // Compares the files and not the spelling, as the raw path may differ from the canonical one.
    EXPECT_TRUE(fs::equivalent(fs::path(raw), fs::path(canonical)));

    // Has to come before the wide path is converted, because Boost otherwise uses the locale's
    // encoding for that step.
    zv::useUtf8Paths();
    const std::wstring wide = zv::toUtf16("d\xC3\xA9j\xC3\xA0");
    EXPECT_EQ(fs::path(wide).string(), "d\xC3\xA9j\xC3\xA0");
}

TEST(Timer, ClocksAgreeAndNeverGoBack)
{
    zv::initTimer();
    EXPECT_EQ(zv::performanceFrequency, 1000000000);
    int64_t previous = zv::nowMicrosecondsExact();
    for (int i = 0; i < 1000; ++i) {
        const int64_t now = zv::nowMicrosecondsExact();
        // Equality is allowed, since two reads can fall within the same microsecond.
        ASSERT_GE(now, previous);
        previous = now;
    }
    const double inexact = zv::nowMicroseconds();
    const int64_t exact = zv::nowMicrosecondsExact();
    // Read one after the other; far apart only if the arithmetic is wrong.
    EXPECT_NEAR(static_cast<double>(exact), inexact, 60e6);
}

TEST(StopWatch, AccumulatesAndWarnsAboutMisuse)
{
    LogCapture log;
    zv::StopWatch watch;
    EXPECT_FALSE(watch.running());
    EXPECT_EQ(watch.total(), 0.0);

    watch.start();
    watch.stop();
    const double first = watch.total();
    EXPECT_GE(first, 0.0);
    watch.start();
    // The second start only adds a warning; the watch keeps running and can be stopped as usual.
    watch.start();
    EXPECT_EQ(log.text(), "Attempted to start StopWatch that is already started.\n");
    watch.stop();
    EXPECT_GE(watch.total(), first);
    EXPECT_FALSE(watch.running());

    // Stopping a never-started watch counts from the zero start value.
    log.clear();
    zv::StopWatch fresh;
    fresh.stop();
    EXPECT_EQ(log.text(), "Attempted to stop StopWatch that is already stopped.\n");
    EXPECT_EQ(log.levels(), std::vector<int>{zv::Warning});
    // With a start value of zero the total is simply the clock reading at stop, so it lies close
    // to the current time; a minute is allowed for delay.
    EXPECT_GE(fresh.total(), zv::nowMicroseconds() - 60e6);
}

TEST(ReadWriteLock, ExcludesAndRecordsItsState)
{
    zv::ReadWriteLock lock;
    EXPECT_EQ(lock.state(), zv::ReadWriteLock::State::Unlocked);
    {
        zv::ReadWriteLock::ScopedLock held(lock);
        EXPECT_EQ(lock.state(), zv::ReadWriteLock::State::Exclusive);
    }
    EXPECT_EQ(lock.state(), zv::ReadWriteLock::State::Unlocked);

    // Deliberately a plain long and not an atomic: 4 threads with 10000 increments reach 40000
    // reliably only if the lock lets one of them in at a time.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                zv::ReadWriteLock::ScopedLock held(lock);
                ++counter;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 40000);
}

TEST(ReadWriteLock, DestroyedWhileHeldIsReportedAndTheProcessContinues)
{
    LogCapture log;
    {
        zv::ReadWriteLock lock;
        // Left locked on purpose, so that the destructor at the closing brace finds the lock held
        // and reports it.
        lock.lockExclusive();
    }
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("ASSERTION FAILED (readwritelock.cpp, line ", 0), 0u);
    // Checked apart from the beginning of the message so that the number between the two parts may
    // change.
    EXPECT_NE(log.lines()[0].find("): State::Unlocked == mState. \n"), std::string::npos);
}

}  // namespace
