/*
 * Checks the text that the logger produces and when it stops the process, then the helpers that
 * format times, system errors and a summary of the machine. LogCapture collects each line with its
 * level, whether it comes from logMessage directly or from the macros. The settings in
 * zv::debugConfig() are shared by the whole process, and several tests change them before they
 * log. The cases that end in an abort run as death tests, so their changes stay in the child
 * process.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include "debug.h"
#include "logcapture.h"

namespace {

struct LineCase {
    // Shown by SCOPED_TRACE when the case fails.
    const char* name;
    // An int rather than a LogLevel, so that the table can also hold 3, 0 and 128, which are no
    // single known level.
    int level;
    const char* file;
    int line;
    const char* assertExpr;
    const char* fmt;
    const char* expected;
};

TEST(Logger, FormatsEachKindOfLine)
{
    const LineCase cases[] = {
        {"message gets a line feed", zv::Error, "a/b/c", 1, nullptr, "x", "x\n"},
        {"own line feed is kept single", zv::Error, "a/b/c", 1, nullptr, "x\n", "x\n"},
        {"null format is a bare line feed", zv::Info, "a/b/c", 1, nullptr, nullptr, "\n"},
        {"assertion without message", zv::Assertion, "a/b/c", 7, "p != 0", nullptr,
         "ASSERTION FAILED (c, line 7): p != 0. \n"},
        {"assertion text wins at any level", zv::Warning, "/src/x.cpp", 3, "ok", "why",
         "ASSERTION FAILED (x.cpp, line 3): ok. why\n"},
        {"assertion level without condition shows the whole path without slash",
         zv::Assertion, "dir\\unit", 12, nullptr, "m", "(dir\\unit, line 12): m\n"},
        {"combined level bits", 3, "f", 1, nullptr, "x", ""},
        {"level zero", 0, "f", 1, nullptr, "x", ""},
        {"unknown level", 128, "f", 1, nullptr, "x", ""},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const auto level = static_cast<zv::LogLevel>(c.level);
        const bool result =
            c.fmt ? zv::logMessage(level, c.file, c.line, c.assertExpr, "%s", c.fmt)
                  : zv::logMessage(level, c.file, c.line, c.assertExpr);
        EXPECT_FALSE(result);
        // Guards the index below; the cases with an unknown level must also deliver exactly one
        // entry.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0], c.expected);
        EXPECT_EQ(log.levels()[0], c.level);
    }
}

TEST(Logger, CutsOverlongMessagesAndLines)
{
    LogCapture log;
    const std::string longText(9000, 'a');
    zv::logMessage(zv::Error, "f", 1, nullptr, "%s", longText.c_str());
    ASSERT_EQ(log.lines().size(), 1u);
    // The message is cut to 8191 characters first and gets its line feed afterwards, so the ending
    // survives the cut.
    EXPECT_EQ(log.lines()[0], std::string(8191, 'a') + "\n");

    log.clear();
    const std::string longExpr(4000, 'e');
    // The message of 8000 characters fits its own limit, but with the 4000 of the expression the
    // line passes 12000, so it is the limit of the whole line that cuts here.
    zv::logMessage(zv::Assertion, "f", 1, longExpr.c_str(), "%s", std::string(8000, 'm').c_str());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].size(), 10239u);
}

TEST(Logger, WritesTheSameLineToTheOutputStream)
{
    LogCapture log;
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    zv::debugConfig().output = out;
    ZV_LOG_WARNING("disk %d%%", 93);
    // A stream open for both reading and writing needs a repositioning call between the two;
    // rewind also flushes what was written.
    std::rewind(out);
    char buffer[64] = {};
    ASSERT_NE(std::fgets(buffer, sizeof(buffer), out), nullptr);
    std::fclose(out);
    // The logger would otherwise keep a pointer to a closed stream, so nothing may be logged
    // between the close and this reset.
    zv::debugConfig().output = nullptr;
    EXPECT_STREQ(buffer, "disk 93%\n");
    EXPECT_EQ(log.text(), "disk 93%\n");
}

TEST(Logger, MaskSilencesStatementsButNeverAssertions)
{
    LogCapture log;
    zv::debugConfig().levelMask = 0;
    int evaluated = 0;
    ZV_LOG_ERROR("%d", ++evaluated);
    ZV_LOG_INFO("%d", ++evaluated);
    // A masked statement does not even evaluate its arguments, so code with side effects must not
    // be placed in one.
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(log.lines().empty());

    const int p = 0;
    ZV_ASSERT(p != 0);
    ASSERT_EQ(log.lines().size(), 1u);
    // Compared up to the line number and again after it, so that edits to this file do not break
    // the test.
    EXPECT_EQ(log.lines()[0].rfind("ASSERTION FAILED (debug_test.cpp, line ", 0), 0u);
    EXPECT_NE(log.lines()[0].find("): p != 0. \n"), std::string::npos);

    zv::debugConfig().levelMask = zv::Warning;
    ZV_LOG_ERROR("hidden");
    ZV_LOG_WARNING("shown");
    EXPECT_EQ(log.lines().back(), "shown\n");
    // The assertion and "shown"; the masked error added nothing.
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST(Logger, AssertionContinuesUnlessAbortOnAssert)
{
    LogCapture log;
    ZV_ASSERT_MSG(1 == 2, "numbers %s", "differ");
    // Getting here at all shows that the failed assertion let the process go on.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("): 1 == 2. numbers differ\n"), std::string::npos);
}

TEST(LoggerDeathTest, FatalAbortsWithTheAbortText)
{
    // In this style each death test starts the test program anew instead of just forking it, which
    // is sound even when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto fatal = [] {
        // EXPECT_DEATH matches what the child writes to stderr, so the log has to go there.
        zv::debugConfig().output = stderr;
        ZV_FATAL_ERROR("m");
    };
    EXPECT_DEATH(fatal(), "\\(debug_test.cpp, line [0-9]+\\): m\nDebug: Aborting due to error");

    auto assertion = [] {
        zv::debugConfig().output = stderr;
        zv::debugConfig().abortOnAssert = true;
        const int x = 1;
        ZV_ASSERT(x == 2);
    };
    EXPECT_DEATH(assertion(), "ASSERTION FAILED .*x == 2\\. \nDebug: Aborting due to error");

    // The line that stopped the process is kept for the crash report.
    auto lastError = [] {
        zv::debugConfig().output = nullptr;
        // abort raises SIGABRT, and this handler prints the kept line at that moment. The process
        // still dies once the handler returns.
        std::signal(SIGABRT, [](int) { std::fprintf(stderr, "last=[%s]", zv::lastError.c_str()); });
        ZV_FATAL_MSG(false, "broken %d", 5);
    };
    EXPECT_DEATH(lastError(),
                 "last=\\[ASSERTION FAILED \\(debug_test.cpp, line [0-9]+\\): false\\. broken 5\n\\]");
}

TEST(Logger, TimeStringPatterns)
{
    tm time{};
    // tm counts years from 1900 and months from 0, so a month of 2 prints as 03.
    time.tm_year = 2024 - 1900;
    time.tm_mon = 2;
    time.tm_mday = 5;
    time.tm_hour = 14;
    time.tm_min = 7;
    time.tm_sec = 9;
    EXPECT_EQ(zv::timeString(zv::TimeFormat::FileName, &time), "2024-03-05_14-07-09");
    EXPECT_EQ(zv::timeString(zv::TimeFormat::Display, &time), "03-05-24 14:07:09");
    EXPECT_EQ(zv::timeString(static_cast<zv::TimeFormat>(1), &time), "03-05-24 14:07:09");
    // Without a time the current one is used, so only the length is fixed: 10 for the date, 1 for
    // the underscore and 8 for the time.
    EXPECT_EQ(zv::timeString(zv::TimeFormat::FileName).size(), 19u);
}

TEST(Logger, ErrorTexts)
{
    EXPECT_EQ(zv::systemErrorText(ENOENT), "(Error code 0x2) No such file or directory");
    EXPECT_EQ(zv::netSystemErrorText(ENOENT), zv::systemErrorText(ENOENT));
    EXPECT_EQ(zv::systemErrorText(0x7fff), "(Error code 0x7fff) Unknown error");
    // Without an argument the function reads errno, so it has to be set right before the call.
    errno = EACCES;
    EXPECT_EQ(zv::systemErrorText(), "(Error code 0xd) Permission denied");
    errno = ENOENT;
    EXPECT_EQ(zv::errnoText(), "(Error code 0x2) No such file or directory");
}

TEST(Logger, SystemOverview)
{
    EXPECT_TRUE(zv::systemOverview(nullptr));
    // The old content must be replaced, not added to: the text has to begin with the OS line.
    std::string text = "old";
    EXPECT_TRUE(zv::systemOverview(text));
    EXPECT_EQ(text.rfind("OS: Linux\nLogical Processors: ", 0), 0u);
    EXPECT_NE(text.find("\nPage Size: "), std::string::npos);
    EXPECT_NE(text.find("\nTotal Memory (kB): "), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
