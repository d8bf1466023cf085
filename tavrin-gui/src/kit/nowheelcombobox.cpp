#include "nowheelcombobox.h"

#include <QWheelEvent>

namespace hx {

NoWheelComboBox::NoWheelComboBox(QWidget* parent)
    : QComboBox(parent)
{
}

NoWheelComboBox::~NoWheelComboBox() = default;

void NoWheelComboBox::wheelEvent(QWheelEvent* event)
{
    // Ignored events travel on to the parent, so a surrounding scroll area scrolls.
    event->ignore();
}

} // namespace hx
