/*
 * Turns each log statement or failed assertion into one finished line, hands it to the configured
 * callback and then to the output stream, and decides whether the process ends. The message is
 * formatted first, emitLine then adds what the level calls for, and its result travels back to the
 * macros, which stop in the debugger when it is true. The configuration is one shared object read
 * without a lock, so it has to be complete before other threads log. The remaining functions build
 * texts about time, system errors and the machine, and depend on none of that state.
 */
#include "debug.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zv {

namespace {

DebugConfig sDebugConfig;

constexpr size_t kMessageBufferSize = 8192;
// Leaves 2048 bytes beyond the longest message for the file name, line number and assertion text;
// snprintf cuts off whatever goes past that.
constexpr size_t kLineBufferSize = 10240;

const char* shownFileName(const char* file)
{
    if (!file)
        return "";
    // Keeps what follows the last slash, so "a/b/c.cpp" is shown as "c.cpp" and a name without a
    // slash stays whole.
    const char* slash = std::strrchr(file, '/');
    return slash ? slash + 1 : file;
}

bool isMessageLevel(int level)
{
    return level == Verbose || level == Info || level == Warning || level == Error ||
           level == Detail;
}

// Everything after the message text is formatted; both buffers stay on the stack so
// that logging never touches the heap until the process is about to abort.
bool emitLine(LogLevel level, const char* file, int line, const char* assertExpr,
              const char* message)
{
    const DebugConfig& config = sDebugConfig;
    char lineBuffer[kLineBufferSize] = {};
    const size_t messageLength = std::strlen(message);
    // A message that brings its own newline gets no second one; an empty message still gets one,
    // so the line is always ended.
    const char* suffix = (messageLength > 0 && message[messageLength - 1] == '\n') ? "" : "\n";

    // An assertion text decides the form before the level is looked at, so fatal and continuing
    // assertions read alike.
    if (assertExpr) {
        std::snprintf(lineBuffer, sizeof(lineBuffer), "ASSERTION FAILED (%s, line %d): %s. %s%s",
                      shownFileName(file), line, assertExpr, message, suffix);
    } else if (isMessageLevel(level)) {
        std::snprintf(lineBuffer, sizeof(lineBuffer), "%s%s", message, suffix);
    } else if (level == Assertion || level == Fatal) {
        std::snprintf(lineBuffer, sizeof(lineBuffer), "(%s, line %d): %s%s", shownFileName(file),
                      line, message, suffix);
    }

    // The callback gets a pointer into this stack frame, so it must copy the line if it wants to
    // keep it.
    if (config.callback)
        config.callback(config.callbackData, level, lineBuffer);
    if (config.output) {
        std::fputs(lineBuffer, config.output);
        // Flushed at once, because abort below need not write out what stdio still buffers.
        std::fflush(config.output);
    }

    if (level == Fatal || (level == Assertion && config.abortOnAssert)) {
        // With a debugger attached the process is not aborted: true makes the calling macro raise
        // the trap at the place of the failure.
        if (debuggerAttached())
            return true;
        static const char kAbortText[] = "Debug: Aborting due to error\n";
        if (config.callback)
            config.callback(config.callbackData, level, kAbortText);
        if (config.output) {
            std::fputs(kAbortText, config.output);
            std::fflush(config.output);
        }
        // This assignment may allocate, so it comes after both outputs have received the line.
        lastError = lineBuffer;
        std::abort();
    }
    return false;
}

}  // namespace

std::string lastError;

DebugConfig& debugConfig()
{
    return sDebugConfig;
}

bool logMessage(LogLevel level, const char* file, int line, const char* assertExpr,
                const char* fmt, ...)
{
    char message[kMessageBufferSize] = {};
    if (fmt) {
        va_list args;
        va_start(args, fmt);
        // Longer messages are cut to 8191 characters plus the terminator; a null format leaves the
        // message empty.
        std::vsnprintf(message, sizeof(message), fmt, args);
        va_end(args);
    }
    return emitLine(level, file, line, assertExpr, message);
}

bool logMessage(LogLevel level, const char* file, int line, const char* assertExpr)
{
    return emitLine(level, file, line, assertExpr, "");
}

bool debuggerAttached()
{
    // A tracer (gdb, lldb, strace) shows up as a non-zero TracerPid. Read with plain
    // system calls: this runs on the way to an abort, when the heap may be damaged.
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    // When the status cannot be read the answer is "no debugger", and a fatal condition then
    // aborts.
    if (fd < 0)
        return false;
    char buffer[4096];
    size_t used = 0;
    ssize_t n = 0;
    // A read may return less than asked, so it repeats until the end, an error or a full buffer,
    // keeping one byte free for the terminator.
    while (used < sizeof(buffer) - 1 &&
           (n = ::read(fd, buffer + used, sizeof(buffer) - 1 - used)) > 0)
        used += static_cast<size_t>(n);
    ::close(fd);
    buffer[used] = '\0';
    const char* tracer = std::strstr(buffer, "TracerPid:");
    if (!tracer)
        return false;
    // The 10 skips the label itself and strtol skips the blank after it: a value of 0 gives false,
    // 4321 gives true.
    return std::strtol(tracer + 10, nullptr, 10) != 0;
}

void debugBreak()
{
    std::raise(SIGTRAP);
}

std::string timeString(TimeFormat format, const tm* time)
{
    tm now{};
    if (!time) {
        const time_t t = std::time(nullptr);
        // The caller's thread gets its own broken-down time here, while localtime would share one
        // static result.
        localtime_r(&t, &now);
        time = &now;
    }
    const char* pattern = format == TimeFormat::FileName ? "%Y-%m-%d_%H-%M-%S" : "%m-%d-%y %H:%M:%S";
    char buffer[64] = {};
    std::strftime(buffer, sizeof(buffer), pattern, time);
    return buffer;
}

namespace {

std::string errorCodePrefix(int code)
{
    char prefix[64];
    std::snprintf(prefix, sizeof(prefix), "(Error code 0x%x) ", static_cast<unsigned>(code));
    return prefix;
}

// glibc answers unknown codes with "Unknown error N" rather than failing.
bool hasSystemMessage(const char* text)
{
    return text && *text && std::strncmp(text, "Unknown error", 13) != 0;
}

}  // namespace

std::string systemErrorText(int code)
{
    // errno is read before any other call can change it.
    if (code == 0)
        code = errno;
    char buffer[2048] = {};
    // GNU strerror_r: returns either the buffer or a static string.
    const char* text = strerror_r(code, buffer, sizeof(buffer));
    if (!hasSystemMessage(text))
        return errorCodePrefix(code) + "Unknown error";
    return errorCodePrefix(code) + text;
}

std::string netSystemErrorText(int code)
{
    return systemErrorText(code);
}

std::string errnoText()
{
    // Saved first for the same reason; unlike systemErrorText, this keeps the C library's wording
    // for unknown codes.
    const int code = errno;
    char buffer[2048] = {};
    const char* text = strerror_r(code, buffer, sizeof(buffer));
    return errorCodePrefix(code) + std::string(text ? text : "").substr(0, 2047);
}

bool systemOverview(std::string* out)
{
    std::string text = "OS: Linux\n";
    text += "Logical Processors: " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + "\n";
    const long pageSize = sysconf(_SC_PAGESIZE);
    text += "Page Size: " + std::to_string(pageSize) + "\n";
    const long pages = sysconf(_SC_PHYS_PAGES);
    // sysconf answers -1 for a value it cannot tell, and the memory line is then left out. For
    // example, 1000 pages of 4096 bytes give 4000 kB.
    if (pages > 0 && pageSize > 0)
        text += "Total Memory (kB): " +
                std::to_string(static_cast<unsigned long long>(pages) *
                               static_cast<unsigned long long>(pageSize) / 1024) +
                "\n";
    if (out)
        *out = text;
    return true;
}

bool systemOverview(std::string& out)
{
    return systemOverview(&out);
}

}  // namespace zv
