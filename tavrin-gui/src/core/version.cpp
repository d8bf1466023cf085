/*
 * Builds the version, build time and configuration texts from compile-time values; the version
 * reads "1.9.0".
 */
#include "version.h"

namespace {

constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 9;
constexpr int kVersionPatch = 0;

} // namespace

QString versionString()
{
    return QStringLiteral("%1.%2.%3").arg(kVersionMajor).arg(kVersionMinor).arg(kVersionPatch);
}

// The time is when this source file was compiled, so an incremental build that skips it keeps the
// old one.
QString buildTimeText()
{
    return QStringLiteral(__DATE__ " " __TIME__);
}

QString buildConfigurationName()
{
#ifdef NDEBUG
    return QStringLiteral("Release");
#else
    return QStringLiteral("Debug");
#endif
}
