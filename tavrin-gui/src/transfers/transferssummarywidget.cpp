/*
 * Shows four transfer counts and one combined progress value in a bar of fixed height and keeps
 * them current. The figures come from the TransfersMonitor instance; the model's signals only say
 * when to recount. A recount runs from refresh through the static count into a Counts value, whose
 * percent feeds both the progress bar and its label. The form has to be built before anything else
 * runs, since styling, hover and refresh all use the child widgets.
 */
#include "transferssummarywidget.h"

#include "core/monitor.h"
#include "darkstyle.h"
#include "transfersmodel.h"
#include "transfersmonitor.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kSummaryHeight = 48;
constexpr int kCountHeight = 18;

// The $ names are placeholders that processStyleSheet has to replace before Qt gets the sheet. The
// object name in the selector matters because QLabel derives from QFrame: a bare QFrame rule would
// draw this border around the labels too.
const char* const kFrameStyle = "QFrame#TransfersSummaryFrame { border: 1px solid $UI_6; } "
                                "QFrame#TransfersSummaryFrame[hover=\"true\"] { border: 1px solid $ACCENT_1; }";

// The rules match only while the bar's summaryStyle property is true, which the constructor sets.
// The tiny font matters because QProgressBar derives its size hint from the font's metrics.
const char* const kProgressStyle =
    "QProgressBar[summaryStyle=\"true\"] { font-size: 1px; height: 4px; max-height: 4px; color: transparent; "
    "background-color: black; border: 1px solid transparent; border-radius: 2px; } "
    "QProgressBar[summaryStyle=\"true\"]::chunk { background-color: $UI_3; border: none; border-radius: 2px; }";

// One name and count pair, the count in its status' colour.
QHBoxLayout* countPair(const QString& layoutName, const QString& labelName, const QString& text,
                       const QString& countName, monitor::Status status, QLabel*& count, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(labelName);
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    label->setMaximumHeight(kCountHeight);
    label->setProperty("compactStyle", true);
    // Without text interaction a label leaves mouse events unhandled, so a click on it travels up
    // to the widget and counts as a click on the strip.
    label->setTextInteractionFlags(Qt::NoTextInteraction);

    count = new QLabel(QStringLiteral("0"), parent);
    count->setObjectName(countName);
    // The minimum makes a single digit a square badge; a longer number can still widen it, because
    // only the height is capped.
    count->setMinimumSize(kCountHeight, kCountHeight);
    count->setMaximumHeight(kCountHeight);
    count->setProperty("countStyle", true);
    count->setTextFormat(Qt::PlainText);
    count->setAlignment(Qt::AlignCenter);
    count->setTextInteractionFlags(Qt::NoTextInteraction);
    count->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    const QString colour = monitor::statusColor(status).name();
    count->setStyleSheet(QStringLiteral("background-color: %1;color: black;border: 1px solid %2;border-radius: 2px;"
                                        "padding: 3px 5px 2px 5px;")
                             .arg(colour, colour));

    // Created without a parent: the caller's addLayout takes ownership.
    auto* layout = new QHBoxLayout;
    layout->setObjectName(layoutName);
    layout->setSpacing(8);
    layout->setSizeConstraint(QLayout::SetMaximumSize);
    layout->addWidget(label);
    layout->addWidget(count);
    return layout;
}

QFrame* verticalLine(const QString& name, QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setObjectName(name);
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Plain);
    return line;
}

} // namespace

// The check on total keeps an idle strip at 0 instead of dividing by zero. With 150 of 600 bytes
// done the result is 25.0.
double TransfersSummaryWidget::Counts::percent() const
{
    return total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
}

TransfersSummaryWidget::TransfersSummaryWidget(QWidget* parent)
    : QWidget(parent)
{
    setFixedHeight(kSummaryHeight);
    setContentsMargins(0, 0, 0, 0);
    buildForm();

    mProgress->setStyleSheet(zv::processStyleSheet(QString::fromLatin1(kProgressStyle)));
    mProgress->setProperty("summaryStyle", true);
    mProgress->setRange(0, 100);
    mFrame->setFixedHeight(kSummaryHeight);
    mFrame->setContentsMargins(0, 0, 0, 0);
    mFrame->setToolTip(tr("Click to view transfers."));
    setHover(false);
    mCloseButton->setStyleSheet(zv::toolButtonStyle(QStringLiteral(":zv/svg/close")));
    connect(mCloseButton, &QToolButton::clicked, this, [this] {
        // Hidden here too, so that every owner's bar closes alike.
        hide();
        emit closeClicked();
    });
    refresh();
}

TransfersSummaryWidget::~TransfersSummaryWidget() = default;

// Each countPair call fills one of the count members. The status passed to it picks only the
// badge's colour; what is counted there is decided in count.
void TransfersSummaryWidget::buildForm()
{
    setObjectName(QStringLiteral("TransfersSummaryWidget"));
    setWindowTitle(tr("Summary"));
    mFrame = new QFrame(this);
    mFrame->setObjectName(QStringLiteral("TransfersSummaryFrame"));
    mFrame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);

    auto* row = new QHBoxLayout(mFrame);
    row->setObjectName(QStringLiteral("horizontalLayout_2"));
    row->setSpacing(16);
    row->setContentsMargins(8, 0, 16, 0);
    row->addLayout(countPair(QStringLiteral("activeLayout"), QStringLiteral("activeLabel"), tr("Active"),
                             QStringLiteral("active"), monitor::Status::Sending, mActive, mFrame));
    row->addWidget(verticalLine(QStringLiteral("line"), mFrame));
    row->addLayout(countPair(QStringLiteral("completedLayout"), QStringLiteral("completedLabel"), tr("Completed"),
                             QStringLiteral("completed"), monitor::Status::Complete, mCompleted, mFrame));
    row->addWidget(verticalLine(QStringLiteral("line_2"), mFrame));
    row->addLayout(countPair(QStringLiteral("suspendedLayout"), QStringLiteral("suspendedLabel"), tr("Suspended"),
                             QStringLiteral("suspended"), monitor::Status::Suspended, mSuspended, mFrame));
    row->addWidget(verticalLine(QStringLiteral("line_3"), mFrame));
    row->addLayout(countPair(QStringLiteral("errorsLayout"), QStringLiteral("errorsLabel"), tr("Errors"),
                             QStringLiteral("errors"), monitor::Status::Error, mErrors, mFrame));
    row->addWidget(verticalLine(QStringLiteral("line_4"), mFrame));
    row->addSpacing(112);

    mProgressLabel = new QLabel(QStringLiteral("0.0%"), mFrame);
    mProgressLabel->setObjectName(QStringLiteral("progressLabel"));
    mProgressLabel->setProperty("compactStyle", true);
    mProgress = new QProgressBar(mFrame);
    mProgress->setObjectName(QStringLiteral("progress"));
    mProgress->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    mProgress->setValue(0);
    mProgress->setTextVisible(false);
    auto* progressRow = new QHBoxLayout;
    progressRow->setObjectName(QStringLiteral("horizontalLayout"));
    progressRow->setSpacing(6);
    progressRow->addWidget(mProgressLabel);
    progressRow->addWidget(mProgress);
    progressRow->addSpacing(0);
    row->addLayout(progressRow, 1);

    mCloseButton = new QToolButton(mFrame);
    mCloseButton->setObjectName(QStringLiteral("closeButton"));
    mCloseButton->setIconSize(QSize(24, 24));
    mCloseButton->setAutoRaise(true);
    row->addWidget(mCloseButton);

    auto* layout = new QVBoxLayout(this);
    layout->setObjectName(QStringLiteral("verticalLayout"));
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mFrame);
}

// Null is allowed and leaves the strip without update signals. The widget does not own the model,
// and since the old pointer is used for the disconnect, the old model must still exist when it is
// replaced.
void TransfersSummaryWidget::setModel(TransfersModel* model)
{
    if (mModel)
        disconnect(mModel, nullptr, this, nullptr);
    mModel = model;
    if (mModel) {
        // Once per refresh of the rows, not once per changed cell: a recount walks
        // every monitored transfer.
        connect(mModel, &TransfersModel::refreshed, this, &TransfersSummaryWidget::refresh);
        connect(mModel, &QAbstractItemModel::modelReset, this, &TransfersSummaryWidget::refresh);
    }
    // Needed for null as well, since the figures do not depend on a model being set.
    refresh();
}

// Puts each transfer into exactly one of the four counts. Only the default branch adds bytes, so
// completed, suspended and failed transfers do not move the percentage.
TransfersSummaryWidget::Counts TransfersSummaryWidget::count(const TransfersMonitor& monitor)
{
    Counts counts;
    for (const auto& entry : monitor.transferTable()) {
        const monitor::Transfer& transfer = *entry.second;
        switch (transfer.status) {
        case monitor::Status::Error: ++counts.errors; break;
        case monitor::Status::Suspended: ++counts.suspended; break;
        case monitor::Status::Complete: ++counts.completed; break;
        // Any status without a case of its own lands here, so a newly added one counts as active
        // until it gets its own case.
        default:
            ++counts.active;
            // Whole blocks can add up to more than the transfer holds when its last block is only
            // partly filled: 4 acknowledged blocks of 300 bytes make 1200, capped here at a total
            // of 1000.
            counts.done += std::min(transfer.totalBytes, transfer.blocksAcked * transfer.blockSize);
            counts.total += transfer.totalBytes;
            break;
        }
    }
    return counts;
}

void TransfersSummaryWidget::refresh()
{
    const TransfersMonitor* monitor = TransfersMonitor::instanceOrNull();
    const Counts counts = monitor ? count(*monitor) : Counts();
    mActive->setText(QString::number(counts.active));
    mCompleted->setText(QString::number(counts.completed));
    mSuspended->setText(QString::number(counts.suspended));
    mErrors->setText(QString::number(counts.errors));
    mProgress->setVisible(true);
    const double percent = counts.percent();
    // Rounding down keeps the bar short of full until all bytes are acknowledged: 99.6 percent
    // gives 99 here, while the label shows one decimal in the locale's format.
    mProgress->setValue(static_cast<int>(std::floor(percent)));
    mProgressLabel->setText(QStringLiteral("%L1%").arg(percent, 0, 'f', 1));
}

// The release has to land inside the widget, so pressing and then dragging away gives no click. A
// release on the close button does not arrive here, because QToolButton handles it itself.
void TransfersSummaryWidget::mouseReleaseEvent(QMouseEvent* event)
{
    QWidget::mouseReleaseEvent(event);
    if (rect().contains(event->pos()))
        emit clicked();
}

void TransfersSummaryWidget::enterEvent(QEvent* event)
{
    QWidget::enterEvent(event);
    setHover(true);
}

void TransfersSummaryWidget::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    setHover(false);
}

void TransfersSummaryWidget::setHover(bool hover)
{
    mHover = hover;
    mFrame->setProperty("hover", hover);
    // A property change restyles only when the sheet is set again.
    setStyleSheet(zv::processStyleSheet(QString::fromLatin1(kFrameStyle)));
}
