#include "sendreceivewidget.h"

#include "core/statusrelay.h"
#include "darkstyle.h"
#include "transfers/transferssummarywidget.h"

#include <QLabel>
#include <QSettings>
#include <QSplitter>
#include <QVBoxLayout>

namespace {

const QString kSplitterKey = QStringLiteral("panelSplitter");
const QString kImmediateKey = QStringLiteral("sendReceive/startTransferImmediately");

QWidget* sidePlaceholder(const QString& objectName, const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(objectName);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setStyleSheet(zv::processStyleSheet(
        QStringLiteral("QLabel { $FONT_SIZE_16; color: $UI_3; background-color: $UI_8; }")));
    return label;
}

} // namespace

SendReceiveWidget::SendReceiveWidget(QWidget* parent)
    : QWidget(parent)
{
}

SendReceiveWidget::~SendReceiveWidget() = default;

void SendReceiveWidget::createLayout()
{
    mSplitter = new QSplitter(Qt::Horizontal, this);
    mSplitter->setObjectName(QStringLiteral("panelSplitter"));
    mSplitter->setChildrenCollapsible(false);
    mSplitter->setHandleWidth(4);
    mSplitter->addWidget(sidePlaceholder(QStringLiteral("left"), tr("Source location"), mSplitter));
    mSplitter->addWidget(sidePlaceholder(QStringLiteral("right"), tr("Destination location"), mSplitter));

    mSummary = new TransfersSummaryWidget(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(mSplitter, 1);
    layout->addWidget(mSummary);
}

void SendReceiveWidget::connectSignals()
{
    connect(mSummary, &TransfersSummaryWidget::clicked, this, &SendReceiveWidget::requestTransfersPanel);
    connect(mSummary, &TransfersSummaryWidget::closeClicked, this, &SendReceiveWidget::syncSummaryMenu);
    relayStatus(this);
}

void SendReceiveWidget::restoreState()
{
    QSettings settings;
    if (mSplitter && settings.contains(kSplitterKey))
        mSplitter->restoreState(settings.value(kSplitterKey).toByteArray());
    mStartTransferImmediately = settings.value(kImmediateKey, false).toBool();
}

void SendReceiveWidget::saveState() const
{
    QSettings settings;
    if (mSplitter)
        settings.setValue(kSplitterKey, mSplitter->saveState());
    settings.setValue(kImmediateKey, mStartTransferImmediately);
}

void SendReceiveWidget::toggleSummary(bool show)
{
    if (mSummary)
        mSummary->setVisible(show);
}
