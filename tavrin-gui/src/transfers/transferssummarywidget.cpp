#include "transferssummarywidget.h"

#include "darkstyle.h"
#include "transfersmodel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QToolButton>

TransfersSummaryWidget::TransfersSummaryWidget(QWidget* parent)
    : QFrame(parent)
    , mText(new QLabel(this))
    , mCloseButton(new QToolButton(this))
{
    setObjectName(QStringLiteral("transfersSummaryWidget"));
    setProperty("summaryStyle", true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(40);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(zv::processStyleSheet(
        QStringLiteral("QFrame#transfersSummaryWidget { background-color: $UI_7; border: none; }")));

    mText->setObjectName(QStringLiteral("summaryText"));
    mCloseButton->setObjectName(QStringLiteral("summaryCloseButton"));
    mCloseButton->setStyleSheet(zv::toolButtonStyle(QStringLiteral(":zv/svg/close")));
    mCloseButton->setIconSize(QSize(16, 16));
    mCloseButton->setAutoRaise(true);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 0, 16, 0);
    layout->addWidget(mText, 1);
    layout->addWidget(mCloseButton);

    connect(mCloseButton, &QToolButton::clicked, this, [this] {
        hide();
        emit closeClicked();
    });
    recount();
}

TransfersSummaryWidget::~TransfersSummaryWidget() = default;

void TransfersSummaryWidget::setModel(TransfersModel* model)
{
    if (mModel)
        disconnect(mModel, nullptr, this, nullptr);
    mModel = model;
    if (mModel) {
        // Once per refresh of the rows, not once per changed row.
        connect(mModel, &TransfersModel::refreshed, this, &TransfersSummaryWidget::recount);
        connect(mModel, &QAbstractItemModel::modelReset, this, &TransfersSummaryWidget::recount);
    }
    recount();
}

void TransfersSummaryWidget::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->pos()))
        emit clicked();
    QFrame::mouseReleaseEvent(event);
}

void TransfersSummaryWidget::recount()
{
    const int count = mModel ? mModel->rowCount() : 0;
    mText->setText(count == 1 ? tr("1 transfer") : tr("%1 transfers").arg(count));
}
