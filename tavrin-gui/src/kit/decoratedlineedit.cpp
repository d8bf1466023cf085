/*
 * Turns validator signals into an icon: setValidator connects them, accepted and rejected change
 * mDecoration, and a change schedules a repaint in which paintEvent draws the icon over the
 * finished field.
 */
#include "decoratedlineedit.h"

#include "validators/validator.h"

#include <QIcon>
#include <QPainter>

namespace {

// The decoration is painted over the right end of the field: text stops before it.
constexpr int kDecorationWidth = 33;

} // namespace

DecoratedLineEdit::DecoratedLineEdit(QWidget* parent)
    : QLineEdit(parent)
{
    setTextMargins(0, 0, kDecorationWidth, 0);
}

void DecoratedLineEdit::setValidator(Validator* validator)
{
    QLineEdit::setValidator(validator);
    if (!validator)
        return;
    connect(validator, &Validator::accepted, this, [this] { onAccepted(); });
    connect(validator, &Validator::rejected, this, [this] { onRejected(); });
    // Comes after the connects so that signals from this first run are caught. It works on a copy,
    // so a validator that edits its argument does not change the field.
    QString text = this->text();
    int pos = 0;
    validator->validate(text, pos);
}

void DecoratedLineEdit::setDecoration(int state)
{
    if (mDecoration == state)
        return;
    mDecoration = state;
    update();
}

void DecoratedLineEdit::onAccepted()
{
    setDecoration(Check);
}

void DecoratedLineEdit::onRejected()
{
    setDecoration(Error);
}

void DecoratedLineEdit::paintEvent(QPaintEvent* event)
{
    QLineEdit::paintEvent(event);
    if (mDecoration == None)
        return;
    QPainter painter(this);
    const QIcon icon(mDecoration == Error ? QStringLiteral(":/zv/svg/info-error")
                                          : QStringLiteral(":/zv/svg/info-check"));
    // In a field 200 pixels wide the icon starts at x 167 and is 24 wide, inside the margin kept
    // free of text.
    icon.paint(&painter, QRect(width() - kDecorationWidth, -4, 24, 24), Qt::AlignCenter, QIcon::Normal);
}
