/*
 * Shows a popup for changing one transfer's lane, priority and send rate, and emits a signal for
 * each change. showAt() fills the inputs with their signals blocked and remembers the values as a
 * baseline; the edit handlers compare against that baseline, emit what differs and close the
 * popup. Separately, enter, leave and move events drive one timer, which closes the popup once the
 * pointer is outside and no input is being edited.
 */
#include "transfercontrols.h"

#include "core/globaltexts.h"
#include "core/guihelpers.h"
#include "darkstyle.h"
#include "kit/nowheelcombobox.h"
#include "sendrate.h"
#include "validators/intvalidator.h"
#include "validators/ratevalidator.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QTimerEvent>

namespace {

constexpr int kControlsHeight = 40;
constexpr int kStatusSpacing = 35;
constexpr int kFieldWidth = 65;
constexpr int kShortRateUnits = 0;
constexpr int kPriorityMax = 1000;

QLabel* compactLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setProperty("compactStyle", true);
    return label;
}

QLineEdit* popupField(const QString& name, int toolTip, QWidget* parent)
{
    auto* field = new QLineEdit(parent);
    field->setObjectName(name);
    field->setProperty("popupStyle", true);
    field->setMaximumWidth(kFieldWidth);
    field->setToolTip(toolTipText(toolTip));
    return field;
}

} // namespace

TransferControls::TransferControls(QWidget* parent)
    : QWidget(parent, Qt::Popup)
{
    setObjectName(QStringLiteral("transferControls"));
    // Move events must arrive with no button held, because mouseMoveEvent() restarts the
    // auto-close count from them.
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFixedHeight(kControlsHeight);
    buildForm();
    // editingFinished comes on Return or when the field loses focus, and only with text its
    // validator accepts, so rejected text sends nothing.
    connect(mSendRateField, &QLineEdit::editingFinished, this, &TransferControls::onSendRateEdited);
    connect(mPriorityField, &QLineEdit::editingFinished, this, &TransferControls::onPriorityEdited);
    connect(mLaneCombo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &TransferControls::onLaneChanged);
}

TransferControls::~TransferControls()
{
    mTimer.stop();
}

void TransferControls::buildForm()
{
    auto* inner = new QWidget(this);
    inner->setObjectName(QStringLiteral("controlsStrip"));
    inner->setStyleSheet(zv::processStyleSheet(QStringLiteral("QWidget { background-color: $UI_9; }")));

    mStatusLabel = compactLabel(QString(), inner);
    mStatusLabel->setObjectName(QStringLiteral("statusLabel"));
    mStatusLabel->setAlignment(Qt::AlignCenter);
    mLaneCombo = new hx::NoWheelComboBox(inner);
    mLaneCombo->setObjectName(QStringLiteral("laneCombo"));
    mLaneCombo->setProperty("popupStyle", true);
    mLaneCombo->setEditable(false);
    mLaneCombo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    mLaneCombo->setToolTip(toolTipText(75));
    mPriorityField = popupField(QStringLiteral("priorityField"), 77, inner);
    mPriorityField->setValidator(new IntValidator(0, kPriorityMax, mPriorityField));
    mSendRateField = popupField(QStringLiteral("sendRateField"), 79, inner);
    mSendRateField->setValidator(new RateValidator(mSendRateField));

    auto* row = new QHBoxLayout(inner);
    row->addWidget(mStatusLabel);
    row->addSpacing(kStatusSpacing);
    row->addWidget(compactLabel(tr("Lane:"), inner));
    row->addWidget(mLaneCombo);
    row->addWidget(compactLabel(tr("Priority:"), inner));
    row->addWidget(mPriorityField);
    row->addWidget(compactLabel(tr("Send rate:"), inner));
    row->addWidget(mSendRateField);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(inner);
    activateLayouts(this);
}

void TransferControls::showAt(const QPoint& globalPos, monitor::Status status, int apiVersion, double sendRate,
                              int priority, const std::string& lane, const std::map<std::string, double>& lanes)
{
    {
        // Clearing and refilling the combo moves its current index, which would run
        // onLaneChanged() and emit a priority change the user never made.
        const QSignalBlocker block(mLaneCombo);
        mLaneCombo->clear();
        const std::vector<std::string> names = monitor::sortedPriorityLanes(lanes);
        if (names.empty()) {
            // With no lanes known, the default lane is the only choice and also the baseline,
            // whatever `lane` says.
            mLane = monitor::defaultPriorityLane();
            mLaneCombo->addItem(QString::fromStdString(mLane));
        } else {
            for (const std::string& name : names)
                mLaneCombo->addItem(QString::fromStdString(name));
            mLane = lane;
        }
        mLaneCombo->setCurrentText(QString::fromStdString(mLane));
    }
    mSendRate = sendRate;
    // A field still focused from an earlier use would count as edited in isEditing() and hold the
    // popup open past its timer.
    mSendRateField->clearFocus();
    mShownSendRate = zv::tavrin::formatSendRate(sendRate, kShortRateUnits);
    {
        const QSignalBlocker block(mSendRateField);
        mSendRateField->setText(mShownSendRate);
    }
    mPriority = priority;
    {
        const QSignalBlocker block(mPriorityField);
        mPriorityField->setText(QString::number(priority));
    }
    setStatus(status, apiVersion);
    move(globalPos);
    show();
}

void TransferControls::setStatus(monitor::Status status, int apiVersion)
{
    mStatusLabel->setText(QString::fromStdString(monitor::statusText(status)));
    mStatusLabel->setStyleSheet(QStringLiteral("color: %1;").arg(monitor::statusColor(status).name()));
    // A finished transfer has all inputs locked; for a running one at API version 22, just the
    // rate field is locked.
    const bool changeable = !monitor::isFinished(status);
    const bool rateChangeable = changeable && apiVersion >= kSendRateApiVersion;
    mLaneCombo->setEnabled(changeable);
    mPriorityField->setReadOnly(!changeable);
    mPriorityField->setEnabled(changeable);
    mSendRateField->setReadOnly(!rateChangeable);
    mSendRateField->setEnabled(rateChangeable);
}

// Emits when both the text differs from what showAt() filled in and the parsed rate differs from
// the one it was given, so the same limit written another way sends nothing. The popup closes in
// either case, whereas an unchanged priority leaves it open.
void TransferControls::onSendRateEdited()
{
    const QString text = mSendRateField->text();
    if (text != mShownSendRate) {
        const double rate = zv::tavrin::parseSendRate(text);
        // A NaN compares as different.
        if (!(rate == mSendRate))
            emit sendRateChanged(rate);
    }
    close();
}

void TransferControls::onPriorityEdited()
{
    bool ok = false;
    const int priority = mPriorityField->text().toInt(&ok, 10);
    if (!ok || priority == mPriority)
        return;
    // Updated before the signal and close(), so another editingFinished with the same number, as
    // when closing takes the focus, returns above.
    mPriority = priority;
    emit priorityChanged(priority, mLaneCombo->currentText().toStdString());
    close();
}

void TransferControls::onLaneChanged()
{
    const std::string lane = mLaneCombo->currentText().toStdString();
    if (lane == mLane)
        return;
    mLane = lane;
    // Lane and priority travel in one signal, so changing either sends the other as shown: a
    // transfer at priority 100 moved to another lane emits 100 with the new lane.
    emit priorityChanged(mPriorityField->text().toInt(), lane);
    close();
}

bool TransferControls::isEditing() const
{
    const auto editing = [](const QLineEdit* field) { return field->hasFocus() && !field->isReadOnly(); };
    return editing(mSendRateField) || editing(mPriorityField) || (mLaneCombo->hasFocus() && mLaneCombo->isEnabled());
}

void TransferControls::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != mTimer.timerId()) {
        QWidget::timerEvent(event);
        return;
    }
    // The timer repeats, so returning here only postpones the check: an edit in progress at 10 s
    // is looked at again at 20 s.
    if (mInside || isEditing())
        return;
    mTimer.stop();
    close();
}

void TransferControls::mouseMoveEvent(QMouseEvent* event)
{
    // Each move seen while the pointer is outside restarts the full count: a move 4 s after
    // leaving puts the close at 14 s.
    if (!mInside)
        mTimer.start(kAutoCloseMs, this);
    QWidget::mouseMoveEvent(event);
}

void TransferControls::enterEvent(QEvent* event)
{
    mTimer.stop();
    mInside = true;
    QWidget::enterEvent(event);
}

void TransferControls::leaveEvent(QEvent* event)
{
    mTimer.start(kAutoCloseMs, this);
    mInside = false;
    QWidget::leaveEvent(event);
}

// Stops the count whichever handler closes the popup, so it doesn't tick on while hidden.
void TransferControls::closeEvent(QCloseEvent* event)
{
    mTimer.stop();
    QWidget::closeEvent(event);
}
