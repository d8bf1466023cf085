/*
 * Builds the modal preview form and ties it to the model of items and to the thread that measures
 * folders. The constructor makes the widgets first, then the connections, and adds the items last,
 * so that the label, the Start button and the size thread hear of them. A folder added to the
 * model becomes a request to the thread; the answer goes back into the model, whose totals go on
 * to the label. Only accept() copies the widgets' state into the public result members; Cancel and
 * "Add more files" leave those members as they were.
 */
#include "transferstartdialog.h"

#include "core/globaltexts.h"
#include "core/guihelpers.h"
#include "core/transferstartswitches.h"
#include "filesmodel.h"
#include "filesmodelsizerequest.h"
#include "filessizelabel.h"
#include "filestreeview.h"
#include "kit/dialogbanner.h"
#include "kit/nowheelcombobox.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace {
constexpr int kRowHeight = 40;
constexpr int kButtonsHeight = 88;
const QSize kFormSize(800, 559);
} // namespace

TransferStartDialog::TransferStartDialog(const Location& sender, const Location& receiver,
                                         const QList<FilesData>& items, zv::tavrin::CopyLinksFlags symlinkOptions,
                                         QWidget* parent)
    : QDialog(parent)
    , mStartImmediately(startTransferImmediately)
    , mSymlinkOptions(symlinkOptions)
{
    setModal(true);
    // Without a window frame there is no title bar: the banner's close and dragged signals,
    // connected below, take its place, and the size grip allows resizing.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setSizeGripEnabled(true);
    setObjectName(QStringLiteral("TransferStartDialog"));
    setWindowTitle(tr("Transfer ready"));
    // Has to run before the connections below, since the widget members are null until then.
    buildForm();
    connect(mBanner, &DialogBanner::close, this, &QDialog::reject);
    // The delta is relative to the current position: a drag of (5, -3) takes a window at (100,
    // 100) to (105, 97).
    connect(mBanner, &DialogBanner::dragged, this, [this](QPoint delta) { move(pos() + delta); });

    mModel = new FilesModel(this);
    mSizeRequest = new FilesModelSizeRequest(sender.mAddress.toStdString(), sender.apiControlPort, sender.mLogin);
    // The thread may start before its signals are connected: its requests come through
    // directoryAdded, connected below, and the items are added only after that.
    mSizeRequest->start(QThread::InheritPriority);
    connect(mSizeRequest, &FilesModelSizeRequest::directorySize, mModel, &FilesModel::setDirectorySize);
    connect(mSizeRequest, &FilesModelSizeRequest::error, mModel, &FilesModel::setDirectorySizeError);
    connect(mModel, &FilesModel::directoryAdded, mSizeRequest, &FilesModelSizeRequest::addRequest);

    connect(mModel, &FilesModel::sizeChanged, mSizeCountLabel, &FilesSizeLabel::setSize);
    connect(mModel, &FilesModel::countChanged, mSizeCountLabel, &FilesSizeLabel::setCount);
    connect(mModel, &FilesModel::ready, mStartTransferButton, &QPushButton::setEnabled);

    mTreeView->setFilesModel(mModel);
    // Stays below the connections, so that whatever totals the model reports here reach the label
    // and the button.
    mModel->updateTotals();
    mModel->addFiles(items);

    // Both names go into one arg() call, which replaces the markers in a single pass: a sender
    // named "50%2" keeps its text, where chained calls would put the receiver's name into it.
    mFromToLabel->setText(QStringLiteral("%1 \u279B %2").arg(sender.mName, receiver.mName));
    mStartTransfersImmediately->setChecked(mStartImmediately);
    mStartTransfersImmediately->setToolTip(toolTipText(51));
    mAddFilesButton->setText(tr("Add more files"));
    mAddFilesButton->setToolTip(toolTipText(50));

    // Ends with code 2 without passing through accept(), so the choices made in the form are not
    // read.
    connect(mAddFilesButton, &QPushButton::clicked, this, [this] { done(AddMoreFiles); });
    // accept() is virtual, so the override below runs and stores the choices before the dialog
    // closes.
    connect(mStartTransferButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(mCancelButton, &QPushButton::clicked, this, &QDialog::reject);

    fillSymlinkOptions();
    placeDialog(this, parent);
}

// This body runs before the QObject base deletes the children, mModel among them, so the requests
// are cleared and the thread is handed over while the model still exists. The thread object was
// given no parent, which makes this the place where the dialog lets go of it.
TransferStartDialog::~TransferStartDialog()
{
    mSizeRequest->clearRequests();
    retireRequestThread(mSizeRequest);
}

// Stacks the banner, the from/to frame, the list area and the button row. The from/to label and
// the "Add more files" button get their texts later, in the constructor.
void TransferStartDialog::buildForm()
{
    resize(kFormSize);
    auto* layout = new QVBoxLayout(this);
    layout->setObjectName(QStringLiteral("verticalLayout_2"));
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);

    mBanner = new DialogBanner(this, tr("Transfer Preview"), DialogBanner::CloseButton);
    mBanner->setObjectName(QStringLiteral("dialogBanner"));
    mBanner->setMinimumHeight(56);
    layout->addWidget(mBanner);

    auto* frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("frame"));
    frame->setStyleSheet(QStringLiteral("background-color: palette(shadow);"));
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setObjectName(QStringLiteral("verticalLayout_3"));
    frameLayout->setSpacing(12);
    frameLayout->setContentsMargins(0, 8, 0, 12);
    mFromToLabel = new QLabel(frame);
    mFromToLabel->setObjectName(QStringLiteral("fromToLabel"));
    mFromToLabel->setAlignment(Qt::AlignCenter);
    // Location names are shown as typed: "<b>x</b>" must not turn into bold text.
    mFromToLabel->setTextFormat(Qt::PlainText);
    mSizeCountLabel = new FilesSizeLabel(frame);
    mSizeCountLabel->setObjectName(QStringLiteral("sizeCountLabel"));
    frameLayout->addWidget(mFromToLabel);
    frameLayout->addWidget(mSizeCountLabel);
    layout->addWidget(frame);

    auto* list = new QVBoxLayout;
    list->setObjectName(QStringLiteral("verticalLayout"));
    list->setSpacing(8);
    list->setContentsMargins(16, 16, 16, 16);
    mTreeView = new FilesTreeView(this);
    mTreeView->setObjectName(QStringLiteral("treeView"));
    auto* removeLabel = new QLabel(
        QStringLiteral("<html><head/><body><p><span style=\" font-size:small;\">To remove items from the transfer, "
                       "select, then press delete.</span></p></body></html>"),
        this);
    removeLabel->setObjectName(QStringLiteral("removeLabel"));
    removeLabel->setAlignment(Qt::AlignCenter);
    auto* symlinkLabel = new QLabel(tr("Symbolic Links"), this);
    symlinkLabel->setObjectName(QStringLiteral("label_2"));
    symlinkLabel->setProperty("compactStyle", true);
    mSymlinkOptionsBox = new hx::NoWheelComboBox(this);
    mSymlinkOptionsBox->setObjectName(QStringLiteral("symlinkOptions"));
    mSymlinkOptionsBox->setMinimumHeight(kRowHeight);
    mRememberSymlinkSetting = new QCheckBox(tr("Use this setting for all transfers from this location"), this);
    mRememberSymlinkSetting->setObjectName(QStringLiteral("rememberSymlinkSetting"));
    mRememberSymlinkSetting->setMinimumHeight(kRowHeight);
    // Shown only once the choice differs from the initial one, see fillSymlinkOptions().
    mRememberSymlinkSetting->hide();
    mStartTransfersImmediately = new QCheckBox(tr("Start transfers immediately (do not show this window)"), this);
    mStartTransfersImmediately->setObjectName(QStringLiteral("startTransfersImmediately"));
    mStartTransfersImmediately->setMinimumHeight(kRowHeight);
    list->addWidget(mTreeView);
    list->addWidget(removeLabel);
    list->addSpacerItem(new QSpacerItem(2, 30, QSizePolicy::Minimum, QSizePolicy::Expanding));
    list->addWidget(symlinkLabel);
    list->addWidget(mSymlinkOptionsBox);
    list->addWidget(mRememberSymlinkSetting);
    list->addWidget(mStartTransfersImmediately);
    // Stretch 1 gives the list area the extra height when the dialog grows; the other parts have
    // no stretch.
    layout->addLayout(list, 1);
    layout->addWidget(buildButtons());
}

QWidget* TransferStartDialog::buildButtons()
{
    auto* group = new QWidget(this);
    group->setObjectName(QStringLiteral("buttonsGroup"));
    group->setMinimumHeight(kButtonsHeight);
    group->setStyleSheet(QStringLiteral("background: palette(shadow);"));
    auto* row = new QHBoxLayout(group);
    row->setObjectName(QStringLiteral("horizontalLayout"));
    row->setSpacing(8);
    row->setContentsMargins(24, 0, 24, 0);
    mAddFilesButton = new QPushButton(group);
    mAddFilesButton->setObjectName(QStringLiteral("addFilesButton"));
    mCancelButton = new QPushButton(tr("Cancel"), group);
    mCancelButton->setObjectName(QStringLiteral("cancelButton"));
    mStartTransferButton = new QPushButton(tr("Start Transfer"), group);
    mStartTransferButton->setObjectName(QStringLiteral("startTransferButton"));
    // Stays disabled until the model's ready signal, connected in the constructor, enables it.
    mStartTransferButton->setEnabled(false);
    row->addWidget(mAddFilesButton);
    row->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    row->addWidget(mCancelButton);
    row->addWidget(mStartTransferButton);
    return group;
}

// Fills the box from symlinkOptionTable, with the option's number as item data, and selects the
// row of the option given to the constructor. That row is also the baseline for offering the "Use
// this setting" box.
void TransferStartDialog::fillSymlinkOptions()
{
    for (const SymlinkOption& option : symlinkOptionTable)
        mSymlinkOptionsBox->addItem(QCoreApplication::translate("Location", option.name), int(option.value));
    const int row = mSymlinkOptionsBox->findData(int(mSymlinkOptions));
    // findData() gives -1 for a value that the table lacks; the first row then serves as both
    // selection and baseline.
    mInitialSymlinkIndex = row >= 0 ? row : 0;
    mSymlinkOptionsBox->setCurrentIndex(mInitialSymlinkIndex);
    mRememberSymlinkSetting->hide();
    // Connected after the initial selection, which therefore does not trigger it. With an initial
    // row of 1, choosing row 2 shows the box and going back to row 1 hides it, though a tick in it
    // stays.
    connect(mSymlinkOptionsBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this](int index) { mRememberSymlinkSetting->setVisible(index != mInitialSymlinkIndex); });
}

QList<FilesData> TransferStartDialog::files() const
{
    return mModel->files();
}

void TransferStartDialog::accept()
{
    mStartImmediately = mStartTransfersImmediately->isChecked();
    bool converted = false;
    const uint value = mSymlinkOptionsBox->currentData(Qt::UserRole).toUInt(&converted);
    // Item data that is no number, or no current row at all, gives 0, and so does a number beyond
    // 16 bits: 65535 is kept, 65536 becomes 0.
    mSymlinkOptions = converted && value <= 0xFFFF ? static_cast<zv::tavrin::CopyLinksFlags>(value) : 0;
    // A tick left in the box after a return to the initial option does not count, hence the
    // visibility test. isVisibleTo() asks about the box relative to the dialog, so the answer
    // holds even when the dialog itself is not on screen.
    mRememberSymlinkOptions = mRememberSymlinkSetting->isVisibleTo(this) && mRememberSymlinkSetting->isChecked();
    QDialog::accept();
}
