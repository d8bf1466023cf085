#pragma once
// The bound on text that a server sends. A server run by someone else may send a
// message or a record field of any length; laying out megabytes of one line holds the
// GUI thread for minutes. Every server text is cut to a bounded length where it enters
// the client, before it becomes a status message, a log line, a tool tip, a record
// field or a details value.

#include <QString>

#include <string>
#include <string_view>

// The most characters of one server text the client keeps.
constexpr int kMaxServerTextLength = 1000;

// `text` cut to `maxLength` characters (code points); a longer text keeps its start and
// ends with "…" and its full length, as in "… (10,485,760 characters)". A text within
// the bound is returned as it is.
QString boundedText(const QString& text, int maxLength = kMaxServerTextLength);

// The UTF-8 text a server sent, as the client shows it: decoded, and cut as boundedText
// does (only the part that is kept is decoded).
QString serverText(std::string_view utf8);

// Cuts a UTF-8 field of a record in place as boundedText does, on a character boundary.
// Costs one comparison for a field within the bound in bytes.
void boundServerText(std::string& utf8);
