/*
 * Shows a connection test as a modal window and drives the thread object that runs it. A run
 * starts in runTests, which empties the old rows and starts the thread; onResultAvailable then
 * fills the tree row of each published result, and onTestFinished loads the HTML report and frees
 * the button. Both thread signals are queued to the GUI thread in the order they were emitted, so
 * the last result is shown before the report. A location or link has to be set first, since the
 * button stays disabled until then.
 */
#include "connectiontestdialog.h"

#include "core/guihelpers.h"
#include "core/statusrelay.h"
#include "debug.h"
#include "kit/dialogbanner.h"
#include "locationtitle.h"
#include "kit/dialogform.h"
#include "kit/scrollablepropertywidget.h"

#include <QBrush>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QSpacerItem>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QVariant>

using connection_test::Stage;

namespace {

// Unscoped, so the values pass directly as the int columns Qt expects. They must match the order
// of the three header labels set in build.
enum Column : int { TestColumn = 0, ResultColumn = 1, DetailsColumn = 2 };

// Holds no stage number: a row's position in kStageRows is what links it to its stage, so a new
// entry has to go in at its stage's position.
struct StageRow
{
    const char* name;
    // Qt picks the format from the text: entries that begin with a tag are shown as rich text, the
    // others as plain text.
    const char* toolTip;
};

// One row per stage, in stage order.
const StageRow kStageRows[] = {
    {"Connectivity", "Attempts to establish a connection to a Tavrin server."},
    {"Server info", "Retrieve information about the server, and ensure that it is compatible with the client."},
    {"Credentials", "Authorize access to the server with the location's user name and password."},
    {"Discovery",
     "<p>Verify that the sender and receiver can see each other's IP addresses and ports.</p><p>This test will "
     "attempt to establish an outbound communication path through any network routers or firewalls.</p><p>If this "
     "test fails, then there might a firewall present on the network that is blocking Tavrin's connectivity to the "
     "Internet.</p><p>As a possible remedy, enable <i>NAT Traversal</i> in the application settings.</p>"},
    {"Ping", "<p>Verify that the sender and receiver can exchange data over UDP.</p>"},
    {"Transfer", "<p>Verify that the sender and receiver can successfully negotiate a transfer.</p>"},
};

// A section banner as the form has them: dark, 56 pixels high, the title on the left.
QWidget* sectionBanner(const QString& objectName, const QString& layoutName, const QString& labelName,
                       const QString& title, QWidget* parent)
{
    // The helper's banner must come with a layout, because the lines below use it without a check.
    QWidget* banner = DialogForm::sectionBanner(objectName, labelName, title, QMargins(16, 0, 16, 0), parent);
    banner->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    banner->layout()->setObjectName(layoutName);
    banner->layout()->setSpacing(0);
    return banner;
}

} // namespace

// The widgets of the dialog, by the object names its style and tests know.
struct ConnectionTestDialog::Form
{
    void build(QWidget* parent);

    // Plain pointers: the widgets belong to their Qt parents, so destroying the Form deletes none
    // of them.
    QWidget* testsSection = nullptr;
    QTreeWidget* results = nullptr;
    QWidget* runSection = nullptr;
    QToolButton* startTestButton = nullptr;
    QWidget* reportSection = nullptr;
    QTextEdit* report = nullptr;
};

// Makes the three sections as children of the parent but puts them in no outer layout; the
// constructor does that and decides their order.
void ConnectionTestDialog::Form::build(QWidget* parent)
{
    testsSection = new QWidget(parent);
    testsSection->setObjectName(QStringLiteral("TestsSection"));
    auto* testsLayout = new QVBoxLayout(testsSection);
    testsLayout->setContentsMargins(0, 0, 0, 0);
    testsLayout->setSpacing(0);
    testsLayout->addWidget(sectionBanner(QStringLiteral("TestsBanner"), QStringLiteral("horizontalLayout"),
                                         QStringLiteral("label"), ConnectionTestDialog::tr("Tests"), testsSection));

    results = new QTreeWidget(testsSection);
    results->setObjectName(QStringLiteral("results"));
    results->setColumnCount(3);
    results->setHeaderLabels(
        {ConnectionTestDialog::tr("Test"), ConnectionTestDialog::tr("Result"), ConnectionTestDialog::tr("Details")});
    results->setMinimumHeight(180);
    results->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    results->setFocusPolicy(Qt::NoFocus);
    results->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    results->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // With both scroll bars off, a row outside the visible area could not be reached, so the tree
    // takes its height from its contents, with 180 pixels as the least.
    results->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    results->setEditTriggers(QAbstractItemView::NoEditTriggers);
    results->setDropIndicatorShown(false);
    results->setAlternatingRowColors(false);
    results->setSelectionMode(QAbstractItemView::NoSelection);
    results->setRootIsDecorated(false);
    results->setUniformRowHeights(true);
    results->setItemsExpandable(false);
    results->setExpandsOnDoubleClick(false);
    results->header()->setCascadingSectionResizes(false);
    results->header()->setDefaultSectionSize(60);
    testsLayout->addWidget(results);

    runSection = new QWidget(parent);
    runSection->setObjectName(QStringLiteral("RunSection"));
    auto* runLayout = new QHBoxLayout(runSection);
    runLayout->setContentsMargins(0, 0, 0, 16);
    runLayout->setSpacing(0);
    // Equal expanding spacers on both sides keep the button centred at any width.
    runLayout->addSpacerItem(new QSpacerItem(62, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    startTestButton = new QToolButton(runSection);
    startTestButton->setObjectName(QStringLiteral("startTestButton"));
    startTestButton->setText(ConnectionTestDialog::tr("Run Tests"));
    startTestButton->setMinimumSize(175, 33);
    runLayout->addWidget(startTestButton);
    runLayout->addSpacerItem(new QSpacerItem(62, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));

    reportSection = new QWidget(parent);
    reportSection->setObjectName(QStringLiteral("ReportSection"));
    auto* reportLayout = new QVBoxLayout(reportSection);
    reportLayout->setContentsMargins(0, 0, 0, 0);
    reportLayout->setSpacing(0);
    reportLayout->addWidget(sectionBanner(QStringLiteral("reportBanner"), QStringLiteral("horizontalLayout_3"),
                                          QStringLiteral("reportLabel"), ConnectionTestDialog::tr("Report"),
                                          reportSection));
    report = new QTextEdit(reportSection);
    report->setObjectName(QStringLiteral("report"));
    report->setAutoFillBackground(true);
    report->setUndoRedoEnabled(false);
    report->setReadOnly(true);
    // Has to follow setReadOnly, which replaces the interaction flags with its own; this adds
    // selection by keyboard.
    report->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    report->setProperty("logStyle", true);
    report->setPlaceholderText(ConnectionTestDialog::tr("   To begin, click on the Run Tests button."));
    reportLayout->addWidget(report);
}

// The test gets no Qt parent on purpose: a parent would delete it along with the dialog, and a
// QThread must not be destroyed while it runs.
ConnectionTestDialog::ConnectionTestDialog(QWidget* parent)
    : QDialog(parent)
    , mUi(std::make_unique<Form>())
    , mTest(new ConnectionTest)
{
    ZV_ASSERT(parent);
    setObjectName(QStringLiteral("ConnectionTestDialog"));
    setWindowTitle(tr("Connection Test"));
    setModal(true);
    // Without a system frame, the window is closed through the banner and resized through the size
    // grip.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setSizeGripEnabled(true);

    mUi->build(this);
    QList<QTreeWidgetItem*> rows;
    for (const StageRow& stage : kStageRows) {
        auto* row = new QTreeWidgetItem;
        row->setText(TestColumn, QString::fromLatin1(stage.name));
        row->setToolTip(TestColumn, QString::fromLatin1(stage.toolTip));
        rows.append(row);
    }
    // Compares the count only, not the order. A stage without a row would have its results dropped
    // in onResultAvailable.
    ZV_ASSERT(rows.size() == static_cast<int>(connection_test::Stage::Max));
    mUi->results->addTopLevelItems(rows);
    mUi->results->resizeColumnToContents(TestColumn);

    mFrame = new ScrollablePropertyWidget(tr("Connection Test"), this);
    // The title may carry markup of its own ("<i>unnamed location</i>"); names are escaped.
    mFrame->banner()->titleLabel()->setTextFormat(Qt::RichText);
    mFrame->contentLayout()->addWidget(mUi->testsSection);
    mFrame->contentLayout()->addWidget(mUi->reportSection);
    mFrame->contentLayout()->addWidget(mUi->runSection);
    mFrame->finishScroll();
    mFrame->transferLayout(this);
    placeDialog(this, parent, QSize(700, 520), QSize(700, 800));

    connect(mUi->startTestButton, &QToolButton::clicked, this, &ConnectionTestDialog::runTests);
    connect(mTest, &ConnectionTest::resultAvailable, this, &ConnectionTestDialog::onResultAvailable,
            Qt::QueuedConnection);
    connect(mTest, &QThread::finished, this, &ConnectionTestDialog::onTestFinished, Qt::QueuedConnection);
    // Rejecting hides the dialog but does not stop the test; a run goes on until it ends or the
    // dialog is destroyed.
    connect(mFrame, &ScrollablePropertyWidget::close, this, &QDialog::reject);
    relayStatus(this);

    mUi->startTestButton->setEnabled(false);
}

ConnectionTestDialog::~ConnectionTestDialog()
{
    // Nothing of a run still ending reaches the dialog any more.
    disconnect(mTest, nullptr, this, nullptr);
    // Interrupt comes first so that the run is already ending when it is let go of. After retire
    // the object may delete itself, so mTest must not be used again.
    mTest->interrupt();
    mTest->retire();
}

// The text is taken as rich text, so callers escape names and links before passing them in.
void ConnectionTestDialog::setTitle(const QString& html)
{
    mFrame->banner()->titleLabel()->setText(html);
}

// Returns the markup as it was set, not the visible text: a link with "a&b" reads back as
// "a&amp;b".
QString ConnectionTestDialog::title() const
{
    return mFrame->banner()->titleLabel()->text();
}

// Call it before showing the dialog, as showEvent looks at this location to decide whether to
// start at once.
void ConnectionTestDialog::setLocation(const Location& location)
{
    mTest->setLocation(location);
    setTitle(locationTitle(tr("Testing %1"), location));
    mUi->startTestButton->setEnabled(true);
}

void ConnectionTestDialog::setSharedLink(const QString& link, const QString& passphrase)
{
    mTest->setSharedLink(link, passphrase);
    setTitle(QStringLiteral("Testing link: %1").arg(link.toHtmlEscaped()));
    mUi->startTestButton->setEnabled(true);
}

// Starts a run only when the test is idle and the location has a name, an address and a nonzero
// control port; with port 0 the user has to click. A later show event that meets these conditions
// starts another run.
void ConnectionTestDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    const Location& location = mTest->location();
    if (!mTest->isRunning() && !location.mName.isEmpty() && !location.mAddress.isEmpty() &&
        location.apiControlPort != 0)
        runTests();
}

// Disabling the button before the start keeps a second click from starting an overlapping run;
// onTestFinished enables it again.
void ConnectionTestDialog::runTests()
{
    // A placeholder is visible only while the report is empty, which clearResults brings about.
    mUi->report->setPlaceholderText(tr("   Running Tests..."));
    clearResults();
    mUi->startTestButton->setText(tr("Running Tests..."));
    mUi->startTestButton->setEnabled(false);
    mTest->startTest();
}

void ConnectionTestDialog::clearResults()
{
    for (int row = 0; row < mUi->results->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = mUi->results->topLevelItem(row);
        item->setText(ResultColumn, QString());
        item->setText(DetailsColumn, QString());
    }
    mUi->report->clear();
}

void ConnectionTestDialog::onResultAvailable(connection_test::ResultRef result)
{
    // topLevelItem gives null for an index outside the tree, so a null result and a stage without
    // a row both end here. A second result for the same stage overwrites the first one's row.
    QTreeWidgetItem* row = result ? mUi->results->topLevelItem(result->stage) : nullptr;
    if (!row)
        return;
    // Looked at before pass, so a skipped stage reads "skipped" whatever its pass flag holds.
    if (result->skipped) {
        row->setText(ResultColumn, QStringLiteral("skipped"));
        row->setForeground(ResultColumn, QBrush(Qt::yellow));
    } else if (result->pass) {
        row->setText(ResultColumn, QStringLiteral("pass"));
        row->setForeground(ResultColumn, QBrush(Qt::green));
    } else {
        row->setText(ResultColumn, QStringLiteral("fail"));
        row->setForeground(ResultColumn, QBrush(Qt::red));
    }
    row->setText(DetailsColumn, result->message);
    // A tool tip takes markup: the server's own words are quoted, not obeyed.
    row->setToolTip(DetailsColumn, Qt::convertFromPlainText(result->message));
    mUi->results->resizeColumnToContents(ResultColumn);
}

// Runs after passed, failed and interrupted runs alike, so the button always comes back. The
// report is read only here, when the thread no longer writes it.
void ConnectionTestDialog::onTestFinished()
{
    mUi->report->setHtml(mTest->report());
    // Setting the HTML leaves the view at the top; moving the cursor to the end and making it
    // visible scrolls to the last lines.
    mUi->report->moveCursor(QTextCursor::End);
    mUi->report->ensureCursorVisible();
    mUi->startTestButton->setText(tr("Run Tests"));
    mUi->startTestButton->setEnabled(true);
    emit statusMessage(
        StatusMessage(QStringLiteral("Connection test for location %1 complete.").arg(mTest->location().mName)));
}
