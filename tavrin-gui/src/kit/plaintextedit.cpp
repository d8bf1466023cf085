/*
 * Remembers the anchor under a left press and compares it on release; the base class still handles
 * both events, so selection keeps working.
 */
#include "plaintextedit.h"

#include <QMouseEvent>

PlainTextEdit::PlainTextEdit(QWidget* parent)
    : QPlainTextEdit(parent)
{
}

void PlainTextEdit::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        mPressedAnchor = anchorAt(event->pos());
    else
        mPressedAnchor.clear();
    QPlainTextEdit::mousePressEvent(event);
}

void PlainTextEdit::mouseReleaseEvent(QMouseEvent* event)
{
    // An empty anchor means the press missed every link.
    if (event->button() == Qt::LeftButton && !mPressedAnchor.isEmpty()
        && anchorAt(event->pos()) == mPressedAnchor)
        emit linkActivated(mPressedAnchor);
    QPlainTextEdit::mouseReleaseEvent(event);
}
