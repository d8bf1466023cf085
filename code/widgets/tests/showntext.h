#pragma once
// What a user reads where a widget shows `text` in `format`: markup is read as markup
// only where the widget takes the text as rich text (AutoText, as tool tips are, when
// it looks like markup).

#include <QString>
#include <QTextDocument>

inline QString shownText(const QString& text, Qt::TextFormat format = Qt::AutoText)
{
    const bool rich = format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text));
    if (!rich)
        return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}
