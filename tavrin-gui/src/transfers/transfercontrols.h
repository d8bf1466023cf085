#pragma once

#include "core/monitor.h"

#include <QBasicTimer>
#include <QString>
#include <QWidget>

#include <map>
#include <string>

class QLabel;
class QLineEdit;

namespace hx {
class NoWheelComboBox;
}

// The popup strip of one transfer row: its status, and its priority lane, priority
// and send-rate limit to change. One popup serves every row; the transfer manager
// turns its signals into commands for the selected transfer. It closes after a
// change, on a click outside it, and when the pointer has stayed away for 10 s while
// nothing in it is being edited.
class TransferControls final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TransferControls)

public:
    // Below this API version a server takes no send-rate changes.
    static constexpr int kSendRateApiVersion = 23;
    static constexpr int kAutoCloseMs = 10000;

    explicit TransferControls(QWidget* parent = nullptr);
    ~TransferControls() override;

    // Fills the popup for one transfer and shows it at `globalPos`. `sendRate` is in
    // kbit/s, negative for automatic.
    void showAt(const QPoint& globalPos, monitor::Status status, int apiVersion, double sendRate, int priority,
                const std::string& lane, const std::map<std::string, double>& lanes);

    QLabel* statusLabel() const { return mStatusLabel; }
    hx::NoWheelComboBox* laneCombo() const { return mLaneCombo; }
    QLineEdit* priorityField() const { return mPriorityField; }
    QLineEdit* sendRateField() const { return mSendRateField; }
    bool autoCloseTimerActive() const { return mTimer.isActive(); }

signals:
    // In kbit/s; -1 for automatic.
    void sendRateChanged(double rate);
    void priorityChanged(int priority, std::string lane);

protected:
    void timerEvent(QTimerEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildForm();
    void setStatus(monitor::Status status, int apiVersion);
    void onSendRateEdited();
    void onPriorityEdited();
    void onLaneChanged();
    // Whether an input has the keyboard focus and can be edited.
    bool isEditing() const;

    QLabel* mStatusLabel = nullptr;
    hx::NoWheelComboBox* mLaneCombo = nullptr;
    QLineEdit* mPriorityField = nullptr;
    QLineEdit* mSendRateField = nullptr;
    QBasicTimer mTimer;
    bool mInside = false;

    std::string mLane;
    double mSendRate = -1.0;
    int mPriority = 100;
    // The send-rate text as filled in: the limit's text is rounded, so only a text
    // the user changed is a new limit.
    QString mShownSendRate;
};
