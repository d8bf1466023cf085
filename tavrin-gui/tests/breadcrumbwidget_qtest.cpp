// The path bar above a file browser: crumbs built from the path, escaped names and
// links that carry the crumb's index, fitting the crumbs to the width with scrolling
// to the left, elision, and what its buttons and links ask the browser for.
#include "core/metatypes.h"
#include "darkstyle.h"
#include "sendreceive/breadcrumbwidget.h"

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QToolButton>
#include <QtTest>

#include <boost/filesystem/path.hpp>

#include <memory>

using boost::filesystem::path;

class BreadCrumbWidgetTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { registerMetaTypes(); }

    void init()
    {
        mBar = std::make_unique<BreadCrumbWidget>();
        mBar->resize(2000, 40);
        mBar->show();
        QVERIFY(QTest::qWaitForWindowExposed(mBar.get()));
    }

    void cleanup() { mBar.reset(); }

    void crumbsAreEscapedAndLinkTheirIndex_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("text");
        QTest::newRow("absolute") << "/srv/data/x"
                                  << "<a href=\"0\"></a>/<a href=\"1\">srv</a>/<a href=\"2\">data</a>/x";
        QTest::newRow("markup in names")
            << "/srv/<b>&amp;/a\"b"
            << "<a href=\"0\"></a>/<a href=\"1\">srv</a>/<a href=\"2\">&lt;b&gt;&amp;amp;</a>/a&quot;b";
        QTest::newRow("dot segments") << "/srv/./x/."
                                      << "<a href=\"0\"></a>/<a href=\"1\">srv</a>/x";
        QTest::newRow("trailing separator") << "/srv/x/"
                                            << "<a href=\"0\"></a>/<a href=\"1\">srv</a>/<a href=\"2\">x</a>/";
        QTest::newRow("relative") << "a/b"
                                  << "<a href=\"0\">a</a>/b";
        QTest::newRow("empty") << ""
                               << "";
    }

    void crumbsAreEscapedAndLinkTheirIndex()
    {
        QFETCH(QString, path);
        QFETCH(QString, text);
        mBar->setPath(::path(path.toStdString()));
        QCOMPARE(mBar->crumbLabel()->text(), text);
        QCOMPARE(mBar->hiddenCount(), path.isEmpty() ? -1 : 0);
        QVERIFY(!mBar->scrollLeftButton()->isEnabled());
        QVERIFY(!mBar->rightmostButton()->isEnabled());
    }

    // A link names a crumb; the folder is rebuilt from the crumbs, in the server's
    // folder form. A link text that is no crumb's index navigates nowhere.
    void linksNavigateToTheirFolder()
    {
        QSignalSpy navigate(mBar.get(), &BreadCrumbWidget::navigate);
        mBar->setPath(path("/srv/<b>/x"));
        for (const char* link : {"0", "2", "/etc", "3", "-1", "9"})
            emit mBar->crumbLabel()->linkActivated(QString::fromLatin1(link));
        QCOMPARE(navigate.count(), 2);
        QCOMPARE(navigate.at(0).at(0).value<path>(), path("/"));
        QCOMPARE(navigate.at(1).at(0).value<path>(), path("/srv/<b>/"));
    }

    // Under a served root, the crumbs above it are plain text and no link of theirs
    // navigates; the root's own crumb leads to the root.
    void crumbsAboveTheRootAreNoLinks_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("firstTarget"); // where link "0" .. "9" lead first; empty: none
        QTest::newRow("below the root") << "/srv/data/dataset/x" << "/srv/data"
                                        << "/srv/<a href=\"2\">data</a>/<a href=\"3\">dataset</a>/x"
                                        << "/srv/data/";
        QTest::newRow("root with separator") << "/srv/data/x" << "/srv/data/"
                                             << "/srv/<a href=\"2\">data</a>/x" << "/srv/data/";
        QTest::newRow("at the root") << "/srv/data" << "/srv/data" << "/srv/data" << "";
        QTest::newRow("system root") << "/srv/x" << "/" << "<a href=\"0\"></a>/<a href=\"1\">srv</a>/x" << "/";
    }

    void crumbsAboveTheRootAreNoLinks()
    {
        QFETCH(QString, path);
        QFETCH(QString, root);
        QFETCH(QString, text);
        QFETCH(QString, firstTarget);
        QSignalSpy navigate(mBar.get(), &BreadCrumbWidget::navigate);
        mBar->setPath(::path(path.toStdString()), ::path(root.toStdString()));
        QCOMPARE(mBar->crumbLabel()->text(), text);
        for (int link = 0; link < 10; ++link)
            emit mBar->crumbLabel()->linkActivated(QString::number(link));
        if (firstTarget.isEmpty()) {
            QCOMPARE(navigate.count(), 0);
            return;
        }
        QVERIFY(!navigate.isEmpty());
        QCOMPARE(navigate.at(0).at(0).value<::path>(), ::path(firstTarget.toStdString()));
        const std::string rootText = root.toStdString();
        for (const QList<QVariant>& call : navigate) {
            const std::string target = call.at(0).value<::path>().string();
            QVERIFY2(target.compare(0, rootText.size(), rootText) == 0 || target + "/" == rootText,
                     target.c_str());
        }
    }

    void buttonsAskTheBrowser()
    {
        QSignalSpy navigate(mBar.get(), &BreadCrumbWidget::navigate);
        QSignalSpy back(mBar.get(), &BreadCrumbWidget::navigateBack);
        QSignalSpy forward(mBar.get(), &BreadCrumbWidget::navigateForward);
        mBar->rootButton()->click();
        QCOMPARE(navigate.count(), 1);
        QVERIFY(navigate.at(0).at(0).value<path>().empty());
        mBar->setNavigationEnabled(true, false);
        QVERIFY(mBar->backButton()->isEnabled());
        QVERIFY(!mBar->forwardButton()->isEnabled());
        mBar->backButton()->click();
        mBar->forwardButton()->click();
        QCOMPARE(back.count(), 1);
        QCOMPARE(forward.count(), 0);
    }

    void beforeShowingNothingIsRendered()
    {
        BreadCrumbWidget hidden;
        hidden.setPath(path("/srv/data"));
        QVERIFY(hidden.crumbLabel()->text().isEmpty());
    }

    // Crumbs that do not fit are hidden at the left; scrolling left shows one more
    // each time down to the first, and the rightmost button returns to the end.
    void narrowBarsHideAndScrollCrumbs()
    {
        mBar->setPath(path("/alpha/bravo/charlie/delta/echo/foxtrot/golf/hotel"));
        const QFontMetrics metrics = crumbMetrics();
        // Room for about the last three crumbs.
        setLabelWidth(metrics.horizontalAdvance(QStringLiteral("/foxtrot/golf/hotel")) + 4);
        const int hidden = mBar->hiddenCount();
        QVERIFY(hidden > 0);
        QVERIFY(!mBar->crumbLabel()->text().contains(QStringLiteral("alpha")));
        QVERIFY(mBar->crumbLabel()->text().endsWith(QStringLiteral("hotel")));
        QVERIFY(mBar->scrollLeftButton()->isEnabled());
        QVERIFY(!mBar->rightmostButton()->isEnabled());

        mBar->scrollLeftButton()->click();
        QCOMPARE(mBar->scrollOffset(), hidden - 1);
        QCOMPARE(mBar->hiddenCount(), hidden - 1);
        QVERIFY(mBar->rightmostButton()->isEnabled());
        QVERIFY(mBar->crumbLabel()->text().contains(QStringLiteral("href=\"%1\"").arg(hidden - 1)));

        for (int i = 0; i < hidden + 3; ++i) {
            if (mBar->scrollLeftButton()->isEnabled())
                mBar->scrollLeftButton()->click();
        }
        QCOMPARE(mBar->scrollOffset(), 0);
        QVERIFY(!mBar->scrollLeftButton()->isEnabled());
        QVERIFY(mBar->crumbLabel()->text().startsWith(QStringLiteral("<a href=\"0\"></a>/<a href=\"1\">alpha")));

        mBar->rightmostButton()->click();
        QCOMPARE(mBar->scrollOffset(), -1);
        QCOMPARE(mBar->hiddenCount(), hidden);
        QVERIFY(!mBar->rightmostButton()->isEnabled());

        // A new path starts at its end again.
        mBar->scrollLeftButton()->click();
        mBar->setPath(path("/alpha/bravo/charlie/delta/echo/foxtrot/golf/hotel/india"));
        QCOMPARE(mBar->scrollOffset(), -1);
    }

    void aCrumbTooWideIsElided()
    {
        const QString longName(200, QLatin1Char('w'));
        mBar->setPath(path(("/" + longName).toStdString()));
        setLabelWidth(120);
        const QString text = mBar->crumbLabel()->text();
        QVERIFY(text.contains(QChar(0x2026)));
        QVERIFY(!text.contains(longName));
    }

private:
    QFontMetrics crumbMetrics() const
    {
        QFont font = mBar->crumbLabel()->font();
        font.setPointSizeF(zv::fontPointSize(12));
        return QFontMetrics(font);
    }

    // Resizes the bar so that its crumb label gets about `width` pixels.
    void setLabelWidth(int width)
    {
        const int others = mBar->width() - mBar->crumbLabel()->contentsRect().width();
        mBar->resize(others + width, mBar->height());
        QTRY_COMPARE(mBar->crumbLabel()->contentsRect().width(), width);
    }

    std::unique_ptr<BreadCrumbWidget> mBar;
};

QTEST_MAIN(BreadCrumbWidgetTest)
#include "breadcrumbwidget_qtest.moc"
