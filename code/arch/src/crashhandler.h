#pragma once
// Crash reports. A fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) writes a
// plain-text report into the folder "." + CrashContext::applicationName of the
// user's profile (made 0700; each report 0600), then the signal's default action
// ends the process. The report holds the fault, the command line, the last fatal
// log line, the failing thread's return addresses and the last 100 output lines.

#include "crashcontext.h"

#include <signal.h>

#include <cstddef>
#include <string>

namespace zv {

constexpr std::size_t TTY_LINES = 100;

// Installs the signal handlers on an alternate stack and prepares what the handler
// needs, since it may not allocate. The alternate stack belongs to the calling
// thread (the main thread): its stack overflow still reports; another thread's
// overflow ends the process without a report.
void installCrashHandler();
// Restores the signal dispositions that installation replaced.
void removeCrashHandler();

// CommandLine = each argument and a blank; an argument holding white space is
// written between double quotes. The value of a "token" query item is masked: a
// download link's token is a bearer secret.
void captureCommandLine(int argc, char** argv);
// The same rule for one command-line text; used by captureCommandLine.
std::string maskTokens(const std::string& text);

// The ring of the last TTY_LINES output lines; safe to add from any thread.
void addTtyLine(const std::string& line);
void addTtyText(const char* text);
std::string ttyText();
void clearTtyLines();

// "Code: <code> at [<address>]: <description>" for a fatal signal.
std::string describeSignal(const siginfo_t& info, const void* context);

// The fault address and the return addresses of the calling thread's stack from the
// frame that faulted (when `address` is found among them), one "0x%016llx\n" each.
std::string stackTrace(const void* address);

// Writes a report as the signal handler does; the description is the "Signal
// caught" text. The installation must have run first.
void writeCrashReport(const char* description, const void* address);

}  // namespace zv
