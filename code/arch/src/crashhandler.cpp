/*
 * Turns a fatal signal into a text report, then lets the signal end the process.
 * installCrashHandler runs first and fills fixed buffers with the folder, user and host names, so
 * that crashSignalHandler can hand describeInto's text to writeReport without looking them up.
 * writeReport adds the addresses from traceInto, the CrashContext strings, lastError and the ring
 * of output lines, and writes to a file or, failing that, to stderr. captureCommandLine has
 * already masked the command line through maskTokens. describeSignal, stackTrace and
 * writeCrashReport give ordinary callers the same steps.
 */
#include "crashhandler.h"

#include "debug.h"
#include "platform.h"

#include <boost/circular_buffer.hpp>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace zv {

namespace {

// The position in this list is also the index into gPreviousActions, so installing and removing
// must walk it the same way.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kSignalCount = sizeof(kCrashSignals) / sizeof(kCrashSignals[0]);

// Room for the handler's own frames on the alternate stack; generous because a
// sanitizer build runs the handler instrumented.
constexpr std::size_t kAltStackSize = 256 * 1024;
// The trace buffers are sized from this: 128 * 24 + 64 = 3136 bytes, while the fault line and 128
// frames of 19 characters each need 2451 and the terminator.
constexpr int kMaxFrames = 128;
// A fault this close to the stack pointer is the stack running out.
constexpr std::uintptr_t kStackOverflowWindow = 64 * 1024;

// Exception codes of the report, as the product's other builds write them.
constexpr unsigned kCodeAbort = 0;
constexpr unsigned kCodeMisalignment = 0x80000002u;
constexpr unsigned kCodeAccessViolation = 0xC0000005u;
constexpr unsigned kCodePageViolation = 0xC0000006u;
constexpr unsigned kCodeIllegalInstruction = 0xC000001Du;
constexpr unsigned kCodeArrayBounds = 0xC000008Cu;
constexpr unsigned kCodeFloatDivide = 0xC000008Eu;
constexpr unsigned kCodeFloatInexact = 0xC000008Fu;
constexpr unsigned kCodeFloatInvalid = 0xC0000090u;
constexpr unsigned kCodeFloatOverflow = 0xC0000091u;
constexpr unsigned kCodeFloatUnderflow = 0xC0000093u;
constexpr unsigned kCodeIntegerDivide = 0xC0000094u;
constexpr unsigned kCodeIntegerOverflow = 0xC0000095u;
constexpr unsigned kCodePrivileged = 0xC0000096u;
constexpr unsigned kCodeStackOverflow = 0xC00000FDu;

// The ring of recent output lines; one writer at a time.
std::mutex gTtyMutex;
boost::circular_buffer<std::string> gTtyLines(TTY_LINES);

// Prepared by installCrashHandler, because the signal handler must not allocate or
// ask the system for names.
char gReportFolder[PATH_MAX];
char gUserName[260];
char gHostName[1040];
alignas(16) char gAltStack[kAltStackSize];
bool gInstalled = false;
struct sigaction gPreviousActions[kSignalCount];
stack_t gPreviousAltStack;
// Kernel id of the thread that entered the handler first, 0 while there is none. It is never set
// back, because the process ends after the report.
std::atomic<long> gHandlingThread{0};

// Cuts text that is too long and still terminates it, which the report's strlen calls depend on.
void copyText(char* target, std::size_t size, const std::string& text)
{
    std::snprintf(target, size, "%s", text.c_str());
}

// Appends printf output to a fixed buffer; the result is cut at its size.
void appendFormat(char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The end is found with strlen, so the buffer must already hold a terminated string; callers clear
// its first byte before the first append. A full buffer drops further text silently.
void appendFormat(char* buffer, std::size_t size, const char* format, ...)
{
    const std::size_t used = std::strlen(buffer);
    if (used + 1 >= size)
        return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer + used, size - used, format, args);
    va_end(args);
}

// write() may take only part of the data, so the loop goes on from where it stopped. An
// interrupted call is repeated; any other failure drops the rest, since the report has no other
// place to go.
void writeAll(int fd, const char* data, std::size_t count)
{
    while (count > 0) {
        const ssize_t written = ::write(fd, data, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        count -= static_cast<std::size_t>(written);
    }
}

void writeText(int fd, const char* text)
{
    writeAll(fd, text, std::strlen(text));
}

const ucontext_t* userContext(const void* context)
{
    return static_cast<const ucontext_t*>(context);
}

// Yields 0 when there is no context, which traceInto takes as an unknown fault address.
std::uintptr_t instructionPointer(const void* context)
{
    return context ? static_cast<std::uintptr_t>(userContext(context)->uc_mcontext.gregs[REG_RIP]) : 0;
}

// Kernel-made faults carry the address and the page-fault error code; a signal
// sent with kill() carries neither.
bool hasFaultAddress(const siginfo_t& info)
{
    // A general protection fault arrives as SI_KERNEL without a usable address, so it is left out
    // although its code is positive.
    return info.si_code > 0 && info.si_code != SI_KERNEL;
}

// Reads the x86 page-fault error bits: 0x10 is an instruction fetch, 0x2 a write. The fetch is
// tested first. For example 0x14 gives "executing", 0x6 "writing" and 0x4 "reading".
const char* accessWord(const void* context)
{
    if (!context)
        return "accessing";
    const greg_t error = userContext(context)->uc_mcontext.gregs[REG_ERR];
    if (error & 0x10)
        return "executing";
    if (error & 0x2)
        return "writing";
    return "reading";
}

bool isStackOverflow(const siginfo_t& info, const void* context)
{
    if (!context || !hasFaultAddress(info))
        return false;
    const std::uintptr_t fault = reinterpret_cast<std::uintptr_t>(info.si_addr);
    const std::uintptr_t stack =
        static_cast<std::uintptr_t>(userContext(context)->uc_mcontext.gregs[REG_RSP]);
    // The window is added on both sides rather than subtracted, so a small address cannot wrap
    // below zero. With a stack pointer of 0x7ffc00001000, a fault at 0x7ffc00000ff8 is an
    // overflow; a null access is not, as 0 + 0x10000 stays far below the stack.
    return fault + kStackOverflowWindow >= stack && fault <= stack + kStackOverflowWindow;
}

// Integer division by zero also arrives as SIGFPE, hence the integer cases. Codes not listed,
// including that of a SIGFPE sent by kill(), count as an invalid operation.
unsigned floatingPointCode(int code)
{
    switch (code) {
    case FPE_INTDIV: return kCodeIntegerDivide;
    case FPE_INTOVF: return kCodeIntegerOverflow;
    case FPE_FLTDIV: return kCodeFloatDivide;
    case FPE_FLTOVF: return kCodeFloatOverflow;
    case FPE_FLTUND: return kCodeFloatUnderflow;
    case FPE_FLTRES: return kCodeFloatInexact;
    case FPE_FLTSUB: return kCodeArrayBounds;
    default: return kCodeFloatInvalid;
    }
}

// "Code: <code> at [<address>]: <description>" into `out`; no allocation.
void describeInto(char* out, std::size_t size, const siginfo_t& info, const void* context)
{
    out[0] = '\0';
    const unsigned long long faultAddress =
        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(info.si_addr));
    unsigned code = 0;
    char description[160] = {};
    switch (info.si_signo) {
    case SIGABRT:
        code = kCodeAbort;
        appendFormat(description, sizeof(description), "Abort");
        break;
    case SIGSEGV:
        // Running out of stack is an ordinary SIGSEGV to the system, so it has to be told apart
        // before the general access violation.
        if (isStackOverflow(info, context)) {
            code = kCodeStackOverflow;
            appendFormat(description, sizeof(description), "Stack Overflow");
        } else {
            code = kCodeAccessViolation;
            if (hasFaultAddress(info))
                appendFormat(description, sizeof(description), "Access Violation: %s %llx",
                             accessWord(context), faultAddress);
            else
                appendFormat(description, sizeof(description), "Access Violation");
        }
        break;
    case SIGBUS:
        if (info.si_code == BUS_ADRALN) {
            code = kCodeMisalignment;
            appendFormat(description, sizeof(description), "Data Misalignment");
        } else {
            code = kCodePageViolation;
            if (hasFaultAddress(info))
                appendFormat(description, sizeof(description), "Page Violation: %s %llx code: %x",
                             accessWord(context), faultAddress, static_cast<unsigned>(info.si_code));
            else
                appendFormat(description, sizeof(description), "Page Violation");
        }
        break;
    case SIGILL:
        if (info.si_code == ILL_PRVOPC || info.si_code == ILL_PRVREG) {
            code = kCodePrivileged;
            appendFormat(description, sizeof(description), "Privileged Instruction");
        } else {
            code = kCodeIllegalInstruction;
            appendFormat(description, sizeof(description), "Illegal Instruction");
        }
        break;
    case SIGFPE:
        // Apart from array bounds the text is "Unknown", so the number alone tells the cases
        // apart: an integer division by zero shows as c0000094.
        code = floatingPointCode(info.si_code);
        appendFormat(description, sizeof(description), "%s",
                     code == kCodeArrayBounds ? "Array Bounds Exceeded" : "Unknown");
        break;
    default:
        code = static_cast<unsigned>(info.si_signo);
        appendFormat(description, sizeof(description), "Unknown");
        break;
    }
    appendFormat(out, size, "Code: %x at [%016llX]: %s", code,
                 static_cast<unsigned long long>(instructionPointer(context)), description);
}

// The fault address, then the return addresses of the calling thread from the frame
// that faulted on; without that frame among them, every frame.
void traceInto(char* out, std::size_t size, const void* address)
{
    out[0] = '\0';
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    const std::uintptr_t fault = reinterpret_cast<std::uintptr_t>(address);
    appendFormat(out, size, "0x%016llx\n",
                 static_cast<unsigned long long>(fault ? fault
                                                       : reinterpret_cast<std::uintptr_t>(frames[0])));
    // The fault address is already the first line, so listing resumes one past its match and the
    // handler's own frames are skipped. Frames A, B, F, C, D with fault F print F, C, D. Without a
    // match first stays 0 and all are listed.
    int first = 0;
    for (int i = 0; i < count && fault; ++i) {
        if (reinterpret_cast<std::uintptr_t>(frames[i]) == fault) {
            first = i + 1;
            break;
        }
    }
    for (int i = first; i < count; ++i) {
        const std::uintptr_t frame = reinterpret_cast<std::uintptr_t>(frames[i]);
        if (frame == 0)
            break;
        appendFormat(out, size, "0x%016llx\n", static_cast<unsigned long long>(frame));
    }
}

void writeReport(const char* description, const void* address)
{
    // Static, so it takes no room on the alternate stack. All calls share it, as they do path and
    // notice, so two reports must not be written at the same time.
    static char trace[kMaxFrames * 24 + 64];
    traceInto(trace, sizeof(trace), address);

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char crashTime[64] = {};
    char displayTime[64] = {};
    // This form goes into the file name and therefore has no blank, colon or slash; the other one
    // is for the reader.
    std::strftime(crashTime, sizeof(crashTime), "%Y-%m-%d_%H-%M-%S", &local);
    std::strftime(displayTime, sizeof(displayTime), "%m-%d-%y %H:%M:%S", &local);

    const char* appName = CrashContext::applicationName.c_str();
    int fd = -1;
    static char path[PATH_MAX];
    // The folder is empty before installation or when the user has no profile directory; the
    // report then goes to stderr.
    if (gReportFolder[0]) {
        // A folder left by an earlier report is as good as a new one, so EEXIST counts as success.
        if (::mkdir(gReportFolder, 0700) == 0 || errno == EEXIST) {
            path[0] = '\0';
            appendFormat(path, sizeof(path), "%s/%s_%s.txt", gReportFolder, appName, crashTime);
            // Appending: a second crash within the same second adds to the same report.
            fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        }
    }
    if (fd >= 0) {
        static char notice[PATH_MAX + 32];
        notice[0] = '\0';
        appendFormat(notice, sizeof(notice), "Crash logged to %s\n", path);
        writeText(STDOUT_FILENO, notice);
    } else {
        fd = STDERR_FILENO;
    }

    writeText(fd, "Zelvane Exception Log\n\n");
    writeText(fd, "Application: ");
    writeText(fd, appName);
    writeText(fd, "\n");
    writeText(fd, CrashContext::versionText.c_str());
    writeText(fd, "\n");
    writeText(fd, "Command Line: ");
    writeText(fd, CrashContext::commandLine.c_str());
    writeText(fd, "\n\n");
    writeText(fd, "User: ");
    writeText(fd, gUserName);
    writeText(fd, "\nHost: ");
    writeText(fd, gHostName);
    writeText(fd, "\nDate & time: ");
    writeText(fd, displayTime);
    writeText(fd, "\nSignal caught: ");
    writeText(fd, description);
    writeText(fd, "\nLast error: ");
    writeText(fd, lastError.c_str());
    writeText(fd, "\n\nStack trace:\n");
    writeText(fd, trace);
    // Read without the ring's lock: the thread that holds it may be the one that
    // crashed.
    if (!gTtyLines.empty()) {
        writeText(fd, "\nTTY (last TTY_LINES lines):\n");
        for (const std::string& line : gTtyLines)
            writeAll(fd, line.data(), line.size());
    }
    // stderr belongs to the process and stays open; only a file opened here is closed.
    if (fd != STDERR_FILENO)
        ::close(fd);
}

void crashSignalHandler(int signalNumber, siginfo_t* info, void* context)
{
    const long thread = ::syscall(SYS_gettid);
    long expected = 0;
    if (!gHandlingThread.compare_exchange_strong(expected, thread) && expected != thread) {
        // Another thread is writing its report and will end the process.
        for (;;)
            ::pause();
    }
    // After a successful exchange expected is still 0, so the report is written. If this same
    // thread was already reporting, the failed exchange put its own id into expected, and a second
    // report is skipped in favour of ending the process.
    if (expected != thread) {
        char description[256];
        describeInto(description, sizeof(description), *info, context);
        writeReport(description, reinterpret_cast<const void*>(instructionPointer(context)));
    }
    // The default action ends the process with this signal once the handler
    // returns: a fault repeats, and the raised signal stays pending until then.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signalNumber, &action, nullptr);
    ::raise(signalNumber);
}

// Each argument ends in a blank, the last one too. The argument a b becomes "a b" in double
// quotes, while ab is added bare.
void appendArgument(std::string& line, const std::string& argument)
{
    const bool quote = argument.find_first_of(" \t\n\v\f\r") != std::string::npos;
    if (quote)
        line += '"';
    line += argument;
    if (quote)
        line += '"';
    line += ' ';
}

}  // namespace

void installCrashHandler()
{
    // A second installation would save this handler as the previous action, and removal could then
    // no longer restore the original ones.
    if (gInstalled)
        return;
    // backtrace() loads the unwinder on first use; that must not happen in the
    // handler.
    void* warmUp[4];
    (void)::backtrace(warmUp, 4);
    ::tzset();

    gReportFolder[0] = '\0';
    // The folder is fixed here from the application name of this moment: profile /home/u and name
    // demo give /home/u/.demo. A later change of the name alters only the file names.
    const std::string profile = userProfileDir();
    if (!profile.empty())
        copyText(gReportFolder, sizeof(gReportFolder), profile + "/." + CrashContext::applicationName);
    copyText(gUserName, sizeof(gUserName), currentUserName());
    copyText(gHostName, sizeof(gHostName), hostName());

    stack_t altStack{};
    altStack.ss_sp = gAltStack;
    altStack.ss_size = sizeof(gAltStack);
    altStack.ss_flags = 0;
    (void)::sigaltstack(&altStack, &gPreviousAltStack);

    struct sigaction action {};
    action.sa_sigaction = crashSignalHandler;
    // SA_ONSTACK lets the handler run when the normal stack is used up; SA_SIGINFO supplies the
    // fault details and registers that the report is built from.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // A second fault while the report is written must not enter the handler again.
    for (const int signalNumber : kCrashSignals)
        sigaddset(&action.sa_mask, signalNumber);
    for (std::size_t i = 0; i < kSignalCount; ++i)
        ::sigaction(kCrashSignals[i], &action, &gPreviousActions[i]);
    gInstalled = true;
}

void removeCrashHandler()
{
    // Without an installation the saved actions are all zero, and restoring them would reset the
    // signals to their default.
    if (!gInstalled)
        return;
    // The actions go back before the alternate stack, so the handler is never active without its
    // stack. The alternate stack is per thread, so this must run on the thread that installed it.
    for (std::size_t i = 0; i < kSignalCount; ++i)
        ::sigaction(kCrashSignals[i], &gPreviousActions[i], nullptr);
    (void)::sigaltstack(&gPreviousAltStack, nullptr);
    gInstalled = false;
}

// Matches the key in any letter case, but only directly after ? or &. In "f?id=7&token=abc#x" the
// key at 2 fails, the key at 7 matches, the value runs from 13 to 16, and the result is
// "f?id=7&token=***#x".
std::string maskTokens(const std::string& text)
{
    static const char kKey[] = "token=";
    constexpr std::size_t kKeyLength = sizeof(kKey) - 1;
    std::string result = text;
    std::size_t position = 0;
    while (position < result.size()) {
        const std::size_t separator = result.find_first_of("?&", position);
        if (separator == std::string::npos)
            break;
        const std::size_t key = separator + 1;
        position = key;
        // key is at most the size, so the subtraction cannot wrap. A later separator would leave
        // even less room, so the search can end here.
        if (result.size() - key < kKeyLength)
            break;
        bool matches = true;
        for (std::size_t i = 0; i < kKeyLength && matches; ++i)
            matches = std::tolower(static_cast<unsigned char>(result[key + i])) == kKey[i];
        if (!matches)
            continue;
        const std::size_t value = key + kKeyLength;
        // Quotes and white space end the value as well, so text after a link inside a longer
        // argument is kept.
        const std::size_t end = result.find_first_of("&# \t\n\v\f\r\"'", value);
        const std::size_t length = (end == std::string::npos ? result.size() : end) - value;
        if (length > 0)
            result.replace(value, length, "***");
        // Searching goes on at the start of the value because the replacement changed the length;
        // the mask holds no separator, and after an empty value the next & is still found.
        position = value;
    }
    return result;
}

// Replaces the earlier text as a whole. Each argument is masked on its own before quoting, and a
// null argv or a null entry ends the loop early.
void captureCommandLine(int argc, char** argv)
{
    std::string line;
    for (int i = 0; i < argc && argv && argv[i]; ++i)
        appendArgument(line, maskTokens(argv[i]));
    CrashContext::commandLine = line;
}

// Adds no line break, so the caller's text must bring its own. When the ring is full the oldest
// line is dropped: the 101st pushes out the first.
void addTtyLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(gTtyMutex);
    gTtyLines.push_back(line);
}

// Null is stored as an empty line, which still takes up a place in the ring.
void addTtyText(const char* text)
{
    addTtyLine(text ? std::string(text) : std::string());
}

// Joins the lines oldest first with nothing between them, and returns a copy that later additions
// do not change.
std::string ttyText()
{
    std::lock_guard<std::mutex> lock(gTtyMutex);
    std::string text;
    for (const std::string& line : gTtyLines)
        text += line;
    return text;
}

void clearTtyLines()
{
    std::lock_guard<std::mutex> lock(gTtyMutex);
    gTtyLines.clear();
}

std::string describeSignal(const siginfo_t& info, const void* context)
{
    char text[256];
    describeInto(text, sizeof(text), info, context);
    return text;
}

// The buffer is per thread, so callers on different threads do not overwrite each other; the
// returned string is a copy of it.
std::string stackTrace(const void* address)
{
    static thread_local char trace[kMaxFrames * 24 + 64];
    traceInto(trace, sizeof(trace), address);
    return trace;
}

// Only writes the report: it neither ends the process nor claims gHandlingThread. A null
// description is written as empty text.
void writeCrashReport(const char* description, const void* address)
{
    writeReport(description ? description : "", address);
}

}  // namespace zv
