#pragma once

#include <QComboBox>

namespace hx {

// A combo box that the mouse wheel does not change: in a scrolling form the wheel
// scrolls the form instead of silently picking another entry.
class NoWheelComboBox : public QComboBox
{
    Q_OBJECT

public:
    explicit NoWheelComboBox(QWidget* parent = nullptr);
    ~NoWheelComboBox() override;

protected:
    void wheelEvent(QWheelEvent* event) override;
};

} // namespace hx
