#pragma once

#include <QString>

namespace zv {

// A tool tip that shows `text` literally. A tool tip is rendered as rich text
// whenever it looks like markup, so a text that others supplied (a server's message,
// a file name) is escaped into a rich text whose words and line breaks are the
// text's own; an empty text stays empty (no tool tip).
QString plainToolTip(const QString& text);

} // namespace zv
