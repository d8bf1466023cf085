#include "mimetext.h"

namespace {

// Mail lines end in CRLF; a lone LF or CR would be sent as an encoded character
// instead of a line break.
QByteArray crlfLines(const QString& text)
{
    QString lines = text;
    lines.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    lines.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return lines.toUtf8();
}

} // namespace

MimeText::MimeText(const QString& text)
    : MimeText("text/plain; charset=utf-8", text)
{
}

MimeText::MimeText(const QByteArray& contentType, const QString& text)
    : MimePart(contentType, crlfLines(text))
{
}

MimeText::~MimeText() = default;
