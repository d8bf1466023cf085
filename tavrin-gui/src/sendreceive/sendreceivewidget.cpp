#include "sendreceivewidget.h"

#include "core/statusrelay.h"
#include "core/transferstartswitches.h"
#include "darkstyle.h"
#include "locations/locationmodel.h"
#include "starttransferrequest.h"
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

SendReceiveWidget::~SendReceiveWidget()
{
    if (mStartRequest) {
        shutdownRequestThread(mStartRequest);
        delete mStartRequest;
    }
}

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
    startTransferImmediately = settings.value(kImmediateKey, false).toBool();
}

void SendReceiveWidget::saveState() const
{
    QSettings settings;
    if (mSplitter)
        settings.setValue(kSplitterKey, mSplitter->saveState());
    settings.setValue(kImmediateKey, startTransferImmediately);
}

void SendReceiveWidget::toggleSummary(bool show)
{
    if (mSummary)
        mSummary->setVisible(show);
}

zv::tavrin::CopyLinksFlags SendReceiveWidget::symlinkOptionsOf(const Location& sender)
{
    constexpr zv::tavrin::CopyLinksFlags kCopyContents = 1;
    return sender.useCustomSymlinkOptions ? sender.symlinkOptions : kCopyContents;
}

bool SendReceiveWidget::startTransferRequest(const Location::ID& senderId, const Location::ID& receiverId,
                                             const QList<FilesData>& files,
                                             zv::tavrin::CopyLinksFlags symlinkOptions)
{
    if (mStartRequest) {
        emit statusWarning(StatusMessage(tr("Cannot start a transfer while another is being queued.")));
        return false;
    }
    const LocationModel* locations = LocationModel::instance();
    const Location* sender = locations->find(senderId);
    const Location* receiver = locations->find(receiverId);
    if (!sender || !receiver)
        return false;

    mStartRequest = new StartTransferRequest(receiver->mName.toStdString(), sender->mAddress.toStdString(),
                                             sender->apiControlPort, sender->mLogin);
    mStartRequest->prepareFileTransfer(senderId, receiverId, files, boost::filesystem::path(), symlinkOptions);
    connect(mStartRequest, &QThread::finished, this, &SendReceiveWidget::onStartTransferFinished);
    mStartRequest->start(QThread::InheritPriority);
    return true;
}

void SendReceiveWidget::onStartTransferFinished()
{
    StartTransferRequest* request = mStartRequest;
    if (!request)
        return;
    const QString name = QString::fromStdString(request->mName);
    const QString transferId = QString::fromStdString(request->mTransferId);
    if (request->mSucceeded) {
        const QString link = tr("Click to monitor Transfer");
        const QString target = QStringLiteral("monitorTransfer:%1").arg(transferId);
        if (request->mBuffersOk) {
            StatusMessage message(tr("'%1': Transfer started (%2)").arg(name, transferId), link, target);
            message.useColour = true;
            message.colour = zv::styleColor("ui_3");
            emit statusMessage(message);
        } else {
            emit statusWarning(StatusMessage(
                tr("'%1': Transfer started (%2). NOTE: %3").arg(name, transferId, request->mNote), link, target));
        }
        TransfersMonitor* monitor = TransfersMonitor::instance();
        if (monitor->startMonitoring(request->mSourceId, TransfersMonitor::NormalUser))
            monitor->addHistory(request->mTransferId, request->mSourceId, request->mDestinationId);
        monitor->watchTransfer(request->mSourceId, request->mTransferId);
    } else {
        emit statusError(StatusMessage(tr("'%1': %2.").arg(name, request->mError), tr("Click to edit Location"),
                                       QStringLiteral("editLocation:%1").arg(request->mDestinationId.toString())));
    }
    shutdownRequestThread(request);
    request->deleteLater();
    mStartRequest = nullptr;
}
