#pragma once

#include <QString>

class Location;

// The banner title of a diagnostics window, as rich text: `pattern` filled with the
// location's name (or "<i>unnamed location</i>"), followed by " (address)" when the
// location has an address. Name and address are escaped.
QString locationTitle(const QString& pattern, const Location& location);
