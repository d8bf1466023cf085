#include "mimeheader.h"

namespace mime {

namespace {

// "=?UTF-8?B?" and "?=" leave 63 characters of base64 in a 75-character word: 45 bytes.
constexpr int kBytesPerWord = 45;

bool isPrintableAscii(const QString& value)
{
    for (const QChar c : value) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    }
    return true;
}

// UTF-8 continuation bytes are 10xxxxxx; a word never ends in front of one.
bool isContinuationByte(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xc0) == 0x80;
}

} // namespace

bool isSafeHeaderValue(const QString& value)
{
    return !value.contains(QLatin1Char('\r')) && !value.contains(QLatin1Char('\n'));
}

QByteArray encodeHeaderWords(const QString& value)
{
    if (isPrintableAscii(value))
        return value.toLatin1();
    const QByteArray bytes = value.toUtf8();
    QByteArray result;
    int start = 0;
    while (start < bytes.size()) {
        int end = qMin(start + kBytesPerWord, bytes.size());
        while (end < bytes.size() && end > start + 1 && isContinuationByte(bytes.at(end)))
            --end;
        if (!result.isEmpty())
            result += ' ';
        result += "=?UTF-8?B?" + bytes.mid(start, end - start).toBase64() + "?=";
        start = end;
    }
    return result;
}

} // namespace mime
