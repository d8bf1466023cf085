/*
 * Defines the process-wide strings, each empty until the program assigns it.
 */
#include "crashcontext.h"

namespace zv {

std::string CrashContext::applicationName;
std::string CrashContext::commandLine;
std::string CrashContext::versionText;

}  // namespace zv
