/*
 * Paints from a cached font: paint calls fit only while mFitted is false, so ordinary repaints
 * measure nothing.
 */
#include "emptyviewhint.h"

#include "darkstyle.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPalette>
#include <QRect>

namespace {
constexpr double kSmallestSize = 6;
constexpr double kSizeStep = 0.5;
} // namespace

void EmptyViewHint::fit(const QFont& start, const QString& text, int width)
{
    mFont = start;
    // When no size fits, the last one tried is kept: counting down from 24 points, that is 6.5.
    for (double size = zv::fontPointSize(kNominalSize); size > kSmallestSize; size -= kSizeStep) {
        mFont.setPointSizeF(size);
        if (QFontMetrics(mFont).horizontalAdvance(text) < width)
            break;
    }
    mFitted = true;
}

void EmptyViewHint::paint(QPainter& painter, const QPalette& palette, const QRect& area, const QString& text)
{
    if (!mFitted)
        fit(painter.font(), text, area.width());
    QPen pen = painter.pen();
    pen.setColor(palette.color(QPalette::Midlight));
    painter.save();
    painter.setPen(pen);
    painter.setOpacity(0.5);
    painter.setFont(mFont);
    const int penWidth = pen.width();
    // With an area 300 high the bottom edge moves up by 146, so the text ends 4 pixels below the
    // middle.
    const QRect textArea = area.adjusted(-penWidth, 0, penWidth, 4 - area.height() / 2);
    painter.drawText(textArea, Qt::AlignHCenter | Qt::AlignBottom, text);
    painter.restore();
}
