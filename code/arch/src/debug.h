#pragma once
// The one channel through which every part of the system reports text: log
// statements, assertions that continue and fatal assertions that stop the process.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace zv {

// One bit per level; the level mask selects by these bits.
enum LogLevel : int {
    Verbose = 1,
    Info = 2,
    Warning = 4,
    Error = 8,
    Detail = 16,
    Assertion = 32,  // the program continues
    Fatal = 64,      // the program stops unless a debugger is attached
};

using LogCallback = void (*)(void* callbackData, int level, const char* line);

// Process-wide configuration. Written once at start-up before other threads exist
// and only read afterwards, which is why the logger reads it without a lock.
struct DebugConfig {
    bool abortOnAssert = false;
    LogCallback callback = nullptr;
    void* callbackData = nullptr;
    FILE* output = stdout;
    uint32_t levelMask = 0xffffffffu;
};

DebugConfig& debugConfig();

// The line of the fatal condition that stopped the process; the crash report shows it.
extern std::string lastError;

// Formats and emits one line. Returns true only when the caller must break into the
// attached debugger. Use the macros below rather than calling it directly.
bool logMessage(LogLevel level, const char* file, int line, const char* assertExpr,
                const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;
// The same without a message: the form of assertions that carry no format.
bool logMessage(LogLevel level, const char* file, int line, const char* assertExpr);

// True when a debugger is tracing this process.
bool debuggerAttached();

// Stops in the attached debugger.
void debugBreak();

enum class TimeFormat : int {
    Display = 0,   // "%m-%d-%y %H:%M:%S"
    FileName = 2,  // "%Y-%m-%d_%H-%M-%S"
};

// `time` null means the local time now.
std::string timeString(TimeFormat format, const tm* time = nullptr);

// "(Error code 0x%x) " followed by the system's text for `code`; 0 means errno.
std::string systemErrorText(int code = 0);
// The socket layer's entry point; the same text.
std::string netSystemErrorText(int code = 0);
// "(Error code 0x%x) " with errno and the C library's text for it.
std::string errnoText();

// "OS: Linux", processors, page size and, when known, total memory; one line each.
// Always true; `out` may be null.
bool systemOverview(std::string* out);
bool systemOverview(std::string& out);

}  // namespace zv

// Log statement: when the level's bit is clear nothing runs, not even the
// evaluation of the arguments.
#define ZV_LOG(level, ...)                                                                     \
    do {                                                                                       \
        if (::zv::debugConfig().levelMask & static_cast<uint32_t>(level))                      \
            (void)::zv::logMessage(static_cast<::zv::LogLevel>(level), __FILE__, __LINE__,     \
                                   nullptr, __VA_ARGS__);                                      \
    } while (0)

#define ZV_LOG_VERBOSE(...) ZV_LOG(::zv::Verbose, __VA_ARGS__)
#define ZV_LOG_INFO(...) ZV_LOG(::zv::Info, __VA_ARGS__)
#define ZV_LOG_WARNING(...) ZV_LOG(::zv::Warning, __VA_ARGS__)
#define ZV_LOG_ERROR(...) ZV_LOG(::zv::Error, __VA_ARGS__)
#define ZV_LOG_DETAIL(...) ZV_LOG(::zv::Detail, __VA_ARGS__)

// Assertions are never masked. They are expressions so that they also fit where a
// third-party header expects its assertion macro to be one.
#define ZV_BREAK_IF_(call) ((call) ? ::zv::debugBreak() : (void)0)

// Continues after logging "ASSERTION FAILED (file, line N): cond. message".
#define ZV_ASSERT(cond) \
    ((cond) ? (void)0 : ZV_BREAK_IF_(::zv::logMessage(::zv::Assertion, __FILE__, __LINE__, #cond)))
#define ZV_ASSERT_MSG(cond, ...)                                                               \
    ((cond) ? (void)0                                                                          \
            : ZV_BREAK_IF_(::zv::logMessage(::zv::Assertion, __FILE__, __LINE__, #cond,         \
                                            __VA_ARGS__)))
// Stops the process unless a debugger is attached.
#define ZV_FATAL(cond) \
    ((cond) ? (void)0 : ZV_BREAK_IF_(::zv::logMessage(::zv::Fatal, __FILE__, __LINE__, #cond)))
#define ZV_FATAL_MSG(cond, ...)                                                                \
    ((cond) ? (void)0                                                                          \
            : ZV_BREAK_IF_(::zv::logMessage(::zv::Fatal, __FILE__, __LINE__, #cond, __VA_ARGS__)))
// Without a condition text: "(file, line N): message".
#define ZV_FATAL_ERROR(...) \
    ZV_BREAK_IF_(::zv::logMessage(::zv::Fatal, __FILE__, __LINE__, nullptr, __VA_ARGS__))
#define ZV_ASSERTION_ERROR(...) \
    ZV_BREAK_IF_(::zv::logMessage(::zv::Assertion, __FILE__, __LINE__, nullptr, __VA_ARGS__))
