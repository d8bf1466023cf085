#pragma once
// Header values of a message: what may go into one, and how text that is not plain
// ASCII is written there (RFC 2047 encoded words).

#include <QByteArray>
#include <QString>

namespace mime {

// False for a value holding a line break, which would start a header of its own.
bool isSafeHeaderValue(const QString& value);

// The value as it goes into a header: unchanged when it is printable ASCII, else as
// UTF-8 base64 encoded words of at most 75 characters, separated by blanks (no word
// splits a character).
QByteArray encodeHeaderWords(const QString& value);

} // namespace mime
