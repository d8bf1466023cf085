#pragma once

#include <QFont>
#include <QString>

class QPainter;
class QPalette;
class QRect;

// The hint an item view paints on its viewport when it has nothing to show ("No
// Files"): centred, ending just below the middle, in the palette's midlight colour at
// half opacity. The font starts at a nominal size and shrinks in steps of 0.5 point
// until the text fits the width; the fitted font is kept until the view asks for a new
// fit (after a resize), so a different text shown later keeps that size.
class EmptyViewHint final
{
public:
    static constexpr double kNominalSize = 24;

    EmptyViewHint() = default;

    // The next paint fits the font again.
    void invalidate() { mFitted = false; }
    bool fitted() const { return mFitted; }
    const QFont& font() const { return mFont; }

    // Paints `text` into `area` (viewport coordinates) with the view's palette.
    void paint(QPainter& painter, const QPalette& palette, const QRect& area, const QString& text);

private:
    void fit(const QFont& start, const QString& text, int width);

    QFont mFont;
    bool mFitted = false;
};
