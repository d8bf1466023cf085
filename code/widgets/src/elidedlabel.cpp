#include "elidedlabel.h"

#include "plaintext.h"

#include <QFontMetrics>
#include <QSignalBlocker>

#include <algorithm>

namespace zv {

namespace {

// The horizontal ellipsis that eliding shows.
const QChar kEllipsis(0x2026);
// The most of a cut text the tool tip shows, as in the item delegate's tool tips: a
// tool tip is laid out whole when it shows.
constexpr int kMaxToolTipLength = 2048;

} // namespace

ElidedLabel::ElidedLabel(QWidget* parent)
    : QLabel(parent)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setTextFormat(Qt::PlainText);
    takeSizeHints(QString());
}

ElidedLabel::~ElidedLabel() = default;

void ElidedLabel::updateElidedText()
{
    const QString full = text();
    mElidedText = elide(full);
    setToolTip(mElidedText == full ? QString() : plainToolTip(full.left(kMaxToolTipLength)));

    const QSignalBlocker blocker(this);
    takeSizeHints(mElidedText);
    QLabel::setText(full);
}

QString ElidedLabel::elide(const QString& full) const
{
    const QFontMetrics metrics = fontMetrics();
    const int available = std::max(width(), 0);
    // No character that shows is narrower than a pixel: past as many characters as the
    // label is wide, the rest of a text cannot show and is not laid out. A text cut
    // here is marked as cut even if what is left of it fits.
    const int window = available + 1;
    if (full.size() <= window || mElideMode == Qt::ElideNone)
        return metrics.elidedText(full, mElideMode, available);
    QString part;
    switch (mElideMode) {
    case Qt::ElideLeft:
        part = kEllipsis + full.right(window);
        break;
    case Qt::ElideMiddle:
        part = full.left(window / 2) + kEllipsis + full.right(window / 2);
        break;
    case Qt::ElideRight:
    case Qt::ElideNone:
        part = full.left(window) + kEllipsis;
        break;
    }
    return metrics.elidedText(part, mElideMode, available);
}

void ElidedLabel::takeSizeHints(const QString& shown)
{
    QLabel::setText(shown);
    mSizeHint = QLabel::sizeHint();
    mMinimumSizeHint = QLabel::minimumSizeHint();
    mMinimumSizeHint.setWidth(fontMetrics().horizontalAdvance(QStringLiteral("...")) + 6);
}

QSize ElidedLabel::sizeHint() const
{
    return mSizeHint;
}

QSize ElidedLabel::minimumSizeHint() const
{
    return mMinimumSizeHint;
}

void ElidedLabel::paintEvent(QPaintEvent* event)
{
    const QString full = text();
    {
        const QSignalBlocker blocker(this);
        QLabel::setText(mElidedText);
    }
    QLabel::paintEvent(event);
    const QSignalBlocker blocker(this);
    QLabel::setText(full);
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    updateElidedText();
}

} // namespace zv
