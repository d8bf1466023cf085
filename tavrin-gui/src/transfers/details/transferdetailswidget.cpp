/*
 * Shows one transfer in three pages: summary with graphs, file list and event log. setTransfer
 * switches the subject: it empties the models and graphs, fills the statistics rows and asks the
 * monitor for details, which arrive later through the two monitor slots, onManifestFilesAvailable
 * and onEventLogUpdate. Both slots check that what arrives belongs to the transfer now shown.
 * refresh reads the record anew from the monitor and rewrites the rows if a shown figure changed,
 * with mShown as the memory of what the rows hold. Construction runs in four steps that build on
 * each other: create the widgets, style them, attach models, set up graphs.
 */
#include "transferdetailswidget.h"

#include "core/globaltexts.h"
#include "core/location.h"
#include "core/statusrelay.h"
#include "darkstyle.h"
#include "eventitemdelegate.h"
#include "eventlogmodel.h"
#include "eventlogview.h"
#include "fileslistfilter.h"
#include "fileslistmodel.h"
#include "fileslistview.h"
#include "graphwidget.h"
#include "kit/messagedialog.h"
#include "locations/locationmodel.h"
#include "sendrate.h"
#include "throbber.h"
#include "transfers/transfersmonitor.h"
#include "transferstatsitemdelegate.h"
#include "transferstatsmodel.h"
#include "transferstatsview.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// Long unit names ("Mbit/s") in the statistics.
constexpr int kDetailsRateUnits = 1;
constexpr int kDetailsSizeDecimals = 3;
// Megabytes are binary here (1024 * 1024) while megabits below are decimal, so the two texts of
// one graph use different bases.
constexpr double kBytesPerMegabyte = 1048576.0;
constexpr double kBitsPerMegabit = 1000000.0;
// Fractions up to this size count as a whole number. For a value in megabits that is one bit per
// second.
constexpr double kWholeNumber = 1e-6;
// The rate axes leave room above the highest rate.
constexpr double kRateHeadroom = 1.2;
constexpr double kPercentMax = 100.0;

// The decimals that show the fractional part of `value`, held to first..last.
int decimalsFor(double value, int first, int last)
{
    // The result is the position of the first non-zero decimal. For 0.0004 the logarithm is about
    // -3.4, which gives 4 decimals; for 2.5 it is about -0.3, which gives 1, raised to `first` if
    // that is higher.
    const double fraction = value - std::floor(value);
    // Whole numbers return -1, outside first..last, so that each caller picks its own text for
    // them. The test also keeps zero away from log10, whose infinite result could not be converted
    // to int.
    if (fraction <= kWholeNumber)
        return -1;
    return std::clamp(static_cast<int>(std::ceil(std::fabs(std::log10(fraction)))), first, last);
}

QString fixedText(double value, int decimals)
{
    // A plain %1 formats without the locale's digit grouping, so graph labels always have a point
    // as the decimal separator.
    return QStringLiteral("%1").arg(value, 0, 'f', decimals);
}

// An axis of rates from 0 to `maximum` bits per second, labelled in megabits with
// the decimals that maximum needs.
void setMegabitAxis(GraphWidget& graph, GraphWidget::Axis axis, double maximum)
{
    // The decimals are worked out once from the top of the axis and captured by the formatter, so
    // the labels of one axis all have the same number of decimals. A maximum of 1200000 is 1.2
    // megabits and gives one decimal.
    const int decimals = TransferDetailsWidget::axisDecimals(maximum);
    // The range stays in bits per second, like the series drawn against it. The scale turns a
    // label's value into megabits before the formatter sees it.
    graph.setAxis(
        axis, {0.0, maximum}, [decimals](double value) { return fixedText(value, decimals); }, 1.0 / kBitsPerMegabit);
}

QString rateText(double kbps)
{
    return zv::tavrin::formatSendRate(kbps, kDetailsRateUnits);
}

// Where the transfer's files go. For a transfer into the Local location that is the
// folder this client chose and scoped the receiving login to: the path in the sending
// server's record is only what that server says it asked for. Elsewhere, and for a
// transfer whose folder this client did not record, the record's path is all there is.
QString destinationText(const monitor::Transfer& transfer)
{
    const TransfersMonitor* monitor = TransfersMonitor::instance();
    // The second of the pair is the receiving location, the same one refreshNotifications takes
    // its recipients from.
    if (monitor->transferLocations(transfer.id).second == Location::localId()) {
        const QString folder = monitor->dropFolder(transfer.id);
        // An empty folder means the client has none on record, and the function falls through to
        // the path in the transfer record.
        if (!folder.isEmpty())
            return folder;
    }
    return QString::fromStdString(transfer.destinationPath);
}

QString legendEntry(const QColor& colour, const QString& text)
{
    // Both texts go in through one arg call, so a percent sign in `text` cannot be taken for a
    // place marker. The two heavy dashes are the colour sample, and the font tag makes the label
    // treat the text as rich text.
    return QStringLiteral("<font color=%1>\u2501\u2501</font> %2").arg(colour.name(), text);
}

QFrame* horizontalLine(QWidget* parent, const QString& name)
{
    // The parent may be null; the caller must then give the line a parent, as buildGraphPane does.
    auto* line = new QFrame(parent);
    line->setObjectName(name);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QPushButton* pageButton(QWidget* parent, const QString& name, const QString& text)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    // Checkable alone would let several buttons be down at once. The button group filled in
    // styleForm makes them exclusive.
    button->setCheckable(true);
    button->setMinimumSize(120, 40);
    button->setProperty("tabStyle2", true);
    return button;
}

// `content` fills `page` edge to edge.
QWidget* fillPage(QWidget* page, QWidget* content)
{
    // Giving the layout its parent installs it on the page, and a widget holds one layout, so call
    // this once per page. Adding the content also makes the page its parent.
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    return page;
}

// The settings the three tree views share.
void setupTreeView(QTreeView* view)
{
    view->setFrameShape(QFrame::NoFrame);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The models are shown as flat lists: no expand arrows, and no expanding by key or double
    // click.
    view->setRootIsDecorated(false);
    // The view measures one row and uses that height for the rest, which keeps long lists fast. It
    // holds as long as no delegate or model gives rows different heights.
    view->setUniformRowHeights(true);
    view->setItemsExpandable(false);
    view->setExpandsOnDoubleClick(false);
    view->setDropIndicatorShown(false);
    view->setProperty("compactStyle", true);
}

// Records that are equal (which leaves out the snapshot, the current rates and the
// metrics) and whose shown figures outside the comparison are the same too: the rows
// would read the same.
bool showsSame(const monitor::Transfer& a, const monitor::Transfer& b)
{
    // A figure added to the rows that the record's own comparison leaves out must be added here
    // too, or refresh will take the record as unchanged and leave the old text standing.
    return a == b && a.transferThroughputRate == b.transferThroughputRate && a.metrics.elapsed == b.metrics.elapsed &&
        a.metrics.averageRate == b.metrics.averageRate && a.metrics.retransmitPercent == b.metrics.retransmitPercent;
}

} // namespace

TransferDetailsWidget::TransferDetailsWidget(QWidget* parent)
    : QWidget(parent)
    , mStatsModel(new TransferStatsModel(this))
    , mFilesModel(new FilesListModel(this))
    , mFilesFilter(new FilesListFilter(this))
    , mEventLogModel(new EventLogModel(this))
    , mThrobber(new zv::Throbber(this))
    , mPageButtons(new QButtonGroup(this))
{
    // The order matters: styleForm and setupViews use the widgets made by buildForm, and
    // setupGraphs needs both graphs, their legends and the splitters.
    buildForm();
    styleForm();
    setupViews();
    setupGraphs();

    // Hiding runs through hideEvent, which tells the listeners, so the button needs no signal of
    // its own.
    connect(mCloseButton, &QToolButton::clicked, this, &QWidget::hide);
    connect(mGraph1, &GraphWidget::dataCopiedToClipboard, this,
            [this] { emit statusMessage(StatusMessage(tr("Graph data copied to clipboard."))); });
    TransfersMonitor* monitor = TransfersMonitor::instance();
    // With this widget as the receiver, Qt drops both connections when it is destroyed, although
    // the monitor lives on.
    connect(monitor, &TransfersMonitor::manifestFilesAvailable, this, &TransferDetailsWidget::onManifestFilesAvailable);
    connect(monitor, &TransfersMonitor::eventLogUpdate, this, &TransferDetailsWidget::onEventLogUpdate);
    relayStatus(this);
}

// Widgets, models, delegates and layouts each have a Qt parent, so nothing is deleted by hand.
TransferDetailsWidget::~TransferDetailsWidget() = default;

void TransferDetailsWidget::buildForm()
{
    setObjectName(QStringLiteral("TransferDetails"));
    setWindowTitle(QStringLiteral("Form"));
    resize(728, 608);
    setMinimumHeight(120);

    // The order in which the pages are added is the order of SummaryPage, FilesPage and LogPage:
    // styleForm uses those values as button ids and passes a clicked id straight on as the stack
    // index.
    mTabStack = new QStackedWidget(this);
    mTabStack->setObjectName(QStringLiteral("tabStack"));
    mTabStack->addWidget(buildSummaryPage());
    mTabStack->addWidget(buildFilesPage());
    auto* logPage = new QWidget(mTabStack);
    logPage->setObjectName(QStringLiteral("logPage"));
    mLogView = new EventLogView(logPage);
    mLogView->setObjectName(QStringLiteral("logView"));
    mTabStack->addWidget(fillPage(logPage, mLogView));

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(buildHeader());
    layout->addWidget(buildPageButtons());
    layout->addWidget(mTabStack);
}

QFrame* TransferDetailsWidget::buildHeader()
{
    mHeaderFrame = new QFrame(this);
    mHeaderFrame->setObjectName(QStringLiteral("headerFrame"));
    mHeaderFrame->setFrameShape(QFrame::NoFrame);
    mHeaderLabel = new QLabel(tr("Transfer Details"), mHeaderFrame);
    mHeaderLabel->setObjectName(QStringLiteral("headerLabel"));
    mHeaderLabel->setMinimumHeight(56);
    mHeaderLabel->setLineWidth(0);
    mCloseButton = new QToolButton(mHeaderFrame);
    mCloseButton->setObjectName(QStringLiteral("closeButton"));
    mCloseButton->setIconSize(QSize(24, 24));
    mCloseButton->setToolButtonStyle(Qt::ToolButtonIconOnly);
    mCloseButton->setAutoRaise(true);

    auto* layout = new QHBoxLayout(mHeaderFrame);
    layout->setSpacing(0);
    layout->setContentsMargins(16, 0, 8, 0);
    layout->addWidget(mHeaderLabel);
    layout->addStretch(1);
    layout->addWidget(mCloseButton);
    return mHeaderFrame;
}

QFrame* TransferDetailsWidget::buildPageButtons()
{
    mButtonFrame = new QFrame(this);
    mButtonFrame->setObjectName(QStringLiteral("buttonFrame"));
    mSummaryButton = pageButton(mButtonFrame, QStringLiteral("summaryButton"), tr("Summary"));
    // Matches the page styleForm opens first. Connecting the group changes the page on later
    // clicks, not for a button already down.
    mSummaryButton->setChecked(true);
    mSummaryButton->setProperty("firstTabStyle", true);
    mFilesButton = pageButton(mButtonFrame, QStringLiteral("filesButton"), tr("Files"));
    mLogButton = pageButton(mButtonFrame, QStringLiteral("logButton"), tr("Log"));
    mLogButton->setProperty("lastTabStyle", true);

    auto* layout = new QHBoxLayout(mButtonFrame);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mSummaryButton);
    layout->addWidget(mFilesButton);
    layout->addWidget(mLogButton);
    layout->addStretch(1);
    return mButtonFrame;
}

QWidget* TransferDetailsWidget::buildSummaryPage()
{
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("summaryPage"));
    // Two nested splitters: the outer one divides the statistics from the graphs, the inner one
    // divides the two graphs.
    mSplitter = new QSplitter(Qt::Horizontal, page);
    mSplitter->setObjectName(QStringLiteral("splitter"));

    mDetailsWidget = new QWidget(mSplitter);
    mDetailsWidget->setObjectName(QStringLiteral("detailsWidget"));
    auto* detailsLabel = new QLabel(tr("Details"), mDetailsWidget);
    detailsLabel->setObjectName(QStringLiteral("detailsLabel"));
    detailsLabel->setIndent(16);
    detailsLabel->setMinimumHeight(40);
    mStatsView = new TransferStatsView(mDetailsWidget);
    mStatsView->setObjectName(QStringLiteral("statsView"));
    auto* details = new QVBoxLayout(mDetailsWidget);
    details->setSpacing(0);
    details->setContentsMargins(0, 0, 0, 0);
    details->addWidget(detailsLabel);
    details->addWidget(horizontalLine(mDetailsWidget, QStringLiteral("line_3")));
    details->addSpacing(10);
    details->addWidget(mStatsView);
    details->addSpacing(8);

    mGraphs = new QWidget(mSplitter);
    mGraphs->setObjectName(QStringLiteral("graphs"));
    mGraphSplitter = new QSplitter(Qt::Horizontal, mGraphs);
    mGraphSplitter->setObjectName(QStringLiteral("graphSplitter"));
    // The line is made without a parent because its pane does not exist yet; buildGraphPane takes
    // it over. The legend and graph members are passed by reference and are set inside that call.
    mGraph1Widget =
        buildGraphPane(QStringLiteral("1"), mGraph1Legend, mGraph1, horizontalLine(nullptr, QStringLiteral("line_5")));
    mGraph2Widget =
        buildGraphPane(QStringLiteral("2"), mGraph2Legend, mGraph2, horizontalLine(nullptr, QStringLiteral("line_6")));
    mGraphSplitter->addWidget(mGraph1Widget);
    mGraphSplitter->addWidget(mGraph2Widget);
    fillPage(mGraphs, mGraphSplitter);

    // Details become index 0 and graphs index 1, which the stretch factors in setupGraphs count
    // on. The same holds for the two panes of the inner splitter.
    mSplitter->addWidget(mDetailsWidget);
    mSplitter->addWidget(mGraphs);
    return fillPage(page, mSplitter);
}

QWidget* TransferDetailsWidget::buildGraphPane(const QString& number, QLabel*& legend, GraphWidget*& graph,
                                               QFrame* line)
{
    auto* pane = new QWidget(mGraphSplitter);
    pane->setObjectName(QStringLiteral("graph%1Widget").arg(number));
    // The text is a placeholder until setupGraphs writes the coloured legend, which needs the
    // graph's colours.
    legend = new QLabel(QStringLiteral("graph%1").arg(number), pane);
    legend->setObjectName(QStringLiteral("graph%1Legend").arg(number));
    legend->setProperty("compactStyle", true);
    legend->setMinimumHeight(40);
    graph = new GraphWidget(pane);
    graph->setObjectName(QStringLiteral("graph%1").arg(number));
    // From here the pane owns the line.
    line->setParent(pane);

    auto* legendRow = new QHBoxLayout;
    legendRow->setObjectName(QStringLiteral("legend%1Layout").arg(number));
    legendRow->setContentsMargins(16, 0, 16, 0);
    legendRow->addStretch(1);
    legendRow->addWidget(legend);
    auto* layout = new QVBoxLayout(pane);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(legendRow);
    layout->addWidget(line);
    layout->addWidget(graph);
    return pane;
}

QWidget* TransferDetailsWidget::buildFilesPage()
{
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("filesPage"));
    mFilesStack = new QStackedWidget(page);
    mFilesStack->setObjectName(QStringLiteral("filesStack"));

    auto* list = new QWidget(mFilesStack);
    list->setObjectName(QStringLiteral("page"));
    auto* filterLabel = new QLabel(tr("Filter:"), list);
    filterLabel->setProperty("compactStyle", true);
    filterLabel->setMinimumHeight(40);
    mFileFilter = new QLineEdit(list);
    mFileFilter->setObjectName(QStringLiteral("fileFilter"));
    mFileFilter->setPlaceholderText(tr("Enter search text"));
    mFileFilter->setProperty("compactStyle", true);
    mFileFilter->setProperty("borderless", true);
    mFilesView = new FilesListView(list);
    mFilesView->setObjectName(QStringLiteral("filesView"));
    auto* filterRow = new QHBoxLayout;
    filterRow->setSpacing(16);
    filterRow->setContentsMargins(16, 0, 16, 0);
    filterRow->addWidget(filterLabel);
    filterRow->addWidget(mFileFilter);
    auto* viewRow = new QVBoxLayout;
    viewRow->setContentsMargins(32, 16, 0, 0);
    viewRow->addWidget(mFilesView);
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setSpacing(0);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->addLayout(filterRow);
    listLayout->addWidget(horizontalLine(list, QStringLiteral("line")));
    listLayout->addLayout(viewRow);

    auto* waiting = new QWidget(mFilesStack);
    waiting->setObjectName(QStringLiteral("page_2"));
    mFilesThrobber = new QLabel(tr("fetching files..."), waiting);
    mFilesThrobber->setObjectName(QStringLiteral("filesThrobber"));
    mFilesThrobber->setAlignment(Qt::AlignCenter);
    auto* waitingLayout = new QVBoxLayout(waiting);
    waitingLayout->addStretch(1);
    waitingLayout->addWidget(mFilesThrobber);
    waitingLayout->addStretch(1);

    // Index 0 is the list and index 1 the waiting page. setTransfer and onManifestFilesAvailable
    // switch between them by these plain numbers, so the order must stay.
    mFilesStack->addWidget(list);
    mFilesStack->addWidget(waiting);
    return fillPage(page, mFilesStack);
}

void TransferDetailsWidget::styleForm()
{
    mSummaryButton->setToolTip(toolTipText(80));
    mFilesButton->setToolTip(toolTipText(72));
    mLogButton->setToolTip(toolTipText(76));
    mGraph1Legend->setToolTip(toolTipText(73));
    mGraph2Legend->setToolTip(toolTipText(74));

    mHeaderLabel->setStyleSheet(QStringLiteral("QLabel { border: none; }"));
    mHeaderFrame->setStyleSheet(QStringLiteral("QFrame { border: 1px solid palette(midlight); border-left: none; "
                                               "border-right: none; border-bottom: none; }"));
    mButtonFrame->setStyleSheet(
        QStringLiteral("QFrame { border: 1px solid palette(dark); border-left: none; border-right: none; }"));
    mCloseButton->setStyleSheet(zv::toolButtonStyle(QStringLiteral(":zv/svg/close")));

    mPageButtons->addButton(mSummaryButton, SummaryPage);
    mPageButtons->addButton(mFilesButton, FilesPage);
    mPageButtons->addButton(mLogButton, LogPage);
    // The button id is used as the page index without translation.
    connect(mPageButtons, &QButtonGroup::idClicked, mTabStack, &QStackedWidget::setCurrentIndex);
    mTabStack->setCurrentIndex(SummaryPage);
}

void TransferDetailsWidget::setupViews()
{
    setupTreeView(mStatsView);
    mStatsView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    mStatsView->header()->hide();
    mStatsView->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    mStatsView->setContentsMargins(0, 0, 0, 0);
    mStatsView->setModel(mStatsModel);
    // A view does not take ownership of its delegate, so the delegate gets the view as its parent.
    // The log view's delegate is handled the same way.
    mStatsView->setItemDelegate(new TransferStatsItemDelegate(mStatsView));

    setupTreeView(mFilesView);
    mFilesView->setSelectionMode(QAbstractItemView::ContiguousSelection);
    mFilesView->setSelectionBehavior(QAbstractItemView::SelectRows);
    mFilesView->setSortingEnabled(false);
    mFilesView->setAnimated(true);
    mFilesView->setAllColumnsShowFocus(true);
    mFilesView->header()->hide();
    // The view reads through the filter, while setFiles is called on the source model beneath it.
    // Row numbers from the view are therefore the filter's and need mapping before they are used
    // on mFilesModel.
    mFilesFilter->setSourceModel(mFilesModel);
    mFilesView->setModel(mFilesFilter);
    // setTransfer does not clear the search field, so text typed for one transfer is still there
    // for the next.
    connect(mFileFilter, &QLineEdit::textChanged, mFilesFilter, &FilesListFilter::setFilterText);
    mThrobber->attach(mFilesThrobber);

    setupTreeView(mLogView);
    mLogView->setSelectionMode(QAbstractItemView::ContiguousSelection);
    mLogView->setAllColumnsShowFocus(true);
    mLogView->header()->hide();
    mLogView->header()->setCascadingSectionResizes(true);
    mLogView->header()->setStretchLastSection(true);
    mLogView->setModel(mEventLogModel);
    mLogView->setItemDelegate(new EventItemDelegate(mLogView));
}

void TransferDetailsWidget::setupGraphs()
{
    // Starts from the graph's own defaults, so the series colours not set here keep their default
    // values.
    GraphColours colours = mGraph1->colours();
    colours.theme[GraphColours::Grid] = zv::styleColor("ui_6");
    colours.theme[GraphColours::LeftLabels] = zv::styleColor("ui_3");
    colours.theme[GraphColours::RightLabels] = zv::styleColor("ui_3");
    colours.theme[GraphColours::TimeAxis] = zv::styleColor("ui_3");
    colours.theme[GraphColours::HoverLine] = zv::styleColor("ui_4");
    mGraph1->setColours(colours);
    // These two changes come after the first graph has taken its copy, so they reach the second
    // graph alone. Moved above that call, they would recolour the first graph's lines as well.
    colours.series[0] = QColor(0xE3DB44);
    colours.series[1] = QColor(0x0284FF);
    mGraph2->setColours(colours);

    const GraphColours& first = mGraph1->colours();
    const QString separator = QStringLiteral("&nbsp;&nbsp;");
    // The entries follow the slot numbers used in fillBytesGraph: 0 bytes, 1 send rate, 2
    // throughput, 3 retransmit. A slot moved there must move here too, or the legend names the
    // wrong line.
    mGraph1Legend->setText(QStringList {legendEntry(first.series[0], tr(" transferred (M byte)")),
                                        legendEntry(first.series[1], tr(" send rate (Mbit/s)")),
                                        legendEntry(first.series[2], tr(" throughput (Mbit/s)")),
                                        legendEntry(first.series[3], tr(" retransmit %"))}
                               .join(separator));
    mGraph2Legend->setText(QStringList {legendEntry(colours.series[0], tr(" file read (Mbit/s)")),
                                        legendEntry(colours.series[1], tr(" net send (Mbit/s)"))}
                               .join(separator));

    // The first graph gets three shares to the second's one. When setTransfer hides the second
    // pane, the first has the whole width.
    mGraphSplitter->setStretchFactor(0, 3);
    mGraphSplitter->setStretchFactor(1, 1);
    mSplitter->setStretchFactor(0, 3);
    mSplitter->setStretchFactor(1, 2);
}

void TransferDetailsWidget::hideEvent(QHideEvent* event)
{
    // Reached from each way of hiding: the close button, refresh without a transfer to show, or a
    // hidden parent. Sending the signal here covers them together.
    QWidget::hideEvent(event);
    emit syncDetailsMenu();
}

void TransferDetailsWidget::setTransfer(const std::string& transferId)
{
    // Selecting the shown transfer again must not empty its graphs and log or ask for the details
    // a second time.
    if (transferId == mTransferId)
        return;
    mTransferId = transferId;
    // Forgets what the rows hold, so that refresh compares the new record with a blank one and not
    // with the previous transfer's.
    mShown = monitor::Transfer();
    mGraph1->clear();
    mGraph2->clear();
    mStatsView->clearSelection();
    mFilesModel->setFiles(nullptr);
    mEventLogModel->setEventLog(nullptr);
    // With no transfer the graphs, files and log are left empty. The widget itself is hidden by
    // the next refresh.
    if (mTransferId.empty())
        return;

    const monitor::Transfer transfer = TransfersMonitor::instance()->transfer(mTransferId);
    // The second graph is shown just for transfers that report a file read rate.
    mGraph2Widget->setVisible(transfer.hasFileReadRate);
    refresh();
    refreshNotifications();
    // The waiting page is put up before the request goes out, so an answer that came during the
    // call would still end on the file list.
    mFilesStack->setCurrentIndex(1);
    mThrobber->play();
    TransfersMonitor::instance()->requestDetails(mTransferId);
}

void TransferDetailsWidget::refresh()
{
    if (mTransferId.empty()) {
        hide();
        return;
    }
    const monitor::Transfer transfer = TransfersMonitor::instance()->transfer(mTransferId);
    // A record without an id means the monitor does not know this transfer, for example once it
    // has been removed.
    if (transfer.id.empty()) {
        hide();
        return;
    }
    if (showsSame(transfer, mShown))
        return;
    // Stored before the rows are written; from here to the end each row must be set, since the
    // next call with the same figures returns early.
    mShown = transfer;
    const monitor::TransferMetrics& metrics = transfer.metrics;
    const bool finished = monitor::isFinished(transfer.status);

    mStatsModel->setValue(TransferStatsModel::TransferIdRow, QString::fromStdString(transfer.id));

    QString status = QString::fromStdString(monitor::statusText(transfer.status));
    if (transfer.status == monitor::Status::Error)
        status += QStringLiteral(" - ") + QString::fromStdString(transfer.errorMessage);
    mStatsModel->setValue(TransferStatsModel::StatusRow, status);
    // The status also goes into the item as a number, so that it can be read without parsing the
    // translated text.
    mStatsModel->item(TransferStatsModel::StatusRow, TransferStatsModel::ValueColumn)
        ->setData(static_cast<int>(transfer.status), TransferStatsModel::StatusRole);

    mStatsModel->setValue(TransferStatsModel::DestinationRow, destinationText(transfer));
    const uint64_t files = transfer.manifest.totalFiles;
    // %L2 and %L3 group digits by the user's locale: 1572864 reads 1,572,864 in an English one.
    mStatsModel->setValue(TransferStatsModel::SizeRow,
                          tr("%1; %L2 bytes; %L3 %4")
                              .arg(formatByteSize(transfer.totalBytes, kDetailsSizeDecimals))
                              .arg(static_cast<qulonglong>(transfer.totalBytes))
                              .arg(static_cast<qulonglong>(files))
                              .arg(pluralize(files, tr("file"))));
    mStatsModel->setValue(TransferStatsModel::EncryptedRow,
                          transfer.destination.encryptionEnabled ? tr("yes") : tr("no"));
    // The monitor keeps its times in UTC; the user reads them in local time.
    mStatsModel->setValue(TransferStatsModel::StartTimeRow, metrics.start.toLocalTime().toString(Qt::TextDate));
    // An end time that is not valid means the transfer has not ended yet.
    mStatsModel->setValue(TransferStatsModel::EndTimeRow,
                          metrics.end.isValid() ? metrics.end.toLocalTime().toString(Qt::TextDate)
                                                : QStringLiteral("---"));
    mStatsModel->setValue(TransferStatsModel::DurationRow, formatDuration(metrics.elapsed, 0, QString()));
    // averageRate is read in two ways: the rate achieved once the transfer has finished, and the
    // target while it is still under way, shown after the current throughput.
    mStatsModel->setValue(
        TransferStatsModel::RateRow,
        finished ? rateText(metrics.averageRate)
                 : tr("%1; target: %2").arg(rateText(transfer.transferThroughputRate), rateText(metrics.averageRate)));
    if (finished) {
        // A finished transfer has no say in the sending order any more.
        mStatsModel->setValue(TransferStatsModel::PriorityRow, QStringLiteral("---"));
    } else {
        // The lane's value comes from the destination's table. A lane missing from it shows as -1
        // instead of failing.
        const auto& lanes = transfer.destination.priorityLanes;
        const auto lane = lanes.find(transfer.priorityLane);
        mStatsModel->setValue(TransferStatsModel::PriorityRow,
                              tr("lane: %1 (%2); prioriy: (%3)")
                                  .arg(QString::fromStdString(transfer.priorityLane))
                                  .arg(lane == lanes.end() ? -1.0 : lane->second)
                                  .arg(transfer.priority));
    }
    mStatsModel->setValue(TransferStatsModel::RetransmitRow,
                          QStringLiteral("%1%").arg(metrics.retransmitPercent, 0, 'f', 1));
}

void TransferDetailsWidget::refreshNotifications()
{
    // Recipients belong to the receiving location and not to the transfer record, so refresh
    // cannot notice a change in them. This row has to be refreshed by its own call when they
    // change.
    const Location::ID receiver = TransfersMonitor::instance()->transferLocations(mTransferId).second;
    const Location* location = receiver.isNull() ? nullptr : LocationModel::instance()->find(receiver);
    QStringList parts;
    if (location) {
        for (const Recipient& recipient : location->recipients) {
            switch (recipient.emailType) {
            case Recipient::To: parts << QStringLiteral("to:%1").arg(recipient.email); break;
            case Recipient::Cc: parts << QStringLiteral("cc:%1").arg(recipient.email); break;
            case Recipient::Bcc: parts << QStringLiteral("bcc:%1").arg(recipient.email); break;
            default: break;
            }
        }
    }
    const QString text = parts.join(QStringLiteral("; "));
    // No receiver, an unknown location and a location without recipients all end in the same
    // dashes.
    mStatsModel->setValue(TransferStatsModel::NotificationsRow, text.isEmpty() ? QStringLiteral("---") : text);
}

void TransferDetailsWidget::onManifestFilesAvailable(const std::string& manifestId,
                                                     const monitor::ManifestFilesRef& files)
{
    // A list asked for by an earlier transfer, arriving late, is not this one's.
    if (mTransferId.empty() || TransfersMonitor::instance()->transfer(mTransferId).manifest.manifestId != manifestId)
        return;
    // The match above is by manifest, so transfers that share one accept the same list.
    mThrobber->stop();
    mFilesStack->setCurrentIndex(0);
    mFilesModel->setFiles(files);
}

void TransferDetailsWidget::onEventLogUpdate(const std::string& transferId, const monitor::EventLogRef& log)
{
    // A null log is ignored and leaves the last one on display.
    if (transferId != mTransferId || !log)
        return;
    const monitor::Transfer transfer = TransfersMonitor::instance()->transfer(mTransferId);

    const QScrollBar* scroll = mLogView->verticalScrollBar();
    // Must be read before the new log goes in, since added rows move the maximum. A hidden scroll
    // bar does not count as being at the bottom: without that test a log that fits the view, with
    // value and maximum both 0, would jump to its end on growing.
    const bool atBottom = scroll->isVisible() && scroll->value() == scroll->maximum();
    mEventLogModel->setEventLog(log);
    // A log without points leaves the graph as it is; setTransfer has already cleared it for a new
    // subject.
    if (!log->bytesTransferred.display.points.empty())
        fillBytesGraph(*log, transfer);
    if (!log->fileRead.display.points.empty())
        fillFileReadGraph(*log);
    mLogView->resizeColumnToContents(EventLogModel::TimeColumn);
    mLogView->resizeColumnToContents(EventLogModel::EventColumn);
    if (atBottom)
        mLogView->scrollToBottom();
}

void TransferDetailsWidget::fillBytesGraph(const monitor::EventLog& log, const monitor::Transfer& transfer)
{
    const GraphSeries& bytes = log.bytesTransferred.display;
    const GraphSeries& throughput = log.throughput.display;
    // Both rates share the right axis: the higher of the two sets its top, so that
    // neither line leaves the plot.
    double highestRate = 0.0;
    for (const GraphSeries* rate : {&throughput, &log.sendRate.display}) {
        if (!rate->points.empty())
            highestRate = std::max(highestRate, rate->maxY);
    }
    // With peaks of 40 and 50 Mbit/s the axis ends at 60 Mbit/s.
    const double rateMax = kRateHeadroom * highestRate;
    // Each factor is converted first, so the product is formed in floating point and cannot
    // overflow an integer type.
    const double totalBytes = static_cast<double>(transfer.blockSize) * static_cast<double>(transfer.totalBlocks);

    // The bytes are drawn in their own range, 0 to the total, while the left axis is labelled 0 to
    // 100. The line therefore reads as percent complete: half of the bytes lies at label 50, and
    // the formatter still gives the slot's value in megabytes.
    mGraph1->setSeries(0, GraphWidget::LeftAxis, bytes, {0.0, totalBytes}, megabyteText);
    mGraph1->setSeries(1, GraphWidget::RightAxis, log.sendRate.display, {0.0, rateMax}, megabitText);
    mGraph1->setSeries(2, GraphWidget::RightAxis, throughput, {0.0, rateMax}, megabitText);
    // The empty formatter selects the slot default of one decimal; on the axis below it means no
    // decimals.
    mGraph1->setSeries(3, GraphWidget::LeftAxis, log.retransmitPercentage.display, {0.0, kPercentMax}, {});
    mGraph1->setAxis(GraphWidget::LeftAxis, {0.0, kPercentMax}, {}, 1.0);
    setMegabitAxis(*mGraph1, GraphWidget::RightAxis, rateMax);
    // The byte series sets the time range for the four lines, so they stay aligned on one time
    // axis.
    mGraph1->setXRange(bytes.minX, bytes.maxX);
}

void TransferDetailsWidget::fillFileReadGraph(const monitor::EventLog& log)
{
    const GraphSeries& fileRead = log.fileRead.display;
    const GraphSeries& netSend = log.netSend.display;
    // Each line is scaled to its own maximum, without headroom, and has its own axis. Equal
    // heights in this graph do not mean equal rates; the labels on each side do.
    mGraph2->setSeries(0, GraphWidget::LeftAxis, fileRead, {0.0, fileRead.maxY}, megabitText);
    mGraph2->setSeries(1, GraphWidget::RightAxis, netSend, {0.0, netSend.maxY}, megabitText);
    setMegabitAxis(*mGraph2, GraphWidget::LeftAxis, fileRead.maxY);
    setMegabitAxis(*mGraph2, GraphWidget::RightAxis, netSend.maxY);
    mGraph2->setXRange(fileRead.minX, fileRead.maxX);
}

QString TransferDetailsWidget::megabyteText(double bytes)
{
    // 1572864 bytes read as 1.5.
    return fixedText(bytes / kBytesPerMegabyte, 1);
}

QString TransferDetailsWidget::megabitText(double bits)
{
    const double megabits = bits / kBitsPerMegabit;
    // At least two and at most five decimals, so small rates stay readable: 2.5 Mbit/s reads 2.50
    // and 0.0004 reads 0.0004. A whole number comes back as -1 and gets one decimal, so 12 reads
    // 12.0.
    const int decimals = decimalsFor(megabits, 2, 5);
    return fixedText(megabits, decimals < 0 ? 1 : decimals);
}

int TransferDetailsWidget::axisDecimals(double maximum)
{
    // A whole maximum comes back as -1 and is raised to 0 decimals: 60000000 is labelled 60.
    // Otherwise one to four decimals result.
    return std::max(0, decimalsFor(maximum / kBitsPerMegabit, 0, 4));
}
