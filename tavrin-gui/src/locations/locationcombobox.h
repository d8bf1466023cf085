#pragma once

#include "core/location.h"
#include "kit/nowheelcombobox.h"

#include <QPixmap>

class LocationControls;

// The location chooser of a send and receive side: the location list with an ellipsis
// mark before the current name. Pressing the mark opens LocationControls for the
// current location.
class LocationComboBox final : public hx::NoWheelComboBox
{
    Q_OBJECT

public:
    explicit LocationComboBox(QWidget* parent = nullptr);
    ~LocationComboBox() override;

    // The current row's id; null without a current row.
    Location::ID currentLocationId() const;
    // Makes current the row with that id; an unknown id changes nothing.
    void setCurrentLocation(const Location::ID& id);

    LocationControls* controls() const { return mControls; }
    // Presses left of this x open the controls; presses further right open the list.
    int controlsAreaWidth() const { return mEllipsis.width() + 32; }

public slots:
    void editCurrentLocation();
    void testCurrentLocation();
    void showControls();

signals:
    void requestDisconnect();
    void requestMonitor();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QPixmap mEllipsis;
    LocationControls* mControls = nullptr;
};
