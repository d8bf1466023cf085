// The connection test's dialog: its six rows and titles, how results colour the rows,
// a run started by showing the dialog against a real server that is not there (the
// row, the report, the status message, a second run that starts clean), and closing
// the dialog while the test waits on a silent server.

#include "apisecuritycontext.h"
#include "core/metatypes.h"
#include "core/statusmessage.h"
#include "diagnostics/connectiontestdialog.h"
#include "platform.h"
#include "responsiveness.h"
#include "silentresolver.h"
#include "standaloneserver.h"

#include <QElapsedTimer>
#include <QTextDocument>
#include <QTextEdit>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

using connection_test::Result;
using connection_test::ResultRef;
using namespace connectiontest;

namespace {

// Only the name, address, port and login are set; everything else keeps the defaults of Location.
// An empty name or address goes through unchanged, which the title cases and the
// incomplete-location test rely on.
Location location(const QString& name, const QString& address, std::uint16_t port)
{
    Location result;
    result.mName = name;
    result.mAddress = address;
    result.apiControlPort = port;
    result.mLogin = userLogin();
    return result;
}

// The slot is invoked by name through the meta-object system. Dialog and caller live in the same
// thread, so the default connection type makes a direct call and the row can be checked as soon as
// this returns. A failing QVERIFY leaves only this helper: the failure is recorded, but the
// calling test function carries on.
void deliver(ConnectionTestDialog& dialog, const ResultRef& result)
{
    QVERIFY(QMetaObject::invokeMethod(&dialog, "onResultAvailable", Q_ARG(connection_test::ResultRef, result)));
}

// The stage is stored unchecked, so a test can build results for stages that have no row, such as
// -1 or 6.
ResultRef result(int stage, bool pass, bool skipped, const QString& message)
{
    auto made = std::make_shared<Result>();
    made->stage = stage;
    made->pass = pass;
    made->skipped = skipped;
    made->message = message;
    return made;
}

} // namespace

// QtTest runs the private slots in the order they are declared and calls a slot once per row when
// a twin named with _data exists. Every dialog is local to its test function and takes mParent as
// parent, so it is destroyed long before the shared parent window.
class ConnectionTestDialogTest final : public QObject
{
    Q_OBJECT

private slots:
    // Runs once ahead of all test functions, so the application names and the networking are in
    // place before the first dialog is built. The parent is shown here because the dialogs open in
    // front of it.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Pellorin"));
        QCoreApplication::setApplicationName(QStringLiteral("Oxbel:Tavrin"));
        initClientNetworking();
        mParent.resize(800, 600);
        mParent.show();
    }

    // QtTest calls this once after the last test function, when the local dialogs of the tests are
    // already destroyed.
    void cleanupTestCase() { zv::tavrin::ApiSecurityContext::cleanup(); }

    void theFormListsTheSixStagesAndWaitsForALocation()
    {
        ConnectionTestDialog dialog(&mParent);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Connection Test"));
        QCOMPARE(dialog.title(), QStringLiteral("Connection Test"));
        QVERIFY(dialog.isModal());
        QVERIFY(dialog.windowFlags() & Qt::FramelessWindowHint);

        auto* results = dialog.findChild<QTreeWidget*>(QStringLiteral("results"));
        QVERIFY(results);
        QCOMPARE(results->headerItem()->text(0), QStringLiteral("Test"));
        QCOMPARE(results->headerItem()->text(1), QStringLiteral("Result"));
        QCOMPARE(results->headerItem()->text(2), QStringLiteral("Details"));
        // The row count is tied to Stage::Max, so a stage added without a row fails here. The loop
        // below covers only the six names listed, and that list has to grow along with the
        // enumeration.
        QCOMPARE(results->topLevelItemCount(), static_cast<int>(connection_test::Stage::Max));
        const QStringList names {QStringLiteral("Connectivity"), QStringLiteral("Server info"),
                                 QStringLiteral("Credentials"),  QStringLiteral("Discovery"),
                                 QStringLiteral("Ping"),         QStringLiteral("Transfer")};
        for (int row = 0; row < names.size(); ++row) {
            QCOMPARE(results->topLevelItem(row)->text(0), names[row]);
            QVERIFY(!results->topLevelItem(row)->toolTip(0).isEmpty());
            QVERIFY(results->topLevelItem(row)->text(1).isEmpty());
        }
        // Row 3 is Discovery. Finding the literal tags shows that this tool tip is written as rich
        // text.
        QVERIFY(results->topLevelItem(3)->toolTip(0).contains(QStringLiteral("<i>NAT Traversal</i>")));

        auto* run = dialog.findChild<QToolButton*>(QStringLiteral("startTestButton"));
        QCOMPARE(run->text(), QStringLiteral("Run Tests"));
        // With neither a location nor a link set there is nothing to test, so the button starts
        // out disabled.
        QVERIFY(!run->isEnabled());
        auto* report = dialog.findChild<QTextEdit*>(QStringLiteral("report"));
        QCOMPARE(report->placeholderText(), QStringLiteral("   To begin, click on the Run Tests button."));
        // An unset dynamic property reads as an invalid variant, which converts to false, so this
        // fails if the dialog stops setting it.
        QVERIFY(report->property("logStyle").toBool());
    }

    // The rows cover the two optional parts of the title. An empty name is replaced by an italic
    // placeholder, an empty address drops the parentheses altogether, and markup characters in
    // either part come out as entities, because the title itself is rich text.
    void titlesNameTheLocationOrTheLink_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("title");
        QTest::newRow("unnamed") << QString() << QStringLiteral("10.0.0.5")
                                 << QStringLiteral("Testing <i>unnamed location</i> (10.0.0.5)");
        QTest::newRow("no address") << QStringLiteral("Lab") << QString() << QStringLiteral("Testing Lab");
        QTest::newRow("markup escaped") << QStringLiteral("<b>Lab</b>") << QStringLiteral("a&b")
                                        << QStringLiteral("Testing &lt;b&gt;Lab&lt;/b&gt; (a&amp;b)");
    }

    void titlesNameTheLocationOrTheLink()
    {
        QFETCH(QString, name);
        QFETCH(QString, address);
        QFETCH(QString, title);
        ConnectionTestDialog dialog(&mParent);
        dialog.setLocation(location(name, address, 8886));
        QCOMPARE(dialog.title(), title);
        // Even the rows with an empty name or address enable the button. The dialog is never shown
        // in this function, so no test run starts.
        QVERIFY(dialog.findChild<QToolButton*>(QStringLiteral("startTestButton"))->isEnabled());
        QCOMPARE(dialog.location().mAddress, address);

        ConnectionTestDialog linkDialog(&mParent);
        // A link gets the same escaping as a name: the trailing &<x> must appear as &amp;&lt;x&gt;
        // in the title.
        linkDialog.setSharedLink(QStringLiteral("tavrin://a/download?token=ABCDEFG.HIJK.LMNOPQR&<x>"), QString());
        QCOMPARE(linkDialog.title(),
                 QStringLiteral("Testing link: tavrin://a/download?token=ABCDEFG.HIJK.LMNOPQR&amp;&lt;x&gt;"));
        QVERIFY(linkDialog.findChild<QToolButton*>(QStringLiteral("startTestButton"))->isEnabled());
    }

    void resultsColourTheirRowsAndLaterOnesOverwrite()
    {
        ConnectionTestDialog dialog(&mParent);
        auto* results = dialog.findChild<QTreeWidget*>(QStringLiteral("results"));
        // One case per outcome. The last has both pass and skipped set and expects "skipped" in
        // yellow, so skipped takes precedence over pass.
        struct Case
        {
            int stage;
            bool pass;
            bool skipped;
            const char* text;
            Qt::GlobalColor colour;
        };
        const Case cases[] = {
            {0, true, false, "pass", Qt::green},
            {2, false, false, "fail", Qt::red},
            {5, true, true, "skipped", Qt::yellow},
        };
        for (const Case& c : cases) {
            // The server's words, which a tool tip would take as markup.
            const QString message = QStringLiteral("details <b>%1</b> & <draft>").arg(c.stage);
            deliver(dialog, result(c.stage, c.pass, c.skipped, message));
            QTreeWidgetItem* row = results->topLevelItem(c.stage);
            QCOMPARE(row->text(1), QString::fromLatin1(c.text));
            QCOMPARE(row->foreground(1).color(), QColor(c.colour));
            QCOMPARE(row->text(2), message);
            // The tool tip is parsed as HTML and read back as plain text. Were the message not
            // escaped, the tags would be swallowed: for stage 2, the "<b>2</b>" part would come
            // back as a bare "2" and the comparison would fail.
            QTextDocument tip;
            tip.setHtml(row->toolTip(2));
            QCOMPARE(tip.toPlainText(), message);
        }
        // The Transfer stage may report twice: the later result stands.
        deliver(dialog, result(5, false, false, QStringLiteral("upload: pass; download: fail")));
        QCOMPARE(results->topLevelItem(5)->text(1), QStringLiteral("fail"));
        QCOMPARE(results->topLevelItem(5)->text(2), QStringLiteral("upload: pass; download: fail"));
        // Results for no row change nothing.
        deliver(dialog, result(6, false, false, QStringLiteral("beyond")));
        // Stage 6 is one past the last row and -1 is one before the first, so both ends of the
        // range check are exercised. The empty reference after them has to be caught before its
        // stage is read.
        deliver(dialog, result(-1, false, false, QStringLiteral("before")));
        deliver(dialog, ResultRef());
        // Both stray messages, "beyond" and "before", begin with "be", so one prefix check over
        // all rows catches either of them.
        for (int row = 0; row < results->topLevelItemCount(); ++row)
            QVERIFY(!results->topLevelItem(row)->text(2).startsWith(QStringLiteral("be")));
    }

    void showingStartsTheTestWhichReportsAndRunsAgainFromClean()
    {
        // Starting the server yields a real port number, and stopping it leaves nobody listening
        // there, so the connection attempt is expected to fail.
        StandaloneServer server;
        QVERIFY(server.start());
        server.stop();
        ConnectionTestDialog dialog(&mParent);
        QSignalSpy status(&dialog, &ConnectionTestDialog::statusMessage);
        dialog.setLocation(location(QStringLiteral("Gone"), QStringLiteral("127.0.0.1"), server.port()));
        auto* run = dialog.findChild<QToolButton*>(QStringLiteral("startTestButton"));
        auto* report = dialog.findChild<QTextEdit*>(QStringLiteral("report"));
        auto* results = dialog.findChild<QTreeWidget*>(QStringLiteral("results"));

        dialog.show();
        // No events are processed between show() and these checks, so they hold only if showing
        // the dialog starts the run and updates the button before it returns.
        QCOMPARE(run->text(), QStringLiteral("Running Tests..."));
        QVERIFY(!run->isEnabled());
        QCOMPARE(report->placeholderText(), QStringLiteral("   Running Tests..."));
        // The button being enabled again is the sign that the run is over. The macro keeps the
        // event loop turning meanwhile, which lets the results reach the dialog.
        QTRY_VERIFY_WITH_TIMEOUT(run->isEnabled(), 30000);
        QCOMPARE(run->text(), QStringLiteral("Run Tests"));
        QCOMPARE(results->topLevelItem(0)->text(1), QStringLiteral("fail"));
        QCOMPARE(results->topLevelItem(0)->foreground(1).color(), QColor(Qt::red));
        QCOMPARE(results->topLevelItem(0)->text(2), QStringLiteral("Failed to establish API connection"));
        // Once the first stage has failed, the later stages report nothing and their result column
        // stays empty.
        for (int row = 1; row < results->topLevelItemCount(); ++row)
            QVERIFY(results->topLevelItem(row)->text(1).isEmpty());
        QVERIFY(report->toPlainText().contains(QStringLiteral("Network Connection")));
        QVERIFY(report->toPlainText().contains(QStringLiteral("name: Gone")));
        QCOMPARE(status.count(), 1);
        QCOMPARE(status.at(0).at(0).value<StatusMessage>().text(),
                 QStringLiteral("Connection test for location Gone complete."));

        // A second run clears the rows' results and the report before it starts.
        run->click();
        // The click is handled synchronously and no events run before these three checks, so they
        // see the cleared state and not the outcome of the second run.
        QVERIFY(results->topLevelItem(0)->text(1).isEmpty());
        QVERIFY(results->topLevelItem(0)->text(2).isEmpty());
        QVERIFY(report->toPlainText().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(run->isEnabled(), 30000);
        QCOMPARE(results->topLevelItem(0)->text(1), QStringLiteral("fail"));
        QCOMPARE(status.count(), 2);
    }

    void anIncompleteLocationWaitsForRunTests()
    {
        ConnectionTestDialog dialog(&mParent);
        dialog.setLocation(location(QString(), QStringLiteral("127.0.0.1"), 8886));
        dialog.show();
        // Gives a start that was merely queued by show() the chance to run, so the checks below
        // would notice it.
        QCoreApplication::processEvents();
        auto* run = dialog.findChild<QToolButton*>(QStringLiteral("startTestButton"));
        QVERIFY(run->isEnabled());
        QCOMPARE(run->text(), QStringLiteral("Run Tests"));
        QCOMPARE(dialog.findChild<QTextEdit*>(QStringLiteral("report"))->placeholderText(),
                 QStringLiteral("   To begin, click on the Run Tests button."));

        // An invalid link leaves the test without a name: not started either.
        ConnectionTestDialog linkDialog(&mParent);
        linkDialog.setSharedLink(QStringLiteral("not a link"), QString());
        linkDialog.show();
        QVERIFY(linkDialog.findChild<QToolButton*>(QStringLiteral("startTestButton"))->isEnabled());
    }

    void aSharedLinkIsReportedAsSharedLink()
    {
        StandaloneServer server;
        QVERIFY(server.start());
        server.stop();
        ConnectionTestDialog dialog(&mParent);
        QSignalSpy status(&dialog, &ConnectionTestDialog::statusMessage);
        dialog.setSharedLink(
            QStringLiteral("tavrin://127.0.0.1:%1/download?token=ABCDEFG.HIJK.LMNOPQR").arg(server.port()),
            QStringLiteral("secret"));
        dialog.show();
        // Waits for the status message itself, since its text is what is being checked; a link has
        // no location name, and "Shared link" stands in its place.
        QTRY_COMPARE_WITH_TIMEOUT(status.count(), 1, 30000);
        QCOMPARE(status.at(0).at(0).value<StatusMessage>().text(),
                 QStringLiteral("Connection test for location Shared link complete."));
    }

    // A server that never completes the connection, or a name server that never
    // answers the lookup of the location's host: the dialog goes at once, the GUI
    // thread never waits for the test, and the test ends and deletes itself.
    void closingWhileTheTestWaitsEndsItPromptly_data()
    {
        QTest::addColumn<bool>("lookup");
        QTest::newRow("connect") << false;
        QTest::newRow("host-name lookup") << true;
    }

    void closingWhileTheTestWaitsEndsItPromptly()
    {
        QFETCH(bool, lookup);
        // Declared ahead of the dialog, so the silent port and the resolver outlive it even when a
        // failed check leaves the function early.
        UnansweredPort silent;
        QVERIFY(silent.port() != 0);
        std::unique_ptr<SilentResolver> resolver;
        if (lookup) {
            resolver = std::make_unique<SilentResolver>();
            // QSKIP ends only the current data row; the plain connect row is tested regardless.
            if (!resolver->active())
                QSKIP(qPrintable(resolver->whyInactive()));
        }
        auto dialog = std::make_unique<ConnectionTestDialog>(&mParent);
        dialog->setLocation(location(
            QStringLiteral("Silent"),
            lookup ? QString::fromLatin1(SilentResolver::kHostName) : QStringLiteral("127.0.0.1"), silent.port()));
        dialog->show();
        // Closing is only of interest while the test is really stuck, so wait until the lookup has
        // been asked for or the connection is pending. Closing earlier might hit a run that has
        // not yet reached the blocking step.
        if (lookup)
            QTRY_VERIFY_WITH_TIMEOUT(resolver->asked(), 30000);
        else
            QTRY_VERIFY(silent.connectPending());
        // The watch begins after the waiting above, so delays during setup do not count against
        // the dialog.
        const GuiResponsiveness gui;
        dialog->reject();
        dialog.reset();
        // Runs the event loop for two tick periods after the dialog is gone, so that a stall
        // caused by reject() or by the destructor can still show up in the measurement.
        QTest::qWait(2 * GuiResponsiveness::kTickMs);
        QVERIFY2(gui.responsive(), qPrintable(QString::number(gui.worstLateMs())));
    }

private:
    // A widget needs a live QApplication, so the test object holding it may only be created after
    // the application, as main() does.
    QWidget mParent;
};

// Written out because prepareProcess() is to run before the application object exists, and
// QTEST_MAIN leaves no room for a call there. Keep the order: prepare, application, test object.
int main(int argc, char** argv)
{
    SilentResolver::prepareProcess();
    QApplication app(argc, argv);
    ConnectionTestDialogTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "connectiontestdialog_qtest.moc"
