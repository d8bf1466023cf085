#pragma once

#include <QBasicTimer>
#include <QWidget>

class QToolButton;

// The popup row of a location selector: Edit, Monitor, Test and Disconnect for the
// current location. It closes one second after the pointer has left it (or, when the
// pointer never entered, one second after the first movement it saw).
class LocationControls final : public QWidget
{
    Q_OBJECT

public:
    explicit LocationControls(QWidget* parent = nullptr);
    ~LocationControls() override;

    static constexpr int closeDelayMs = 1000;

    QToolButton* editButton() const { return mEdit; }
    QToolButton* monitorButton() const { return mMonitor; }
    QToolButton* testButton() const { return mTest; }
    QToolButton* disconnectButton() const { return mDisconnect; }

    void stopCloseTimer() { mCloseTimer.stop(); }
    bool closeTimerActive() const { return mCloseTimer.isActive(); }

signals:
    void editClicked();
    void monitorClicked();
    void testClicked();
    void disconnectClicked();

protected:
    void timerEvent(QTimerEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QToolButton* addButton(const QString& text, int toolTipId, void (LocationControls::*signal)());

    QToolButton* mEdit = nullptr;
    QToolButton* mMonitor = nullptr;
    QToolButton* mTest = nullptr;
    QToolButton* mDisconnect = nullptr;
    QBasicTimer mCloseTimer;
    bool mHovered = false;
};
