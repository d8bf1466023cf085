/*
 * Draws the widget's rendered pixmap and lays translucent black over it; alpha 178 of 255 makes
 * the shade about 70% opaque.
 */
#include "darkeneffect.h"

#include <QPainter>

namespace {

constexpr int kShadeAlpha = 178;

} // namespace

DarkenEffect::DarkenEffect(QObject* parent)
    : QGraphicsEffect(parent)
{
}

DarkenEffect::~DarkenEffect() = default;

void DarkenEffect::draw(QPainter* painter)
{
    QPoint offset;
    const QPixmap pixmap = sourcePixmap(Qt::DeviceCoordinates, &offset, QGraphicsEffect::PadToEffectiveBoundingRect);
    if (pixmap.isNull())
        return;
    // The pixmap is in device coordinates: draw it without the widget's transform.
    painter->save();
    painter->setWorldTransform(QTransform());
    painter->drawPixmap(offset, pixmap);
    // The pixmap's size counts physical pixels: 1600 by 1200 at a ratio of 2 gives a fill of 800
    // by 600.
    painter->fillRect(QRect(offset, pixmap.size() / pixmap.devicePixelRatio()), QColor(0, 0, 0, kShadeAlpha));
    painter->restore();
}
