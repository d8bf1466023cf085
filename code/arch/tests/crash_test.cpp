/*
 * Starts a child program that crashes in a chosen way, reads the report it leaves and checks it
 * piece by piece, then tests in this process the parts that make up such a report. runCrash drives
 * the first half: it makes a profile folder, runs the child there to its end and gathers the exit
 * code, file names and report text in a CrashResult, which lineAfter and traceLines take apart. A
 * counter that lives as long as the process numbers the profile folders, and the first test
 * expects those numbers to start at 0. The tests of the command line and of the ring work on
 * global state of the handler, so they set or clear it before they read it.
 */
#include "childhelper.h"
#include "crashhandler.h"
#include "process.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using zv::Process;

namespace {

// runCrash and the expected command line both build on this value, so it has to stay the same for
// the whole run.
std::string testTempDir()
{
    const char* tmp = std::getenv("TAVRIN_TEST_TMP");
    return tmp ? tmp : "/tmp";
}

// Gives the names in the order readdir yields them, unsorted. A folder that cannot be opened gives
// an empty list, so a missing report folder shows up as a wrong file count in the caller.
std::vector<std::string> filesIn(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            // This drops "." and "..", and with them any hidden file, which is therefore not
            // counted.
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        }
        ::closedir(dir);
    }
    return names;
}

// Keeps just the nine permission bits: a regular file with st_mode 0100600 gives 0600. A failed
// stat gives 0, which equals neither mode the test expects.
unsigned modeOf(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// Lets the child's own handler see the signals that the sanitizers would take.
void letChildHandleSignals()
{
    // setenv changes this process for good, and each further pass would append the same options
    // again.
    static bool done = false;
    if (done)
        return;
    const char* current = std::getenv("ASAN_OPTIONS");
    // The new options go behind those already set, because a later sanitizer option overrides an
    // earlier one of the same name.
    std::string options = current ? current : "";
    options += ":handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0"
               ":allow_user_segv_handler=1";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    done = true;
}

// What one child run leaves behind. The report is read only when the folder holds exactly one
// file, so an empty report can also mean no file or several.
struct CrashResult {
    int exitCode = 0;
    std::string folder;
    std::vector<std::string> files;
    std::string report;
};

CrashResult runCrash(const std::string& kind, int lines)
{
    // This must come before the launch, since the sanitizer runtime reads its options when the
    // child starts.
    letChildHandleSignals();
    static int counter = 0;
    // The counter keeps runs of one process apart, so that a run does not count the report of an
    // earlier one: the first "abort" run after four others uses "crash-abort-4".
    const std::string profile = testTempDir() + "/crash-" + kind + "-" + std::to_string(counter++);
    ::mkdir(profile.c_str(), 0755);

    Process child;
    // EXPECT is used because an ASSERT macro returns without a value and so does not compile in a
    // function that returns a result. The child ignores the arguments after the line count when it
    // crashes, but records them in its command line, where the link tests the masking and "a b"
    // the quoting.
    EXPECT_TRUE(child.launchProcess({childHelperPath(), "crash", kind, profile,
                                     std::to_string(lines), "--url",
                                     "tavrin://h/download?token=Secret.abcd.Zyxwvut", "a b"},
                                    {}));
    child.wait(120000);
    // Catches a wait that came back before the child had ended; the exit code and the files would
    // mean nothing then.
    EXPECT_FALSE(child.isRunning());

    CrashResult result;
    result.exitCode = child.exitCode();
    // The child sets HOME to the profile and its application name to Tavrin, which together give
    // this folder.
    result.folder = profile + "/.Tavrin";
    result.files = filesIn(result.folder);
    if (result.files.size() == 1) {
        std::ifstream in(result.folder + "/" + result.files[0]);
        std::stringstream text;
        text << in.rdbuf();
        result.report = text.str();
    }
    return result;
}

// Returns the rest of the line that begins with the prefix. The line feed put in front of the
// search keeps the prefix from matching inside a line, and also means that the very first line of
// a report cannot be found. A missing prefix gives a marked text, so that a failed comparison
// prints what was absent.
std::string lineAfter(const std::string& report, const std::string& prefix)
{
    const std::size_t at = report.find("\n" + prefix);
    if (at == std::string::npos)
        return "<missing " + prefix + ">";
    // The 1 skips the line feed that was searched for. On a last line without a line feed the
    // count becomes huge, and substr cuts it at the end of the text.
    const std::size_t start = at + 1 + prefix.size();
    return report.substr(start, report.find('\n', start) - start);
}

std::vector<std::string> traceLines(const std::string& report)
{
    std::vector<std::string> lines;
    const std::size_t start = report.find("\nStack trace:\n");
    if (start == std::string::npos)
        return lines;
    // 14 is the length of the title with both its line feeds. Reading stops at the first line that
    // is not 0x and 16 lower-case hex digits, so what follows the stack is left out.
    std::istringstream in(report.substr(start + 14));
    std::string line;
    while (std::getline(in, line) && std::regex_match(line, std::regex("0x[0-9a-f]{16}")))
        lines.push_back(line);
    return lines;
}

}  // namespace

TEST(CrashReportTest, CrashingChildLeavesAFullReportAndDiesByItsSignal)
{
    const struct {
        const char* kind;
        int signal;
        const char* description;  // regular expression for "Signal caught: "
        const char* lastError;
    } cases[] = {
        {"null-write", SIGSEGV, "Code: c0000005 at \\[[0-9A-F]{16}\\]: Access Violation: writing 0", ""},
        {"abort", SIGABRT, "Code: 0 at \\[[0-9A-F]{16}\\]: Abort", ""},
        {"fatal", SIGABRT, "Code: 0 at \\[[0-9A-F]{16}\\]: Abort", "(child_helper.cpp, line "},
        {"overflow", SIGSEGV, "Code: c00000fd at \\[[0-9A-F]{16}\\]: Stack Overflow", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const CrashResult result = runCrash(c.kind, 3);
        // Death by a signal is reported as 128 plus its number: SIGSEGV, 11, gives 139 and
        // SIGABRT, 6, gives 134. The 5 that the child returns when no crash happened cannot pass
        // for either.
        EXPECT_EQ(result.exitCode, 128 + c.signal);
        // The checks below index files[0], so the test has to stop here when there is no file.
        ASSERT_EQ(result.files.size(), 1u);
        EXPECT_TRUE(std::regex_match(result.files[0],
                                     std::regex("Tavrin_\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d\\.txt")))
            << result.files[0];
        EXPECT_EQ(modeOf(result.folder), 0700u);
        EXPECT_EQ(modeOf(result.folder + "/" + result.files[0]), 0600u);

        const std::string& report = result.report;
        EXPECT_EQ(report.rfind("Zelvane Exception Log\n\nApplication: Tavrin\ntest build\nCommand Line: ", 0), 0u)
            << report;
        // Each argument is followed by one space, the last one too. The index of the case doubles
        // as runCrash's counter, as in "crash-fatal-2" for the third case, so this test must be
        // the first in the process to call runCrash.
        EXPECT_EQ(lineAfter(report, "Command Line: "),
                  childHelperPath() + " crash " + c.kind + " " + testTempDir() + "/crash-" + c.kind +
                      "-" + std::to_string(&c - cases) + " 3 --url tavrin://h/download?token=*** \"a b\" ");
        // The masked value may not turn up anywhere in the report, not just in the command line.
        EXPECT_EQ(report.find("Secret"), std::string::npos);
        EXPECT_TRUE(std::regex_match(lineAfter(report, "Date & time: "),
                                     std::regex("\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")));
        EXPECT_NE(report.find("\nUser: "), std::string::npos);
        EXPECT_NE(report.find("\nHost: "), std::string::npos);

        const std::string caught = lineAfter(report, "Signal caught: ");
        EXPECT_TRUE(std::regex_match(caught, std::regex(c.description))) << caught;
        EXPECT_EQ(lineAfter(report, "Last error: ").rfind(c.lastError, 0), 0u);
        if (c.lastError[0]) {
            EXPECT_NE(report.find("fatal marker 42\n"), std::string::npos);
        }

        // The first line is the fault address, the same one "at [...]" names; the
        // return addresses of the stack follow.
        const std::vector<std::string> trace = traceLines(report);
        // The fault address and at least two return addresses; stopping here also protects
        // trace[0] below.
        ASSERT_GE(trace.size(), 3u) << report;
        std::string faultAddress = caught.substr(caught.find('[') + 1, 16);
        // The "Signal caught" line prints the address in upper case, the trace in lower case. The
        // cast to unsigned char matters because tolower is undefined for negative values.
        for (char& ch : faultAddress)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(trace[0], "0x" + faultAddress);

        const std::size_t tty = report.find("\nTTY (last TTY_LINES lines):\nrecent line 0\nrecent line 1\nrecent line 2\n");
        EXPECT_NE(tty, std::string::npos) << report;
        EXPECT_GT(tty, report.find("\nStack trace:\n"));
    }
}

TEST(CrashReportTest, EmptyRingEndsTheReportAfterTheStack)
{
    // With no lines logged the ring stays empty, and the report must then leave out the whole
    // section, its title included.
    const CrashResult result = runCrash("abort", 0);
    EXPECT_EQ(result.exitCode, 128 + SIGABRT);
    ASSERT_FALSE(result.report.empty());
    EXPECT_EQ(result.report.find("TTY"), std::string::npos);
    const std::string lastTrace = traceLines(result.report).back();
    // An address line has 18 characters, so the last 19 of the report must be that line and one
    // line feed, with nothing behind them.
    EXPECT_EQ(result.report.substr(result.report.size() - lastTrace.size() - 1), lastTrace + "\n");
}

TEST(CrashHandlerTest, CommandLineQuotesWhiteSpaceAndMasksTokens)
{
    // The cases fix these rules: white space brings quotes, a quote inside an argument stays as it
    // is, and a token's value is masked up to the next & or #. The name is matched in either case
    // but must be whole, so "mytoken" and "tokens" are kept, and an empty value gets no mask.
    const struct {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"/opt/app/client", "--url", "a b"}, "/opt/app/client --url \"a b\" "},
        {{"x", "tab\there", "nl\nx", "q\"uote"}, "x \"tab\there\" \"nl\nx\" q\"uote "},
        {{"c", "-u", "tavrin://h:9000/download?token=Abcdefg.hijk.Lmnopqr"},
         "c -u tavrin://h:9000/download?token=*** "},
        {{"c", "--url=tavrin://h/download?a=1&TOKEN=sec&b=2#frag"},
         "c --url=tavrin://h/download?a=1&TOKEN=***&b=2#frag "},
        {{"c", "?token=", "mytoken=keep", "x?tokens=keep"}, "c ?token= mytoken=keep x?tokens=keep "},
        {{}, ""},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv;
        for (const std::string& arg : c.args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        // Closes the array as main's argv is closed. The count passed leaves the null out, so the
        // empty case passes 0 and an array that holds just the null.
        argv.push_back(nullptr);
        zv::captureCommandLine(static_cast<int>(c.args.size()), argv.data());
        EXPECT_EQ(zv::CrashContext::commandLine, c.expected);
    }
}

TEST(CrashHandlerTest, RingKeepsTheLastHundredLinesInOrder)
{
    // The ring belongs to the whole process, so lines from earlier tests have to go first.
    zv::clearTtyLines();
    EXPECT_EQ(zv::ttyText(), "");
    for (int i = 1; i <= 101; ++i)
        zv::addTtyLine("line " + std::to_string(i) + "\n");
    std::string expected;
    for (int i = 2; i <= 101; ++i)
        expected += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(zv::ttyText(), expected);
    zv::addTtyText("last\n");
    EXPECT_EQ(zv::ttyText(), expected.substr(expected.find('\n') + 1) + "last\n");
    zv::clearTtyLines();
    EXPECT_EQ(zv::ttyText(), "");
}

TEST(CrashHandlerTest, SignalsMapToTheReportsCodes)
{
    // The instruction pointer is what each case prints in brackets, whatever the fault address is.
    // The stack pointer decides between an overflow and a plain violation: 0x7ffd000ffff8 lies 8
    // bytes below it and counts as overflow, while 0x1234 is far away.
    ucontext_t context{};
    context.uc_mcontext.gregs[REG_RIP] = 0x401000;
    context.uc_mcontext.gregs[REG_RSP] = 0x7ffd00100000;
    const struct {
        int signal;
        int code;
        std::uintptr_t address;
        // On x86 bit 0x2 marks a write and 0x10 an instruction fetch: 0x4 reads, 0x6 writes and
        // 0x15 executes.
        long error;  // page-fault error code
        const char* expected;
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0, 0x4, "Code: c0000005 at [0000000000401000]: Access Violation: reading 0"},
        {SIGSEGV, SEGV_ACCERR, 0x1234, 0x6, "Code: c0000005 at [0000000000401000]: Access Violation: writing 1234"},
        {SIGSEGV, SEGV_ACCERR, 0x401000, 0x15, "Code: c0000005 at [0000000000401000]: Access Violation: executing 401000"},
        {SIGSEGV, SI_USER, 0, 0, "Code: c0000005 at [0000000000401000]: Access Violation"},
        {SIGSEGV, SEGV_MAPERR, 0x7ffd000ffff8, 0x6, "Code: c00000fd at [0000000000401000]: Stack Overflow"},
        {SIGBUS, BUS_ADRALN, 0x1001, 0, "Code: 80000002 at [0000000000401000]: Data Misalignment"},
        {SIGBUS, BUS_ADRERR, 0x5000, 0x4, "Code: c0000006 at [0000000000401000]: Page Violation: reading 5000 code: 2"},
        {SIGILL, ILL_ILLOPC, 0, 0, "Code: c000001d at [0000000000401000]: Illegal Instruction"},
        {SIGILL, ILL_PRVOPC, 0, 0, "Code: c0000096 at [0000000000401000]: Privileged Instruction"},
        {SIGFPE, FPE_INTDIV, 0, 0, "Code: c0000094 at [0000000000401000]: Unknown"},
        {SIGFPE, FPE_FLTSUB, 0, 0, "Code: c000008c at [0000000000401000]: Array Bounds Exceeded"},
        {SIGABRT, SI_TKILL, 0, 0, "Code: 0 at [0000000000401000]: Abort"},
    };
    for (const auto& c : cases) {
        // A fresh, zeroed record for each case keeps fields of the case before from leaking in; in
        // the context only the error code changes.
        siginfo_t info{};
        info.si_signo = c.signal;
        info.si_code = c.code;
        info.si_addr = reinterpret_cast<void*>(c.address);
        context.uc_mcontext.gregs[REG_ERR] = c.error;
        EXPECT_EQ(zv::describeSignal(info, &context), c.expected);
    }
}
