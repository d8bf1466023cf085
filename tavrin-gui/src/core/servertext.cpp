#include "servertext.h"

#include <QLocale>

#include <cstddef>

namespace {

bool isUtf8Continuation(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0u) == 0x80u;
}

// Where a UTF-8 text is cut: the bytes kept and the text's length in characters.
struct Utf8Cut final
{
    std::size_t keptBytes = 0;
    std::size_t characters = 0;
};

// The cut of `utf8` after `maxLength` characters, or nothing when it fits. A byte that
// continues no character (bad UTF-8) counts with the one before it.
bool cutUtf8(std::string_view utf8, int maxLength, Utf8Cut& cut)
{
    const auto bound = static_cast<std::size_t>(maxLength);
    // No more characters than bytes.
    if (utf8.size() <= bound)
        return false;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if (isUtf8Continuation(utf8[i]))
            continue;
        if (characters == bound)
            cut.keptBytes = i;
        ++characters;
    }
    if (characters <= bound)
        return false;
    cut.characters = characters;
    return true;
}

// What ends a cut text: "…" and the full length in the user's digits.
QString cutNote(std::size_t characters)
{
    return QStringLiteral("\u2026 (%1 characters)").arg(QLocale().toString(static_cast<qulonglong>(characters)));
}

} // namespace

QString boundedText(const QString& text, int maxLength)
{
    if (text.size() <= maxLength)
        return text;
    // In characters, so that a pair of surrogates is never split.
    std::size_t characters = 0;
    int kept = -1;
    for (int i = 0; i < text.size(); ++i) {
        if (text.at(i).isLowSurrogate() && i > 0 && text.at(i - 1).isHighSurrogate())
            continue;
        if (characters == static_cast<std::size_t>(maxLength))
            kept = i;
        ++characters;
    }
    if (kept < 0)
        return text;
    return text.left(kept) + cutNote(characters);
}

QString serverText(std::string_view utf8)
{
    Utf8Cut cut;
    if (!cutUtf8(utf8, kMaxServerTextLength, cut))
        return QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size()));
    return QString::fromUtf8(utf8.data(), static_cast<int>(cut.keptBytes)) + cutNote(cut.characters);
}

void boundServerText(std::string& utf8)
{
    Utf8Cut cut;
    if (!cutUtf8(utf8, kMaxServerTextLength, cut))
        return;
    utf8.resize(cut.keptBytes);
    utf8 += cutNote(cut.characters).toStdString();
    // A field cut from a large string keeps nothing of its memory.
    utf8.shrink_to_fit();
}
