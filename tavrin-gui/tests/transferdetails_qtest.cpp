// The parts of the transfer details that need no server: the rate graph (layout
// rules, time labels, the copy as comma-separated text, hovering, where a series is
// drawn), the label formats of the graphs, the file filter, the list models and the
// copy of selected cells as text.
#include "core/graphseries.h"
#include "locations/locationmodel.h"
#include "logcapture.h"
#include "transfers/details/detailstreeviewbase.h"
#include "transfers/details/eventlogmodel.h"
#include "transfers/details/eventlogview.h"
#include "transfers/details/fileslistfilter.h"
#include "transfers/details/fileslistmodel.h"
#include "transfers/details/graphwidget.h"
#include "transfers/details/transferdetailswidget.h"
#include "transfers/details/transferstatsmodel.h"
#include "transfers/details/transferstatsview.h"
#include "transfers/transfersmonitor.h"

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QSignalSpy>
#include <QtTest>

#include <ctime>

#include <memory>
#include <stdexcept>

namespace {

// Builds the series point by point through addPoint, in the order given.
GraphSeries seriesOf(const char* name, std::initializer_list<GraphSeries::Point> points)
{
    GraphSeries series(name);
    for (const auto& [x, y] : points)
        series.addPoint(x, y);
    return series;
}

// Copies the items into a shared list, the form in which the files model takes them.
monitor::ManifestFilesRef filesOf(std::initializer_list<monitor::ManifestItem> items)
{
    return std::make_shared<std::vector<monitor::ManifestItem>>(items);
}

// How many pixels of `image` inside `area` have the hue of `colour`, clearly
// coloured (the line, not its faint fill).
int pixelsNear(const QImage& image, const QRect& area, const QColor& colour)
{
    int count = 0;
    // Both loops include the last row and column, because QRect's bottom() and right() are the
    // last pixels inside it. The area must lie within the image.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Saturation is tested first: greys have no hue and report -1, and the pale fill below
            // the line has the right hue but too little colour.
            if (pixel.hsvSaturation() > 60 && std::abs(pixel.hsvHue() - colour.hsvHue()) < 20)
                ++count;
        }
    }
    return count;
}

// The process runs in `zone` (a POSIX TZ text) while this lives; the test
// environment pins UTC, under which local and UTC times cannot be told apart.
class LocalZone final
{
public:
    // The old value is saved before the body overwrites it. POSIX offsets are what is added to
    // local time to get UTC, so "UTC-2" is a zone two hours ahead of UTC.
    explicit LocalZone(const char* zone)
        : mSaved(qgetenv("TZ"))
    {
        // The C library caches the zone, so the variable alone is not enough: tzset() makes it
        // read the new value.
        qputenv("TZ", zone);
        ::tzset();
    }
    ~LocalZone()
    {
        qputenv("TZ", mSaved);
        ::tzset();
    }
    // A copy would restore the saved zone a second time, possibly while the other object still
    // needs its own.
    Q_DISABLE_COPY_MOVE(LocalZone)

private:
    QByteArray mSaved;
};

} // namespace

class TransferDetailsTest final : public QObject
{
    Q_OBJECT

private slots:
    // Runs before the first test, so texts that follow the default locale come out the same on
    // every machine.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    // Grid steps by plot height and time ticks by plot width, on a real widget too.
    void graphLayoutFollowsThePlotSize_data()
    {
        QTest::addColumn<int>("plotWidth");
        QTest::addColumn<int>("plotHeight");
        QTest::addColumn<int>("ticks");
        QTest::addColumn<int>("steps");
        // The two rows sit on either side of the limits: a plot of 749 by 349 still gets 5 ticks
        // and 5 steps, one pixel more each way gives 10 and 10.
        QTest::newRow("small") << 749 << 349 << 5 << 5;
        QTest::newRow("large") << 750 << 350 << 10 << 10;
    }
    void graphLayoutFollowsThePlotSize()
    {
        QFETCH(int, plotWidth);
        QFETCH(int, plotHeight);
        QFETCH(int, ticks);
        QFETCH(int, steps);
        GraphWidget graph;
        // The margins are added so that the plot itself, not the widget, has the row's size. The
        // size is then compared before the ticks and steps, so a window of another size is not
        // mistaken for a wrong limit.
        graph.resize(plotWidth + GraphWidget::kMarginLeft + GraphWidget::kMarginRight,
                     plotHeight + GraphWidget::kMarginTop + GraphWidget::kMarginBottom);
        graph.show();
        QVERIFY(QTest::qWaitForWindowExposed(&graph));
        QCOMPARE(graph.plotRect().size(), QSizeF(plotWidth, plotHeight));
        QCOMPARE(GraphWidget::timeTicks(graph.plotRect().width()), ticks);
        QCOMPARE(GraphWidget::gridSteps(graph.plotRect().height()), steps);
    }

    void timeLabelsCountFromTheStartOfTheRange()
    {
        // Five labels enclose four intervals: 3600 seconds / 4 is 900, a label every 15 minutes.
        QCOMPARE(GraphWidget::timeLabels(0, 3600, 5),
                 (QStringList {QStringLiteral("0:00:00"), QStringLiteral("0:15:00"), QStringLiteral("0:30:00"),
                               QStringLiteral("0:45:00"), QStringLiteral("1:00:00")}));
        // The range's own start is 0:00:00.
        QCOMPARE(GraphWidget::timeLabels(100, 160, 5).last(), QStringLiteral("0:01:00"));
    }

    void copyGivesCommaSeparatedSeriesAndSaysSo()
    {
        GraphWidget graph;
        QSignalSpy copied(&graph, &GraphWidget::dataCopiedToClipboard);
        // Copying an empty graph is no error: the clipboard ends up empty and the signal is still
        // emitted.
        graph.copyToClipboard();
        QCOMPARE(QApplication::clipboard()->text(), QString());
        QCOMPARE(copied.count(), 1);

        graph.setSeries(1, GraphWidget::RightAxis, seriesOf("send rate", {{10, 5}, {11, 7}}), {0, 10}, {});
        // Times count from the series' first x, so 10 and 11 become 0 and 1. A blank line closes
        // the series, and the unused slot 0 leaves no trace.
        QCOMPARE(graph.csvText(), QStringLiteral("time, send rate\n0.000000, 5.000000\n1.000000, 7.000000\n\n"));
        // The Copy key does the same.
        graph.show();
        QVERIFY(QTest::qWaitForWindowExposed(&graph));
        QTest::keySequence(&graph, QKeySequence::Copy);
        QCOMPARE(QApplication::clipboard()->text(), graph.csvText());
        // The count rises by exactly one, so the key press copied once.
        QCOMPARE(copied.count(), 2);
    }

    void slotsOutsideTheFiveThrowAndClearStartsOver()
    {
        GraphWidget graph;
        // Valid slots are 0 to 4. One index just beyond each end is tried, as a negative one must
        // not slip through an upper-bound check.
        QVERIFY_EXCEPTION_THROWN(graph.setSeries(5, GraphWidget::LeftAxis, GraphSeries(), {0, 1}, {}),
                                 std::out_of_range);
        QVERIFY_EXCEPTION_THROWN(graph.setSeries(-1, GraphWidget::LeftAxis, GraphSeries(), {0, 1}, {}),
                                 std::out_of_range);
        graph.setSeries(0, GraphWidget::LeftAxis, seriesOf("a", {{0, 1}, {2, 3}}), {0, 4}, {});
        graph.setAxis(GraphWidget::LeftAxis, {0, 4}, {}, 1.0);
        // The scale is 1 divided by the length of the range, here 1 / 2 = 0.5.
        graph.setXRange(0, 2);
        QCOMPARE(graph.xScale(), 0.5);
        // A range without length gives scale 0 rather than a division by zero.
        graph.setXRange(3, 3);
        QCOMPARE(graph.xScale(), 0.0);
        // Clearing restores the starting state throughout: an empty series named "unnamed", the
        // axis switched off, and the x range 0 to 1 with scale 1.
        graph.clear();
        QVERIFY(graph.series(0).points.empty());
        QCOMPARE(graph.series(0).name, std::string("unnamed"));
        QVERIFY(!graph.axisEnabled(GraphWidget::LeftAxis));
        QCOMPARE(graph.xMin(), 0.0);
        QCOMPARE(graph.xMax(), 1.0);
        QCOMPARE(graph.xScale(), 1.0);
        QCOMPARE(graph.csvText(), QString());
    }

    // A flat series at half its range is drawn across the middle of the plot, in its
    // colour; the hover cursor comes in the plot and goes in the margins.
    void seriesAreDrawnWhereTheyBelongAndHoverFollowsThePointer()
    {
        GraphWidget graph;
        graph.resize(400, 248);
        // 50 in a range of 0 to 100 lies at half height, so the line must run through the centre
        // of the plot.
        graph.setSeries(0, GraphWidget::LeftAxis, seriesOf("flat", {{0, 50}, {10, 50}}), {0, 100}, {});
        graph.setXRange(0, 10);
        graph.show();
        QVERIFY(QTest::qWaitForWindowExposed(&graph));
        const QRectF plot = graph.plotRect();
        // The colour is taken from the widget itself, so the test holds for whatever palette is in
        // use.
        const QColor colour = graph.colours().series[0];
        const QImage image = graph.grab().toImage();
        const int middle = static_cast<int>(plot.center().y());
        // The strip is 100 pixels wide and reaches two rows above and below the middle. A full
        // line colours at least about 100 pixels; asking for more than 50 leaves room for
        // smoothing. Image and widget coordinates agree here at a device pixel ratio of 1.
        QVERIFY(pixelsNear(image, QRect(int(plot.left()) + 20, middle - 2, 100, 5), colour) > 50);
        // A strip near the top of the plot must hold none of the colour; without this check, a
        // plot painted all over would pass.
        QCOMPARE(pixelsNear(image, QRect(int(plot.left()) + 20, int(plot.top()) + 5, 100, 20), colour), 0);

        QTest::mouseMove(&graph, plot.center().toPoint());
        // Polled, since the pointer's move may reach the widget only through the event loop.
        QTRY_VERIFY(graph.hovering());
        QTest::mouseMove(&graph, QPoint(5, 5));
        QTRY_VERIFY(!graph.hovering());
    }

    void graphLabelFormats_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        // Megabytes divide by 1048576, megabits in the rows below by 1000000.
        QTest::newRow("megabytes") << "MB" << 3.5 * 1048576 << "3.5";
        QTest::newRow("whole megabits") << "Mbit" << 2e6 << "2.0";
        QTest::newRow("half megabit") << "Mbit" << 1.5e6 << "1.50";
        QTest::newRow("fine megabits") << "Mbit" << 1234567.0 << "1.23";
        // 1.000001 counts as a whole number and is shown with one decimal, unlike 1.5, which gets
        // two.
        QTest::newRow("tiny fraction") << "Mbit" << 1000001.0 << "1.0";
        QTest::newRow("axis whole") << "axis" << 2e6 << "0";
        QTest::newRow("axis half") << "axis" << 2.5e6 << "1";
        // The axis rows expect a number of decimals, not a label. 2.00003 would need five, but the
        // answer is 4.
        QTest::newRow("axis fine") << "axis" << 2.00003e6 << "4";
    }
    void graphLabelFormats()
    {
        QFETCH(QString, kind);
        QFETCH(double, value);
        QFETCH(QString, text);
        if (kind == QLatin1String("MB"))
            QCOMPARE(TransferDetailsWidget::megabyteText(value), text);
        else if (kind == QLatin1String("Mbit"))
            QCOMPARE(TransferDetailsWidget::megabitText(value), text);
        else
            QCOMPARE(QString::number(TransferDetailsWidget::axisDecimals(value)), text);
    }

    void fileFilterMatchesPathsWithoutCase()
    {
        FilesListModel files;
        FilesListFilter filter;
        // Connected while the model is still empty, so the later setFiles must reach the filter
        // through the model's signals.
        filter.setSourceModel(&files);
        QCOMPARE(filter.rowCount(), 0);
        files.setFiles(filesOf({{10, QStringLiteral("/a/report.pdf")},
                                {20, QStringLiteral("/a/Q1-Report.docx")},
                                {30, QStringLiteral("/a/notes.txt")}}));
        QCOMPARE(filter.rowCount(), 3);
        filter.setFilterText(QStringLiteral("REPORT"));
        QCOMPARE(filter.rowCount(), 2);
        // Row numbers here are the filter's. The second match is Q1-Report.docx, so the order of
        // the source is kept.
        QCOMPARE(filter.index(1, FilesListModel::PathColumn).data().toString(), QStringLiteral("/a/Q1-Report.docx"));
        // An empty filter text lets everything through again.
        filter.setFilterText(QString());
        QCOMPARE(filter.rowCount(), 3);
    }

    void listModelsShowTheirRecordsForDisplayOnly()
    {
        FilesListModel files;
        // The second item has the marker size of a failed listing: its path column carries the
        // message, and its size cell must stay empty instead of showing the marker as a number.
        files.setFiles(filesOf({{1536, QStringLiteral("/x/a.bin")},
                                {monitor::kFailedManifestItemSize, QStringLiteral("Could not read the files")}}));
        QCOMPARE(files.rowCount(), 2);
        // 1536 / 1024 = 1.5, shown with three decimals.
        QCOMPARE(files.index(0, FilesListModel::SizeColumn).data().toString(), QStringLiteral("1.500 K"));
        QVERIFY(!files.index(1, FilesListModel::SizeColumn).data().isValid());
        QCOMPARE(files.index(1, FilesListModel::PathColumn).data().toString(),
                 QStringLiteral("Could not read the files"));
        QVERIFY(!files.index(0, FilesListModel::PathColumn).data(Qt::ToolTipRole).isValid());
        QVERIFY(!files.index(2, 0).isValid());

        EventLogModel events;
        auto log = std::make_shared<monitor::EventLog>();
        // Event times are microseconds since 1970: 1700000000000000 is 1700000000 seconds,
        // 22:13:20 UTC on 14 November 2023.
        log->entries.push_back({1700000000000000ull, QStringLiteral("transferCreated"), QStringLiteral("<b>a</b>=1")});
        events.setEventLog(log);
        QCOMPARE(events.rowCount(), 1);
        QCOMPARE(events.index(0, EventLogModel::TimeColumn).data().toString(), QStringLiteral("14-Nov-2023 22:13:20"));
        {
            // Shown in the local time of the user, two hours east of UTC here.
            const LocalZone zone("UTC-2");
            // The same model, with no new log set, now gives another text, so the time is
            // formatted when it is asked for. Storing the text in setEventLog would break this.
            QCOMPARE(events.index(0, EventLogModel::TimeColumn).data().toString(),
                     QStringLiteral("15-Nov-2023 00:13:20"));
        }
        QCOMPARE(events.index(0, EventLogModel::EventColumn).data().toString(), QStringLiteral("transferCreated"));
        // The model passes the markup on untouched; removing it is left to the copying of cells.
        QCOMPARE(events.index(0, EventLogModel::DetailsColumn).data().toString(), QStringLiteral("<b>a</b>=1"));
        // The model holds the log itself, not a copy.
        QCOMPARE(events.eventLog().get(), log.get());
        // A null log is allowed and means no rows.
        events.setEventLog(nullptr);
        QCOMPARE(events.rowCount(), 0);
    }

    // The monitor holds its times in UTC; the panel shows them in the user's zone.
    void startAndEndTimesAreLocal()
    {
        TransfersMonitor monitor;
        monitor::Transfer transfer;
        transfer.id = "local-times";
        transfer.status = monitor::Status::Complete;
        transfer.server.monitorId = 1;
        transfer.metrics.start = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
        transfer.metrics.end = transfer.metrics.start.addSecs(90);
        // The panel is given nothing but the transfer's id, so the record has to be in the monitor
        // before setTransfer is called.
        monitor.onTransfersUpdate(1, std::make_shared<std::vector<monitor::Transfer>>(1, transfer));

        const LocalZone zone("UTC-2");
        TransferDetailsWidget details;
        details.setTransfer(transfer.id);
        details.refresh();
        // 22:13:20 UTC plus two hours falls on the next day, so a missing conversion shows in the
        // date as well. The end, 90 seconds later, reads 00:14:50.
        QCOMPARE(details.statsModel()->value(TransferStatsModel::StartTimeRow),
                 QStringLiteral("Wed Nov 15 00:13:20 2023"));
        QCOMPARE(details.statsModel()->value(TransferStatsModel::EndTimeRow),
                 QStringLiteral("Wed Nov 15 00:14:50 2023"));
    }

    // Label, comma, value per row; an empty value adds no line break, so the next
    // row continues on the same line; plain cells keep every character, markup of
    // rich cells goes.
    void copiedCellsReadAsText()
    {
        TransferStatsModel stats;
        stats.setValue(TransferStatsModel::StatusRow, QStringLiteral("complete"));
        stats.setValue(TransferStatsModel::DurationRow, QStringLiteral("0:00:12"));
        // A plain cell whose text looks like markup: a path may contain such characters, and the
        // copy must not alter them.
        stats.setValue(TransferStatsModel::DestinationRow, QStringLiteral("/in/report <draft> &amp; <b>x</b>.pdf"));
        TransferStatsView view;
        view.setModel(&stats);
        view.setSelectionMode(QAbstractItemView::ExtendedSelection);
        const auto selectRow = [&view, &stats](int row) {
            view.selectionModel()->select(stats.index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        };
        // Selected from the bottom up on purpose: the text must come in row order, not in the
        // order of selection.
        selectRow(TransferStatsModel::DurationRow);
        selectRow(TransferStatsModel::StatusRow);
        QCOMPARE(selectionText(view), QStringLiteral("Status, complete\nDuration, 0:00:12\n"));
        // This row has no value and lies between the other two, so its label and comma run into
        // the Duration line.
        selectRow(TransferStatsModel::EndTimeRow);
        QCOMPARE(selectionText(view), QStringLiteral("Status, complete\nEnd time, Duration, 0:00:12\n"));
        view.clearSelection();
        selectRow(TransferStatsModel::DestinationRow);
        QCOMPARE(selectionText(view), QStringLiteral("Destination, /in/report <draft> &amp; <b>x</b>.pdf\n"));

        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.setFocus();
        QTest::keySequence(&view, QKeySequence::Copy);
        QCOMPARE(QApplication::clipboard()->text(), selectionText(view));

        EventLogModel events;
        auto log = std::make_shared<monitor::EventLog>();
        // Details of events are rich text: in the copy the tags go and &nbsp; becomes an ordinary
        // space.
        log->entries.push_back({0, QStringLiteral("transferUpdated"), QStringLiteral("<b>status</b>=complete&nbsp;x")});
        events.setEventLog(log);
        EventLogView eventsView;
        eventsView.setModel(&events);
        eventsView.selectionModel()->select(events.index(0, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
        eventsView.copySelection();
        // Only the end is compared, because the time at the start of the line depends on the zone
        // the test runs in.
        QVERIFY2(QApplication::clipboard()->text().endsWith(QStringLiteral(", transferUpdated, status=complete x\n")),
                 qPrintable(QApplication::clipboard()->text()));
    }

    // The statistics follow every poll that changes what they show, also when only the
    // snapshot moved (a running transfer's duration), and a poll that brings the same
    // record again leaves them as they are.
    void statisticsFollowThePolls()
    {
        const LocationModel locations;
        TransfersMonitor monitor;
        monitor::Transfer running;
        running.id = "7";
        running.status = monitor::Status::Sending;
        running.totalBytes = 4096;
        running.startTime = 1700000000000000;
        // Times are in microseconds, so this snapshot lies two seconds after the start.
        running.snapshotTime = running.startTime + 2000000;
        running.transferThroughputRate = 800.0;
        // Takes the record by value: the metrics are worked out afresh from the raw fields for
        // each poll, and the caller's record stays as it was.
        const auto poll = [&monitor](monitor::Transfer record) {
            record.metrics = monitor::transferMetrics(record);
            monitor.onTransfersUpdate(1, std::make_shared<std::vector<monitor::Transfer>>(1, record));
        };
        poll(running);
        TransferDetailsWidget details;
        details.setTransfer(running.id);
        const TransferStatsModel& stats = *details.statsModel();
        // Both starting texts are kept as copies, since the model behind the reference changes
        // with the refreshes below.
        const QString twoSeconds = stats.value(TransferStatsModel::DurationRow);
        const QString rate = stats.value(TransferStatsModel::RateRow);

        // Attached after the first fill, so it counts what the repeated poll changes, which must
        // be nothing.
        QSignalSpy changed(details.statsModel(), &QAbstractItemModel::dataChanged);
        poll(running);
        details.refresh();
        QCOMPARE(changed.count(), 0);

        // Moves the snapshot alone, by 60 seconds. The transfer is still sending, so its duration
        // grows from 2 to 62 seconds although no other field changed.
        running.snapshotTime += 60000000;
        poll(running);
        details.refresh();
        QVERIFY(stats.value(TransferStatsModel::DurationRow) != twoSeconds);
        running.transferThroughputRate = 1600.0;
        poll(running);
        details.refresh();
        QVERIFY(stats.value(TransferStatsModel::RateRow) != rate);
        running.status = monitor::Status::Complete;
        poll(running);
        details.refresh();
        QCOMPARE(stats.value(TransferStatsModel::StatusRow), QStringLiteral("complete"));
    }
};

int main(int argc, char** argv)
{
    logCapture();
    // Widgets and the clipboard need the application object, so it is built before the tests run
    // and is destroyed after them.
    QApplication app(argc, argv);
    TransferDetailsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "transferdetails_qtest.moc"
