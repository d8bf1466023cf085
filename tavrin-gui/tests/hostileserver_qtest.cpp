// What a server run by someone else sends is shown as text and costs bounded time and
// memory: its messages in the status strip (a real standalone server's refusal that
// repeats a hostile name), names with hidden characters (a real server too), names
// past the bound, values past their types, and a server that lists 100,000 transfers
// and then drops them (scripted peers, for what no real server sends).
#include "app/logwidget.h"
#include "app/statuswidget.h"
#include "applicationmain.h"
#include "core/location.h"
#include "core/servertext.h"
#include "core/statusmessage.h"
#include "elidedlabel.h"
#include "jsonreader.h"
#include "responsiveness.h"
#include "sendreceive/breadcrumbwidget.h"
#include "sendreceive/filebrowsermodel.h"
#include "sendreceive/filebrowsertreeview.h"
#include "sendreceive/lsentry.h"
#include "serversessions.h"
#include "testfiles.h"
#include "scriptedservers.h"
#include "showntext.h"
#include "testpeer.h"
#include "transferservers.h"
#include "kit/plaintextedit.h"
#include "transfers/details/transferdetailswidget.h"
#include "transfers/details/transferstatsmodel.h"
#include "transfers/details/transferstatsview.h"
#include "transfers/transfersmodel.h"
#include "transfers/transfersproxymodel.h"
#include "transfers/transfersmonitor.h"
#include "transfers/transfersrequest.h"
#include "transfers/transferstreeview.h"
#include "transfers/transferswidget.h"
#include "transferstart/remotepath.h"

#include <QElapsedTimer>
#include <QHelpEvent>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolTip>
#include <QtTest>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes (its allocator_interface.h).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <atomic>
#include <iterator>
#include <memory>
#include <string>

using namespace monitortest;
using connectiontest::logIn;
using namespace scripted;

namespace {

constexpr int kWaitMs = 120000;
// Far below what rendering the markup would cost (an image read from /dev/zero grows
// by gigabytes), far above the label's own texts.
constexpr std::size_t kMarkupBudgetBytes = 64u << 20;
// What a server text may grow to where it shows: its bound and the note of its cut.
constexpr int kShownServerText = kMaxServerTextLength + 40;
// Where a report shows (the log adds its time stamp).
constexpr int kShownReport = StatusMessage::kMaxTextLength + 80;
// The GUI thread serves its events within this while a long text is handled; the old
// code took minutes.
constexpr qint64 kServedWithinMs = 2000;
// 10 MB: a server's message or field of this length held the window for minutes.
const std::string kTenMegabytes(10u << 20, 'x');

// A file server played by script whose listing of "/in" fails with `message`.
testpeer::ScriptedPeer::Handler failingListing(const std::string& message)
{
    const testpeer::ScriptedPeer::Handler listing = scriptedListing({});
    return [listing, message](const std::string& request) {
        if (requestName(request) == "getRequestResult" && requestIdOf(request) == 3)
            return std::vector<std::string> {testpeer::reply(false, message)};
        return listing(request);
    };
}

// The transfer manager over a model of its own, shown.
struct ShownManager final
{
    ShownManager()
    {
        panel.setModel(&model);
        panel.resize(1200, 700);
        panel.show();
    }

    TransfersModel model;
    TransfersWidget panel;
};

// The tool tip the view shows when `cell` is hovered; empty when none shows.
QString hoveredToolTip(QAbstractItemView& view, const QModelIndex& cell)
{
    const QPoint at = view.visualRect(cell).center();
    QHelpEvent event(QEvent::ToolTip, at, view.viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(view.viewport(), &event);
    const QString text = QToolTip::isVisible() ? QToolTip::text() : QString();
    QToolTip::hideText();
    return text;
}

// The bytes the program holds on its heap: what it allocated and has not freed,
// whatever the allocator keeps for later.
std::size_t heapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks + mallinfo2().hblkhd;
#endif
}

// Whether the rich text holds an image (which the widget would load) or a link.
bool holdsImageOrLink(const QString& html)
{
    QTextDocument document;
    document.setHtml(html);
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.isImageFormat() || (format.isAnchor() && !format.anchorHref().startsWith("monitorTransfer:")))
                return true;
        }
    }
    return false;
}

} // namespace

class HostileServerTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        testpeer::initOnce();
    }

    // A real server's refusal names the folder that was asked for; the folder's name
    // holds markup (the entities stand for "/", which a name cannot hold). The strip,
    // its tool tip and the label's own tool tip show the text as written, and showing
    // them loads nothing.
    void aServersMessageShowsAsTextInTheStatusStrip()
    {
        connectiontest::StandaloneServer server;
        QVERIFY(server.start());
        // Open tags: a name cannot hold "/".
        const QString name = QStringLiteral("<b>ErrBold<b> <a href=\"file:&#47;&#47;&#47;etc&#47;passwd\">click here<a>"
                                            " <img src=\"file:&#47;&#47;&#47;dev&#47;zero\"> zz");
        // A file, so that listing it is refused.
        writeRandomFile(server.rootPath() + QLatin1Char('/') + name, 16);

        FileBrowserModel model;
        const SharedApi api = logIn(server.port());
        QVERIFY(api);
        QVERIFY(model.setApi(api));
        StatusWidget strip;
        strip.resize(300, 30); // narrow: the text is cut and its label gets a tool tip
        connect(&model, &FileBrowserModel::statusWarning, &strip, &StatusWidget::showStatusWarning);
        QSignalSpy warnings(&model, &FileBrowserModel::statusWarning);
        strip.show();
        QVERIFY(QTest::qWaitForWindowExposed(&strip));

        const std::size_t before = heapInUse();
        model.setNavigationPath(pathFromText(server.rootPath() + QLatin1Char('/') + name));
        QTRY_VERIFY_WITH_TIMEOUT(!warnings.isEmpty(), kWaitMs);
        const QString message = warnings.last().at(0).value<StatusMessage>().text();
        QVERIFY2(message.contains(name.simplified()), qPrintable(message));

        auto* label = strip.findChild<zv::ElidedLabel*>(QStringLiteral("statusText"));
        QVERIFY(label);
        QCOMPARE(shownText(label->text(), label->textFormat()), message);
        QVERIFY(!label->toolTip().isEmpty());
        QCOMPARE(shownText(label->toolTip()), message);
        QCOMPARE(shownText(strip.toolTip()), message);

        // Painted and hovered: the markup's image would be read here.
        strip.grab();
        QToolTip::showText(strip.mapToGlobal(QPoint(5, 5)), strip.toolTip(), &strip);
        QCoreApplication::processEvents();
        QToolTip::showText(label->mapToGlobal(QPoint(5, 5)), label->toolTip(), label);
        QCoreApplication::processEvents();
        QToolTip::hideText();
        const std::size_t after = heapInUse();
        QVERIFY2(after < before + kMarkupBudgetBytes,
                 qPrintable(QStringLiteral("%1 MB more").arg((after - before) >> 20)));
    }

    // Names that pass for other names, from a real server: a right-to-left override
    // and a zero-width space beside the plain name. Each shows what it holds, in the
    // listing and in the breadcrumbs; other names show as they are.
    void namesShowTheirInvisibleCharacters()
    {
        connectiontest::StandaloneServer server;
        QVERIFY(server.start());
        const struct
        {
            QString name;
            QString shown;
        } cases[] = {
            {QStringLiteral("report\u202Etxt.exe"), QStringLiteral("report\\u202Etxt.exe")},
            {QStringLiteral("pass\u200Bwd"), QStringLiteral("pass\\u200Bwd")},
            {QStringLiteral("passwd"), QStringLiteral("passwd")},
            {QStringLiteral("caf\u00E9 \U0001F600"), QStringLiteral("caf\u00E9 \U0001F600")},
        };
        const QString folder = QStringLiteral("in\u2067side");
        QVERIFY(QDir(server.rootPath()).mkpath(folder));
        for (const auto& c : cases)
            writeRandomFile(server.rootPath() + QLatin1Char('/') + folder + QLatin1Char('/') + c.name, 1);

        FileBrowserModel model;
        const SharedApi api = logIn(server.port());
        QVERIFY(api);
        QVERIFY(model.setApi(api));
        const boost::filesystem::path inside = pathFromText(server.rootPath() + QLatin1Char('/') + folder);
        model.setNavigationPath(inside);
        QStringList expected;
        for (const auto& c : cases)
            expected << c.shown;
        expected.sort();
        const auto shownRows = [&model] {
            QStringList rows;
            for (int i = 0; i < model.rowCount(); ++i)
                rows << model.index(i, 0).data(Qt::DisplayRole).toString();
            rows.sort();
            return rows;
        };
        QTRY_COMPARE_WITH_TIMEOUT(shownRows(), expected, kWaitMs);

        BreadCrumbWidget crumbs;
        crumbs.resize(2000, 40);
        crumbs.show();
        QVERIFY(QTest::qWaitForWindowExposed(&crumbs));
        crumbs.setPath(inside);
        const QString shown = shownText(crumbs.crumbLabel()->text(), crumbs.crumbLabel()->textFormat());
        QVERIFY2(shown.endsWith(QStringLiteral("in\\u2067side")), qPrintable(shown));
    }

    // Entries past the name bound, or whose names address another path than the
    // folder's entry, are left out while the listing is read, and the panel says how
    // many; the rest list and paint at once.
    void overLongAndMalformedNamesAreLeftOut()
    {
        const std::string longest(kMaxListedNameBytes, 'k');
        testpeer::ScriptedPeer peer;
        peer.serve(scriptedListing({"\"ok.txt\"", "\"" + std::string(10u << 20, 'x') + "\"", "\"" + longest + "\"",
                                    "\"a/b\"", "\"..\"", "\"\"", "\".\"", "\"/.\""}));
        FileBrowserModel model;
        const SharedApi api = logIn(peer.port());
        QVERIFY(api);
        QVERIFY(model.setApi(api));
        QSignalSpy warnings(&model, &FileBrowserModel::statusWarning);
        FileBrowserTreeView view;
        view.setModel(&model);
        view.resize(900, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        model.setNavigationPath(boost::filesystem::path("/in"));
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), 2, kWaitMs);
        QStringList names;
        for (int i = 0; i < model.rowCount(); ++i)
            names << model.index(i, 0).data(FileBrowserModel::NameRole).toString();
        names.sort();
        QCOMPARE(names, (QStringList {QString::fromStdString("/in/" + longest), QStringLiteral("/in/ok.txt")}));
        QCOMPARE(warnings.count(), 1);
        QCOMPARE(warnings.at(0).at(0).value<StatusMessage>().text(),
                 QStringLiteral("Left out of '/in': 6 entries (a name over 4096 bytes, or not the name of an entry "
                                "in the folder)."));

        view.selectAll();
        QElapsedTimer timer;
        timer.start();
        view.viewport()->repaint();
        const qint64 paintMs = timer.elapsed();
        qInfo("a repaint of the panel took %lld ms", paintMs);
        QVERIFY2(paintMs < GuiResponsiveness::kMaxLateMs, qPrintable(QString::number(paintMs)));
    }

    // A value the records cannot take (a time past any clock, a rate past a double)
    // is refused at every poll and logged once; it shows as the last displayable time
    // and an unknown rate.
    void aValueRefusedAtEveryPollIsLoggedOnce()
    {
        const std::string record = "[{\"transferId\": \"R1\", \"status\": \"sending\", \"priority\": 99999999999,"
                                   " \"requestTime\": 1700000000000000, \"transferSendRate\": 1e308}]";
        logCapture().clear();
        ScriptedSender sender(record);
        sender.start();
        QSignalSpy polls(TransfersMonitor::instance(), &TransfersMonitor::transfersUpdate);
        QTRY_VERIFY_WITH_TIMEOUT(polls.count() >= 4, kWaitMs);
        QCOMPARE(logCapture().matching("value out of range").size(), std::size_t(1));
        QCOMPARE(TransfersMonitor::instance()->transfer("R1").status, monitor::Status::Sending);
    }

    // The one status label whose links the main window follows: an id a server chose
    // stays inside the link's target and shows no markup of its own.
    void aLinkCarriesAServersIdInsideItsTarget()
    {
        const QString id = QStringLiteral("x\"><img src=\"file:///dev/zero\"><a href=\"file:///etc/passwd\">");
        const StatusMessage msg(QStringLiteral("Transfer started"), QStringLiteral("Click to monitor <Transfer>"),
                                QStringLiteral("monitorTransfer:%1").arg(id));
        StatusWidget strip;
        QSignalSpy activated(&strip, &StatusWidget::linkActivated);
        strip.showStatusMessage(msg);
        auto* link = strip.findChild<QLabel*>(QStringLiteral("statusLink"));
        QVERIFY(link);
        QVERIFY(!holdsImageOrLink(link->text()));
        QCOMPARE(shownText(link->text(), link->textFormat()), QStringLiteral("Click to monitor <Transfer>"));
        QTextDocument document;
        document.setHtml(link->text());
        const QTextCharFormat format = document.begin().begin().fragment().charFormat();
        QCOMPARE(format.anchorHref(), QStringLiteral("monitorTransfer:%1").arg(id));
    }

    // A listing error of 10 MB: the Log, the strip and its tool tips hold a bounded
    // part of it, the strip shows the client's own words first, and the window keeps
    // answering meanwhile.
    void aServersLongMessageIsCutWhereverItShows()
    {
        testpeer::ScriptedPeer peer;
        peer.serve(failingListing("BIGERR " + kTenMegabytes));
        FileBrowserModel model;
        const SharedApi api = logIn(peer.port());
        QVERIFY(api);
        QVERIFY(model.setApi(api));
        StatusWidget strip;
        strip.resize(700, 30);
        LogWidget log;
        connect(&model, &FileBrowserModel::statusWarning, &strip, &StatusWidget::showStatusWarning);
        connect(&model, &FileBrowserModel::statusWarning, &log,
                [&log](const StatusMessage& msg) { log.appendMessage(2, msg); });
        QSignalSpy warnings(&model, &FileBrowserModel::statusWarning);
        strip.show();
        log.show();
        QVERIFY(QTest::qWaitForWindowExposed(&strip));

        GuiResponsiveness gui;
        model.setNavigationPath(boost::filesystem::path("/in"));
        QTRY_VERIFY_WITH_TIMEOUT(!warnings.isEmpty(), kWaitMs);
        const QString prefix = QStringLiteral("Unable to retrieve file listing for '/in': BIGERR x");
        const QString note = QStringLiteral("\u2026 (10,485,767 characters)");
        const QString message = warnings.last().at(0).value<StatusMessage>().text();
        QVERIFY2(message.startsWith(prefix) && message.endsWith(note), qPrintable(message.right(80)));
        QVERIFY(message.size() <= kShownServerText + prefix.size());

        auto* label = strip.findChild<zv::ElidedLabel*>(QStringLiteral("statusText"));
        QVERIFY(label);
        QCOMPARE(label->text(), message);
        const QString shown = label->elidedText();
        QVERIFY2(shown.startsWith(QStringLiteral("Unable to retrieve file listing for '/in'")), qPrintable(shown));
        QVERIFY(shownText(label->toolTip()).size() <= kShownReport);
        QVERIFY(shownText(strip.toolTip()).size() <= kShownReport);
        const QString logged = log.textEdit()->toPlainText();
        QVERIFY2(logged.size() <= kShownReport && logged.endsWith(note), qPrintable(logged.right(80)));

        strip.grab();
        log.grab();
        const qint64 worstMs = gui.worstLateMs();
        qInfo("GUI thread held for %lld ms at most", worstMs);
        QVERIFY2(worstMs < kServedWithinMs, qPrintable(QString::number(worstMs)));
    }

    // A label given a megabyte of one word lays out no more of it than its width can
    // show: its size hints and its eliding cost what a short text costs.
    void aLabelsCostDoesNotGrowWithItsText()
    {
        StatusWidget strip;
        strip.resize(500, 30);
        strip.show();
        QVERIFY(QTest::qWaitForWindowExposed(&strip));
        auto* label = strip.findChild<zv::ElidedLabel*>(QStringLiteral("statusText"));
        QVERIFY(label);

        GuiResponsiveness gui;
        strip.showStatusError(StatusMessage(QStringLiteral("Transfer failed: ") + QString(1 << 20, QLatin1Char('y'))));
        QVERIFY(label->text().size() <= kShownReport);
        QVERIFY2(label->elidedText().startsWith(QStringLiteral("Transfer failed: y")), qPrintable(label->elidedText()));
        // Straight into the label, past the reports' bound.
        label->setText(QString(1 << 20, QLatin1Char('z')));
        label->updateElidedText();
        for (int width = 300; width <= 600; width += 20)
            strip.resize(width, 30);
        QCoreApplication::processEvents();
        strip.grab();
        QVERIFY(label->elidedText().size() <= label->width() + 1);
        QVERIFY(label->elidedText().endsWith(QChar(0x2026)));
        QVERIFY(label->minimumSizeHint().width() < 100);
        QVERIFY(label->sizeHint().width() <= label->width() + 40);
        const qint64 worstMs = gui.worstLateMs();
        qInfo("GUI thread held for %lld ms at most", worstMs);
        QVERIFY2(worstMs < kServedWithinMs, qPrintable(QString::number(worstMs)));
    }

    // A transfer record whose errorMessage is 10 MB long: the record keeps a bounded
    // part, and selecting its row and hovering its status in the details cost little.
    // The details of a transfer into the Local location name the folder this client
    // chose, not the path the sending server claims.
    void aLongRecordFieldIsCutWhenTheRecordIsRead()
    {
        const std::string record = "[{\"transferId\": \"E1\", \"status\": \"error\", \"errorMessage\": \"BIG "
            + kTenMegabytes + "\", \"destinationPath\": \"/etc/claimed\", \"owner\": \"alice\"}]";
        const QString dropFolder = QStringLiteral("/home/user/Downloads/chosen");
        TransfersMonitor::instance()->addHistory("E1", Location::ID::createUuid(), Location::localId(), dropFolder);
        ScriptedSender sender(record);
        ShownManager manager;
        TransfersModel& model = manager.model;
        TransfersWidget& panel = manager.panel;
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        sender.start();
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), 1, kWaitMs);
        const monitor::Transfer held = TransfersMonitor::instance()->transfer("E1");
        QVERIFY(held.errorMessage.size() <= static_cast<std::size_t>(kShownServerText));

        GuiResponsiveness gui;
        panel.selectTransfer(QStringLiteral("E1"));
        QCOMPARE(panel.selectedTransferIds().size(), 1);
        panel.showDetails();
        TransferDetailsWidget* details = panel.detailsWidget();
        QVERIFY(details->isVisible());
        const TransferStatsModel& stats = *details->statsModel();
        QTRY_VERIFY_WITH_TIMEOUT(stats.value(TransferStatsModel::StatusRow).startsWith(QStringLiteral("error - BIG x")),
                                 kWaitMs);
        QVERIFY(stats.value(TransferStatsModel::StatusRow).size() <= kShownServerText + 20);
        QCOMPARE(stats.value(TransferStatsModel::DestinationRow), dropFolder);

        auto* view = details->findChild<TransferStatsView*>();
        QVERIFY(view);
        const QString tip = hoveredToolTip(*view, stats.index(TransferStatsModel::StatusRow, TransferStatsModel::ValueColumn));
        QVERIFY2(shownText(tip).startsWith(QStringLiteral("error - BIG x")), qPrintable(tip.left(80)));
        QVERIFY(shownText(tip).size() <= kShownServerText + 20);
        for (int column = 0; column < model.columnCount(); ++column)
            QVERIFY(hoveredToolTip(*panel.treeView(), panel.proxyModel()->index(0, column)).size() <= 4 * kShownServerText);
        panel.grab();
        const qint64 worstMs = gui.worstLateMs();
        qInfo("GUI thread held for %lld ms at most", worstMs);
        QVERIFY2(worstMs < kServedWithinMs, qPrintable(QString::number(worstMs)));
    }

    // A server that lists more transfers than a poll keeps: a line under the manager
    // says how many are not shown, and goes when the server lists fewer again.
    void transfersLeftOutAreCountedUnderTheManager()
    {
        const int cap = static_cast<int>(TransfersRequest::kMaxTransfersPerServer);
        ScriptedSender sender(transferList(cap + 3));
        ShownManager manager;
        const TransfersModel& model = manager.model;
        auto* line = manager.panel.findChild<QLabel*>(QStringLiteral("leftOutTransfers"));
        QVERIFY(line);
        QVERIFY(QTest::qWaitForWindowExposed(&manager.panel));
        sender.start();
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), cap, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(line->isVisible(), kWaitMs);
        QCOMPARE(line->text(), QStringLiteral("3 older transfers of 'SCRIPTED' are not shown."));

        sender.setTransfers(transferList(2));
        QTRY_VERIFY_WITH_TIMEOUT(!line->isVisible(), kWaitMs);
    }

    // 100,000 finished transfers from one server: the panel takes the latest up to
    // the cap, builds their rows while the window keeps answering, and when the
    // server lists a few again the memory they took is freed.
    void aServerWithVeryManyTransfersCostsBoundedTimeAndMemory()
    {
        constexpr int kMany = 100000;
        constexpr int kFew = 8;
        const std::string many = transferList(kMany);
        const std::string few = transferList(kFew);
        ScriptedSender sender(few);
        TransfersModel model;
        TransfersWidget panel;
        panel.setModel(&model);
        panel.resize(1200, 600);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        sender.start();
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), kFew, kWaitMs);
        const std::size_t baseline = heapInUse();

        sender.setTransfers(many);
        GuiResponsiveness gui;
        const int cap = static_cast<int>(TransfersRequest::kMaxTransfersPerServer);
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), cap, kWaitMs);
        const qint64 worstMs = gui.worstLateMs();
        qInfo("GUI thread held for %lld ms at most while %d rows were built", worstMs, cap);
        QVERIFY2(gui.responsive(), qPrintable(QStringLiteral("held %1 ms").arg(worstMs)));
        // The latest ones were kept.
        QVERIFY(model.rowIndex(std::string("T") + std::to_string(kMany - 1)).isValid());
        QVERIFY(!model.rowIndex(std::string("T0")).isValid());
        const std::size_t full = heapInUse();

        sender.setTransfers(few);
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), kFew, kWaitMs);
        // A poll or two later the last large list has been let go of everywhere.
        QSignalSpy polls(TransfersMonitor::instance(), &TransfersMonitor::transfersUpdate);
        QTRY_VERIFY_WITH_TIMEOUT(polls.count() >= 2, kWaitMs);
        const std::size_t after = heapInUse();
        qInfo("heap: %zu MB before, %zu MB with the list, %zu MB after", baseline >> 20, full >> 20, after >> 20);
        // What stays is the connection's buffers, which the next large answer reuses.
        QVERIFY2(after < baseline + (full - baseline) / 2,
                 qPrintable(QStringLiteral("%1 MB kept").arg((after - baseline) >> 20)));
    }
};

int main(int argc, char** argv)
{
    return runWithApplication<HostileServerTest>(argc, argv);
}

#include "hostileserver_qtest.moc"
