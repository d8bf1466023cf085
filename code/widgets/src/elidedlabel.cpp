#include "elidedlabel.h"

#include "plaintext.h"

#include <QFontMetrics>
#include <QSignalBlocker>

namespace zv {

ElidedLabel::ElidedLabel(QWidget* parent)
    : QLabel(parent)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setTextFormat(Qt::PlainText);
}

ElidedLabel::~ElidedLabel() = default;

void ElidedLabel::updateElidedText()
{
    const QString full = text();
    mElidedText = fontMetrics().elidedText(full, mElideMode, width());
    setToolTip(mElidedText == full ? QString() : plainToolTip(full));

    const QSignalBlocker blocker(this);
    QLabel::setText(mElidedText);
    mSizeHint = QLabel::sizeHint();
    QLabel::setText(full);
}

QSize ElidedLabel::sizeHint() const
{
    return mSizeHint;
}

QSize ElidedLabel::minimumSizeHint() const
{
    QSize hint = QLabel::minimumSizeHint();
    hint.setWidth(fontMetrics().horizontalAdvance(QStringLiteral("...")) + 6);
    return hint;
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
