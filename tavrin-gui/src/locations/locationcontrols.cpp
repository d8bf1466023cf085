/*
 * Offers four buttons in a popup; a click emits the matching signal and hides the popup. A single
 * timer closes it when unused: entering stops the timer, leaving starts it, and movement seen
 * while the pointer is not inside starts it too. The owner should stop the timer before showing
 * the popup again.
 */
#include "locationcontrols.h"

#include "core/globaltexts.h"
#include "core/guihelpers.h"
#include "darkstyle.h"

#include <QHBoxLayout>
#include <QTimerEvent>
#include <QToolButton>

LocationControls::LocationControls(QWidget* parent)
    : QWidget(parent)
{
    setWindowFlags(windowFlags() | Qt::Popup);
    // Without tracking, moves arrive only while a button is held, and mouseMoveEvent() could not
    // start the timer.
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setStyleSheet(zv::processStyleSheet(
        QStringLiteral("QWidget { background-color: $UI_9; min-height: 0; height: %1; }").arg(30)));

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 0, 8, 0);
    layout->setSpacing(1);
    mEdit = addButton(tr("Edit"), 34, &LocationControls::editClicked);
    mMonitor = addButton(tr("Monitor"), 35, &LocationControls::monitorClicked);
    mTest = addButton(tr("Test"), 36, &LocationControls::testClicked);
    mDisconnect = addButton(tr("Disconnect"), 33, &LocationControls::disconnectClicked);
    activateLayouts(this);
}

LocationControls::~LocationControls()
{
    mCloseTimer.stop();
}

QToolButton* LocationControls::addButton(const QString& text, int toolTipId, void (LocationControls::*signal)())
{
    auto* button = new QToolButton(this);
    button->setText(text);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->setMinimumSize(70, 30);
    button->setStyleSheet(QStringLiteral("QToolButton { border-color: palette(mid); border-width: 1px; }"));
    button->setToolTip(toolTipText(toolTipId));
    // Uses the layout set on this widget, so the constructor must create it before the first
    // button.
    layout()->addWidget(button);
    // The signal is emitted before the popup hides, so directly connected slots finish while it is
    // still open.
    connect(button, &QToolButton::clicked, this, [this, signal] {
        emit(this->*signal)();
        hide();
    });
    return button;
}

void LocationControls::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != mCloseTimer.timerId()) {
        QWidget::timerEvent(event);
        return;
    }
    // A QBasicTimer repeats until it is stopped.
    mCloseTimer.stop();
    close();
}

void LocationControls::mouseMoveEvent(QMouseEvent* event)
{
    // Each movement outside restarts the full delay, so the second counts from the latest one.
    if (!mHovered)
        mCloseTimer.start(closeDelayMs, this);
    QWidget::mouseMoveEvent(event);
}

void LocationControls::enterEvent(QEvent* event)
{
    mCloseTimer.stop();
    mHovered = true;
    QWidget::enterEvent(event);
}

void LocationControls::leaveEvent(QEvent* event)
{
    mCloseTimer.start(closeDelayMs, this);
    mHovered = false;
    QWidget::leaveEvent(event);
}
