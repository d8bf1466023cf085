#pragma once

#include <QString>

// The client's version identity, fixed when it is built.

// The client revision, passed to the Local server and shown in reports.
constexpr int kClientRevision = 93921;

// "major.minor.patch" of this release.
QString versionString();

// The compiler's date and time of the build, "Mmm dd yyyy hh:mm:ss".
QString buildTimeText();

// The build configuration: "Release" or "Debug".
QString buildConfigurationName();
