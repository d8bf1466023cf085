/*
 * Draws a combo box with an ellipsis at its left and divides mouse presses by their x: the left
 * part opens the LocationControls popup, the rest behaves as in the base class. The popup's edit
 * and test signals are handled here for the current row, while monitor and disconnect are passed
 * on as signals of this class. A row is tied to its location through the model's IdRole in column
 * 0.
 */
#include "locationcombobox.h"

#include "application.h"
#include "core/featuredialogs.h"
#include "core/guihelpers.h"
#include "darkstyle.h"
#include "locationcontrols.h"
#include "locationmodel.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QToolButton>

LocationComboBox::LocationComboBox(QWidget* parent)
    : hx::NoWheelComboBox(parent)
    , mEllipsis(QStringLiteral(":/zv/svg/ellipsis"))
    , mControls(new LocationControls(this))
{
    // The default delegate of a combo box does not follow style sheet rules for its items; a
    // QStyledItemDelegate does.
    setItemDelegate(new QStyledItemDelegate(this));
    connect(mControls, &LocationControls::editClicked, this, &LocationComboBox::editCurrentLocation);
    connect(mControls, &LocationControls::monitorClicked, this, &LocationComboBox::requestMonitor);
    connect(mControls, &LocationControls::testClicked, this, &LocationComboBox::testCurrentLocation);
    connect(mControls, &LocationControls::disconnectClicked, this, &LocationComboBox::requestDisconnect);
}

LocationComboBox::~LocationComboBox() = default;

Location::ID LocationComboBox::currentLocationId() const
{
    const int row = currentIndex();
    if (row < 0 || !model())
        return Location::ID();
    return model()->index(row, 0, rootModelIndex()).data(LocationModel::IdRole).value<Location::ID>();
}

void LocationComboBox::setCurrentLocation(const Location::ID& id)
{
    if (!model())
        return;
    // Stops at the first match; rows are looked up under the combo's root index, as in
    // currentLocationId().
    for (int row = 0; row < model()->rowCount(rootModelIndex()); ++row) {
        if (model()->index(row, 0, rootModelIndex()).data(LocationModel::IdRole).value<Location::ID>() == id) {
            setCurrentIndex(row);
            return;
        }
    }
}

void LocationComboBox::editCurrentLocation()
{
    LocationModel::instance()->editLocation(currentLocationId());
}

void LocationComboBox::testCurrentLocation()
{
    const Location* found = LocationModel::instance()->find(currentLocationId());
    if (!found)
        return;
    // The pointer leads into the model, so the test gets a copy that stays valid if the model
    // changes while the test runs.
    const Location copy = *found;
    // The darkening has to be undone on each path after this point, which is why the null check
    // comes first.
    darkenMainWindow();
    FeatureDialogs::runConnectionTest(copy, zv::mainWindow());
    undarkenMainWindow();
}

void LocationComboBox::showControls()
{
    const QPoint position = mapToGlobal(QPoint(0, 0)) + QPoint(4, 4);
    // A timer left running from an earlier showing could close the popup right after it opens.
    mControls->stopCloseTimer();
    // Decided at each showing, because the current location can change in between; the local
    // location cannot be disconnected.
    mControls->disconnectButton()->setEnabled(currentLocationId() != Location::localId());
    mControls->move(position);
    mControls->show();
}

void LocationComboBox::mousePressEvent(QMouseEvent* event)
{
    // The limit is the x at which paintEvent() starts the name: with a mark 16 pixels wide, x up
    // to 47 opens the controls and 48 opens the list.
    if (event->pos().x() < controlsAreaWidth()) {
        showControls();
        event->accept();
        return;
    }
    hx::NoWheelComboBox::mousePressEvent(event);
}

void LocationComboBox::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // The text is drawn below, beside the ellipsis.
    option.currentText.clear();
    option.currentIcon = QIcon();
    painter.drawComplexControl(QStyle::CC_ComboBox, option);

    const QRect bounds = rect();
    // The mark starts 16 pixels from the left, and the name 32 pixels plus the mark's width, which
    // leaves 16 pixels between them.
    style()->drawItemPixmap(&painter, bounds.adjusted(16, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, mEllipsis);

    QPalette palette = this->palette();
    // drawItemText() takes a palette role and not a color, so the hover color is lent to
    // HighlightedText in a local copy of the palette.
    palette.setColor(QPalette::HighlightedText, zv::styleColor("accent_1"));
    const bool hovered = underMouse() && isEnabled();
    const QRect textRect = bounds.adjusted(mEllipsis.width() + 32, 0, 0, 0);
    style()->drawItemText(&painter, textRect, Qt::AlignLeft | Qt::AlignVCenter, palette, isEnabled(),
                          currentText(), hovered ? QPalette::HighlightedText : QPalette::Text);
}

void LocationComboBox::showEvent(QShowEvent* event)
{
    hx::NoWheelComboBox::showEvent(event);
    // Whoever follows the selection catches up once the combo becomes visible.
    if (model() && model()->rowCount(rootModelIndex()) > 0) {
        // Followers connect to the text form of the signal.
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        emit currentIndexChanged(currentText());
        QT_WARNING_POP
    }
}
