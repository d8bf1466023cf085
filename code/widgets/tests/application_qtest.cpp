// The application base with the real zelvane.rc of the build, and the small widgets.
#include "application.h"
#include "crashhandler.h"
#include "darkstyle.h"
#include "debug.h"
#include "showntext.h"
#include "elidedlabel.h"
#include "itemdelegate.h"
#include "loglines.h"
#include "throbber.h"

#include <QFile>
#include <QFontDatabase>
#include <QHelpEvent>
#include <QLabel>
#include <QListView>
#include <QMainWindow>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QToolTip>

#include <string>
#include <vector>

namespace {

// Reaches the protected style-option hook.
class OptionDelegate final : public zv::ItemDelegate
{
public:
    // Starts from ElideRight, so a different mode in the result can only have come from the
    // delegate's hook.
    QStyleOptionViewItem optionFor(const QModelIndex& index) const
    {
        QStyleOptionViewItem option;
        option.textElideMode = Qt::ElideRight;
        initStyleOption(&option, index);
        return option;
    }
};

} // namespace

class ApplicationTest final : public QObject
{
    Q_OBJECT

private slots:
    // Needs the application object that main builds, since its constructor registers the resource
    // file, the font and the style checked here.
    void loadsResourcesFontsAndStyle()
    {
        QVERIFY(QFile::exists(":/zv/svg/close"));
        // The spelling without a slash after the colon has to reach the same resource tree.
        QVERIFY(QFile::exists(":zv/svg/erase-text"));
        QVERIFY(QFontDatabase().families().contains("Roboto"));
        QVERIFY(!qApp->styleSheet().isEmpty());
        // A dollar sign left over would mean that a style-sheet variable was not replaced.
        QVERIFY(!qApp->styleSheet().contains('$'));

        const QPalette palette = QApplication::palette();
        // Colours are compared per group, because Disabled has its own dark text colour while
        // Active keeps the light one.
        QCOMPARE(palette.color(QPalette::Active, QPalette::Text), QColor("#c3c9d6"));
        QCOMPARE(palette.color(QPalette::Disabled, QPalette::Text), QColor("#3e4456"));
        QCOMPARE(palette.color(QPalette::Inactive, QPalette::Highlight), QColor("#525e7a"));
        QCOMPARE(palette.color(QPalette::Disabled, QPalette::BrightText), QColor("#3e4456"));

        QStyle* style = QApplication::style();
        // With this hint a left click on a slider's groove jumps to that spot instead of moving by
        // a page.
        QCOMPARE(style->styleHint(QStyle::SH_Slider_AbsoluteSetButtons), int(Qt::LeftButton));
        const QIcon clear = style->standardIcon(QStyle::SP_LineEditClearButton);
        QVERIFY(!clear.pixmap(16, 16).isNull());
    }

    void throbberSetsAreComplete()
    {
        auto* app = qobject_cast<zv::Application*>(QCoreApplication::instance());
        QVERIFY(app);
        const std::pair<zv::ThrobberKind, int> kinds[] = {
            {zv::ThrobberKind::Small, 8}, {zv::ThrobberKind::Big, 12}, {zv::ThrobberKind::BigDark, 12}};
        for (const auto& [kind, frames] : kinds) {
            // Asked before the lookup below, since operator[] on a Qt map or hash adds a default
            // entry for a missing key and would hide the gap.
            QVERIFY(app->throbberSets.contains(kind));
            const zv::ThrobberSet& set = app->throbberSets[kind];
            QCOMPARE(set.frames.size(), frames);
            for (const QPixmap& frame : set.frames)
                QVERIFY(!frame.isNull());
            QVERIFY(!set.idle.isNull());
            QCOMPARE(set.interval, 100);
        }
    }

    void qtMessagesReachTheCrashReportLines()
    {
        // QtTest replaces the installed handler while it runs, so call it directly.
        const QMessageLogContext context("dir/unit.cpp", 12, "void f()", "default");
        zv::qtMessageHandler(QtWarningMsg, context, "probe 7");
        zv::qtMessageHandler(QtCriticalMsg, QMessageLogContext(), QString::fromUtf8("caf\u00e9"));
        const QString lines = QString::fromStdString(zv::ttyText());
        QVERIFY(lines.contains("Qt Warning: probe 7 (dir/unit.cpp:12, void f())\n"));
        QVERIFY(lines.contains("Qt Critical: caf"));
        QVERIFY(lines.contains("(null):0, (null))\n"));
    }

    // A separator is added only when the folder does not end in one: both slash kinds are kept as
    // they are, and the bare folder gets a forward slash.
    void resourcePathJoin_data()
    {
        QTest::addColumn<QString>("dir");
        QTest::addColumn<QString>("path");
        QTest::newRow("slash") << "C:/app/Resources/" << "C:/app/Resources/zelvane.rc";
        QTest::newRow("backslash") << "C:\\app\\Resources\\" << "C:\\app\\Resources\\zelvane.rc";
        QTest::newRow("bare") << "/opt/tavrin/Resources" << "/opt/tavrin/Resources/zelvane.rc";
    }
    void resourcePathJoin()
    {
        QFETCH(QString, dir);
        QFETCH(QString, path);
        QCOMPARE(zv::zelvaneResourcePath(dir), path);
    }

    // The digits after the last underscore count up, so "a_1_2" becomes "a_1_3". Digits without an
    // underscore are part of the name, and an empty name gives just "1". 99999999999 does not fit
    // in 32 bits, and that row expects the count to restart at 1.
    void nextName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("next");
        QTest::newRow("plain") << "Server" << "Server_1";
        QTest::newRow("underscore") << "Server_" << "Server_1";
        QTest::newRow("carry") << "Server_9" << "Server_10";
        QTest::newRow("last group") << "a_1_2" << "a_1_3";
        QTest::newRow("empty") << "" << "1";
        QTest::newRow("no underscore") << "Server9" << "Server9_1";
        QTest::newRow("too large") << "x_99999999999" << "x_1";
    }
    void nextName()
    {
        QFETCH(QString, name);
        QFETCH(QString, next);
        QCOMPARE(zv::nextName(name), next);
    }

    void loadIconSkipsMissingPictures()
    {
        // Has to exist before loadIcon runs, because it collects only what is logged while it is
        // alive.
        const LogLines log;
        // Each number completes a file name: 0 to 4 name pictures that exist and 99 one that does
        // not. The icon must still hold the five good ones, with a log line for the last.
        const int sizes[6] = {0, 1, 2, 3, 4, 99};
        const QIcon icon = zv::loadIcon(":/zv/throbbers/big_throbber_", sizes);
        QVERIFY(!icon.isNull());
        QVERIFY(log.text().find("Failed to load icon resource :/zv/throbbers/big_throbber_99.png")
                != std::string::npos);
        QVERIFY(log.text().find("big_throbber_0.png") == std::string::npos);
    }

    void mainWindowIsTheFirstTopLevelMainWindow()
    {
        // A plain top-level widget must not count as a main window. Neither window is shown, so
        // being found does not depend on visibility.
        QWidget other;
        QVERIFY(zv::mainWindow() == nullptr);
        QMainWindow window;
        QCOMPARE(zv::mainWindow(), &window);
    }

    void elidedLabelShowsFullTextAsToolTipWhenCut()
    {
        zv::ElidedLabel label;
        label.setText("short");
        label.resize(400, 20);
        label.show();
        QVERIFY(QTest::qWaitForWindowExposed(&label));
        // Brings the elided text up to date with the final size, so the checks need not wait for
        // an event.
        label.updateElidedText();
        QVERIFY(label.toolTip().isEmpty());
        QCOMPARE(label.elidedText(), QString("short"));

        // 27 characters repeated ten times make 270, far more than 120 pixels can show.
        const QString longText = QString("a very long status message ").repeated(10);
        label.setText(longText);
        label.resize(120, 20);
        // Retried because the tool tip may be updated only once events are handled. shownText
        // undoes markup, so the test compares what a user reads.
        QTRY_COMPARE(shownText(label.toolTip()), longText);
        // 0x2026 is the ellipsis character that marks the cut.
        QVERIFY(label.elidedText().contains(QChar(0x2026)));
        QCOMPARE(label.text(), longText);
        // A minimum taken from the full text would stop a layout from making the label this
        // narrow.
        QVERIFY(label.minimumSizeHint().width() < 120);
    }

    void throbberPlaysAndStops()
    {
        zv::Throbber throbber;
        QLabel label;
        throbber.attach(&label);
        // attach alone has to put a picture on the label, before play is called.
        QVERIFY(!label.pixmap(Qt::ReturnByValue).isNull());

        QSignalSpy spy(&throbber, &zv::Throbber::signalImageChanged);
        // Stopping a throbber that is not playing sends no image.
        throbber.stop();
        QCOMPARE(spy.count(), 0);

        // play sends an image at once, without waiting for the timer, and a second play while
        // running changes nothing. The further images awaited below come from the timer.
        throbber.play();
        QCOMPARE(spy.count(), 1);
        throbber.play();
        QCOMPARE(spy.count(), 1);
        QTRY_VERIFY(spy.count() >= 3);

        auto* app = qobject_cast<zv::Application*>(QCoreApplication::instance());
        const QPixmap idle = app->throbberSets[zv::ThrobberKind::BigDark].idle;
        throbber.stop();
        // Equal cache keys mean the same shared pixmap and not just equal pixels. This also pins
        // BigDark as the set that a throbber uses by default.
        QCOMPARE(spy.last().at(0).value<QPixmap>().cacheKey(), idle.cacheKey());
        const int count = spy.count();
        // 350 ms spans three intervals of 100 ms, so a timer still running would raise the count.
        QTest::qWait(350);
        QCOMPARE(spy.count(), count);
    }

    void delegateToolTipOnlyForClippedText()
    {
        QStandardItemModel model;
        // 3000 characters are too wide for the 200-pixel view and also longer than the 2048
        // characters a tool tip may hold, so row 1 tests both the clipping and the limit.
        const QString longText = QString("x").repeated(3000);
        model.appendRow(new QStandardItem("ok"));
        model.appendRow(new QStandardItem(longText));
        auto* ownTip = new QStandardItem(longText);
        ownTip->setToolTip("own");
        model.appendRow(ownTip);

        QListView view;
        zv::ItemDelegate delegate;
        view.setItemDelegate(&delegate);
        view.setModel(&model);
        view.resize(200, 200);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        // Calls the delegate directly with a made-up help event, so no real mouse has to hover.
        // The option needs the row's rectangle, as that is the space the text is measured against.
        const auto ask = [&](int row) {
            const QModelIndex index = model.index(row, 0);
            const QPoint pos = view.visualRect(index).center();
            QHelpEvent event(QEvent::ToolTip, pos, view.viewport()->mapToGlobal(pos));
            QStyleOptionViewItem option;
            option.initFrom(&view);
            option.rect = view.visualRect(index);
            return delegate.helpEvent(&event, &view, option, index);
        };

        QVERIFY(ask(1));
        QCOMPARE(shownText(QToolTip::text()), longText.left(2048));

        // The short text fits, so the tip left from row 1 has to go. QToolTip may hide with a
        // delay, hence the retry.
        ask(0);
        QTRY_VERIFY(!QToolTip::isVisible());

        // An item with a tool tip of its own keeps it.
        ask(2);
        QTRY_COMPARE(QToolTip::text(), QString("own"));
        // Leaves no tip on screen for the tests that follow.
        QToolTip::hideText();
    }

    void delegateElideAndPaletteRoles()
    {
        QStandardItemModel model;
        // 0 to 3 are the values of Qt::TextElideMode, while 4 and -1 lie outside it and must leave
        // the option's ElideRight alone.
        const int modes[] = {0, 1, 2, 3, 4, -1};
        for (int mode : modes) {
            auto* item = new QStandardItem("text");
            item->setData(mode, Qt::UserRole);
            model.appendRow(item);
        }
        auto* plain = new QStandardItem("plain");
        model.appendRow(plain);

        OptionDelegate delegate;
        // Row 0 stores 0, ElideLeft, but the role is ignored until it is enabled.
        QCOMPARE(delegate.optionFor(model.index(0, 0)).textElideMode, Qt::ElideRight); // role off
        delegate.mElideRoleEnabled = true;
        const Qt::TextElideMode expected[] = {Qt::ElideLeft, Qt::ElideRight, Qt::ElideMiddle,
                                              Qt::ElideNone, Qt::ElideRight, Qt::ElideRight};
        for (int row = 0; row < 6; ++row)
            QCOMPARE(delegate.optionFor(model.index(row, 0)).textElideMode, expected[row]);
        // Row 6 has no data for the role. A missing value must not be read as 0, which would be
        // ElideLeft.
        QCOMPARE(delegate.optionFor(model.index(6, 0)).textElideMode, Qt::ElideRight);

        QPalette red;
        red.setColor(QPalette::Text, Qt::red);
        // Stored one role above the elide mode, so that the two settings cannot be mistaken for
        // each other.
        plain->setData(QVariant::fromValue(red), Qt::UserRole + 1);
        delegate.mPaletteRoleEnabled = true;
        delegate.mPaletteRole = Qt::UserRole + 1;
        QCOMPARE(delegate.optionFor(model.index(6, 0)).palette.color(QPalette::Text), QColor(Qt::red));
    }
};

int main(int argc, char** argv)
{
    // The folder comes from the environment. If the variable is unset, the path is just
    // "/Resources" and the resource checks fail.
    const QString resources = QString::fromLocal8Bit(qgetenv("TAVRIN_BUILD_DIR")) + "/Resources";
    // Built before the test object and destroyed after it, because widgets and pixmaps need a
    // living application.
    zv::Application app(argc, argv, resources);
    ApplicationTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "application_qtest.moc"
