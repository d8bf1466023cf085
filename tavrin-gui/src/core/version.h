#pragma once

#include <QString>

// The client's version identity, fixed when it is built.

// "major.minor.patch" of this release.
QString versionString();

// The compiler's date and time of the build, "Mmm dd yyyy hh:mm:ss".
QString buildTimeText();
