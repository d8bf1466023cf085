#include "transferswidget.h"

#include "application.h"
#include "core/statusrelay.h"
#include "darkstyle.h"
#include "kit/darkenguard.h"
#include "sharedlinks/createtransferfromlinkdialog.h"
#include "transfersmodel.h"
#include "transfersmonitor.h"
#include "transferssummarywidget.h"

#include <QLabel>
#include <QVBoxLayout>

TransfersWidget::TransfersWidget(QWidget* parent)
    : QWidget(parent)
    , mPlaceholder(new QLabel(this))
    , mSummary(new TransfersSummaryWidget(this))
{
    mPlaceholder->setObjectName(QStringLiteral("placeholder"));
    mPlaceholder->setAlignment(Qt::AlignCenter);
    mPlaceholder->setWordWrap(true);
    mPlaceholder->setText(tr("No transfers are being monitored."));
    mPlaceholder->setStyleSheet(zv::processStyleSheet(QStringLiteral("QLabel { $FONT_SIZE_16; color: $UI_3; }")));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(mPlaceholder, 1);
    layout->addWidget(mSummary);

    connect(mSummary, &TransfersSummaryWidget::closeClicked, this, &TransfersWidget::syncSummaryMenu);

    relayStatus(this);
}

TransfersWidget::~TransfersWidget() = default;

void TransfersWidget::setModel(TransfersModel* model)
{
    if (mModel)
        disconnect(TransfersMonitor::instance(), nullptr, mModel, nullptr);
    mModel = model;
    mSummary->setModel(model);
    if (mModel) {
        TransfersMonitor* monitor = TransfersMonitor::instance();
        connect(monitor, &TransfersMonitor::transfersUpdate, mModel,
                [model = mModel, monitor] { model->refresh(*monitor); });
    }
}

QList<std::string> TransfersWidget::selectedTransferIds() const
{
    return {};
}

bool TransfersWidget::downloadSharedFiles()
{
    DarkenGuard darken;
    CreateTransferFromLinkDialog::run(zv::mainWindow());
    return false;
}

bool TransfersWidget::openDownloadUrl(const QUrl& url)
{
    DarkenGuard darken;
    CreateTransferFromLinkDialog::runWithLink(url, zv::mainWindow());
    return false;
}

void TransfersWidget::toggleSummary(bool show)
{
    mSummary->setVisible(show);
}

void TransfersWidget::toggleDetails(bool show)
{
    if (!show)
        emit syncDetailsMenu();
}

void TransfersWidget::selectTransfer(const QString&)
{
}
