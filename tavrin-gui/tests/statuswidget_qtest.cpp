// The status bar's level rules, time-outs, tool tip and colours.

#include "app/statuswidget.h"
#include "core/statusmessage.h"
#include "darkstyle.h"
#include "showntext.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

namespace {

// The status bar's tool tip as a user reads it.
QString shownToolTip(const QWidget& widget)
{
    return shownText(widget.toolTip());
}

// Plain goes through showMessage, which gets the bare text; the table of levels below places it on
// level 1, together with Message.
enum Kind { Message, Warning, Error, Plain };

void report(StatusWidget& bar, Kind kind, const StatusMessage& msg)
{
    switch (kind) {
    case Message: bar.showStatusMessage(msg); break;
    case Warning: bar.showStatusWarning(msg); break;
    case Error: bar.showStatusError(msg); break;
    case Plain: bar.showMessage(msg.text()); break;
    }
}

QString shownText(const StatusWidget& bar)
{
    // isVisibleTo asks whether the label would show if the bar did, so this also works for a bar
    // that was never shown. A missing or hidden label reads as an empty string.
    const auto* label = bar.findChild<QLabel*>(QStringLiteral("statusText"));
    return label && label->isVisibleTo(&bar) ? label->text() : QString();
}

const QTimer* clearTimer(const StatusWidget& bar)
{
    return bar.findChild<QTimer*>(QStringLiteral("clearTimer"));
}

} // namespace

// Lets the test tables hold a Kind, since Qt Test stores their values by meta type. It has to
// stand outside the unnamed namespace and before the first addColumn that uses it.
Q_DECLARE_METATYPE(Kind)

class StatusWidgetTest final : public QObject
{
    Q_OBJECT

private slots:
    // A report takes the place of one on the same or a lower level: message and plain text are 1,
    // warning is 2, error is 3. A warning followed by a message thus leaves "first" on level 2,
    // while a second warning shows "second".
    void levelsDecideWhatReplacesWhat_data()
    {
        QTest::addColumn<Kind>("first");
        QTest::addColumn<Kind>("second");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("level");
        QTest::newRow("error blocks message") << Error << Message << "first" << 3;
        QTest::newRow("error blocks warning") << Error << Warning << "first" << 3;
        QTest::newRow("error blocks plain text") << Error << Plain << "first" << 3;
        QTest::newRow("error replaces error") << Error << Error << "second" << 3;
        QTest::newRow("warning blocks message") << Warning << Message << "first" << 2;
        QTest::newRow("warning replaces warning") << Warning << Warning << "second" << 2;
        QTest::newRow("warning replaces message") << Message << Warning << "second" << 2;
        QTest::newRow("error replaces warning") << Warning << Error << "second" << 3;
        QTest::newRow("message replaces message") << Message << Message << "second" << 1;
        QTest::newRow("plain text replaces message") << Message << Plain << "second" << 1;
    }

    void levelsDecideWhatReplacesWhat()
    {
        QFETCH(Kind, first);
        QFETCH(Kind, second);
        QFETCH(QString, shown);
        QFETCH(int, level);
        StatusWidget bar;
        report(bar, first, StatusMessage(QStringLiteral("first")));
        report(bar, second, StatusMessage(QStringLiteral("second")));
        QCOMPARE(shownText(bar), shown);
        QCOMPARE(bar.level(), level);
    }

    // A message stays 10 s and a warning 15 s; a link adds 5 s to either, so a warning with a link
    // gives 20000. An error stays even with a link. A time-out above 0 in the message itself
    // overrides all this, for errors too.
    void timeoutsFollowLevelLinkAndOwnTimeout_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<bool>("link");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<int>("expected");  // 0: the text stays
        QTest::newRow("message") << Message << false << 0 << 10000;
        QTest::newRow("message with link") << Message << true << 0 << 15000;
        QTest::newRow("warning") << Warning << false << 0 << 15000;
        QTest::newRow("warning with link") << Warning << true << 0 << 20000;
        QTest::newRow("error stays") << Error << true << 0 << 0;
        QTest::newRow("own time-out on a message") << Message << true << 3000 << 3000;
        QTest::newRow("own time-out on a warning") << Warning << false << 3000 << 3000;
        QTest::newRow("own time-out on an error") << Error << false << 3000 << 3000;
    }

    void timeoutsFollowLevelLinkAndOwnTimeout()
    {
        QFETCH(Kind, kind);
        QFETCH(bool, link);
        QFETCH(int, timeout);
        QFETCH(int, expected);
        StatusWidget bar;
        // A pending clearing from an earlier report must not survive an error.
        bar.showStatusMessage(StatusMessage(QStringLiteral("before")));
        StatusMessage msg = link ? StatusMessage(QStringLiteral("text"), QStringLiteral("Click"),
                                                 QStringLiteral("editLocation:x"))
                                 : StatusMessage(QStringLiteral("text"));
        msg.timeout = timeout;
        report(bar, kind, msg);
        const QTimer* timer = clearTimer(bar);
        QVERIFY(timer);
        QCOMPARE(timer->isActive(), expected > 0);
        if (expected > 0)
            QCOMPARE(timer->interval(), expected);
    }

    void clearingTimerEmptiesTheBar()
    {
        StatusWidget bar;
        StatusMessage msg(QStringLiteral("short"), QStringLiteral("Click"),
                          QStringLiteral("monitorTransfer:7"));
        // One millisecond, but the timer can fire only when events are processed, so the link can
        // still be read before the wait starts.
        msg.timeout = 1;
        bar.showStatusWarning(msg);
        QCOMPARE(bar.findChild<QLabel*>(QStringLiteral("statusLink"))->text(),
                 QStringLiteral("<a href=\"monitorTransfer:7\">Click</a>"));
        // Level 0 is the empty bar. The 30 s are a ceiling for a slow machine; the wait ends as
        // soon as the level is right.
        QTRY_COMPARE_WITH_TIMEOUT(bar.level(), 0, 30000);
        QCOMPARE(shownText(bar), QString());
        QCOMPARE(bar.findChild<QLabel*>(QStringLiteral("statusLink"))->text(), QString());
    }

    void toolTipNamesTheLastError()
    {
        StatusWidget bar;
        bar.resize(600, 30);
        bar.show();
        // The label gets its final place when the window is laid out, so the click position is
        // taken only after the window is exposed.
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        bar.showStatusWarning(StatusMessage(QStringLiteral("A")));
        QCOMPARE(shownToolTip(bar), QStringLiteral("A"));

        auto* label = bar.findChild<QLabel*>(QStringLiteral("statusText"));
        // The click is sent to the bar itself, at the centre of the label. It clears the text, but
        // the report lives on in the tool tip as the last error, although A was shown as a
        // warning.
        QTest::mouseClick(&bar, Qt::LeftButton, Qt::NoModifier, label->geometry().center());
        QCOMPARE(bar.level(), 0);
        QCOMPARE(shownText(bar), QString());
        QCOMPARE(shownToolTip(bar), QStringLiteral("Last error: A"));

        bar.showStatusMessage(StatusMessage(QStringLiteral("B")));
        QCOMPARE(shownToolTip(bar), QStringLiteral("B\nLast error: A"));
        // The tool tip of a warning still names the error before it.
        bar.showStatusWarning(StatusMessage(QStringLiteral("C")));
        // C is a warning too, yet while it is on show the tool tip keeps A as the last error and
        // does not name C twice.
        QCOMPARE(shownToolTip(bar), QStringLiteral("C\nLast error: A"));
    }

    void clickOutsideTheTextKeepsIt()
    {
        StatusWidget bar;
        bar.resize(600, 30);
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        bar.showStatusError(StatusMessage(QStringLiteral("stays")));
        auto* label = bar.findChild<QLabel*>(QStringLiteral("statusLink"));
        // The same click, but over the link label, and this report has no link. The error must
        // still be there on level 3.
        QTest::mouseClick(&bar, Qt::LeftButton, Qt::NoModifier, label->geometry().center());
        QCOMPARE(bar.level(), 3);
    }

    void backgroundAndTextColourFollowTheReport()
    {
        StatusWidget bar;
        QCOMPARE(bar.backgroundColour(), zv::styleColor("ui_6"));
        StatusMessage msg(QStringLiteral("Transfer started"));
        msg.useColour = true;
        msg.colour = zv::styleColor("ui_3");
        bar.showStatusMessage(msg);
        // The colour need not be there at once, so the test polls for it. A report in colour goes
        // with black text, the idle bar with white.
        QTRY_COMPARE_WITH_TIMEOUT(bar.backgroundColour(), zv::styleColor("ui_3"), 30000);
        QVERIFY(bar.styleSheet().contains(QStringLiteral("black")));

        bar.clearMessage();
        QTRY_COMPARE_WITH_TIMEOUT(bar.backgroundColour(), zv::styleColor("ui_6"), 30000);
        QVERIFY(bar.styleSheet().contains(QStringLiteral("white")));

        // This message sets no colour of its own, so the one for its level applies: accent_4 for
        // an error.
        bar.showStatusError(StatusMessage(QStringLiteral("failed")));
        QTRY_COMPARE_WITH_TIMEOUT(bar.backgroundColour(), zv::styleColor("accent_4"), 30000);
        QVERIFY(bar.styleSheet().contains(QStringLiteral("black")));
    }
};

// Widgets need a full QApplication, which this main creates; the guiless main of the relay test
// would not do here.
QTEST_MAIN(StatusWidgetTest)
#include "statuswidget_qtest.moc"
