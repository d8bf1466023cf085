// Folders, dialog placement, darkening, time texts and file links.
#include "core/guihelpers.h"

#include <QDialog>
#include <QGraphicsOpacityEffect>
#include <QMainWindow>
#include <QScreen>
#include <QTest>
#include <QUrl>

#include <ctime>

namespace {

// Stands for the client's main window, which darkening recognises by class name.
// Local to this program: the library's own MainWindow is linked in beside it.
class MainWindow final : public QMainWindow
{
    Q_OBJECT

public:
    // The opacity effect is installed but switched off, which is the undarkened state; darkening
    // is expected to enable it. The window owns the central widget and that owns the effect, so
    // nothing is deleted by hand.
    MainWindow()
    {
        setCentralWidget(new QWidget);
        auto* effect = new QGraphicsOpacityEffect;
        effect->setEnabled(false);
        centralWidget()->setGraphicsEffect(effect);
    }
    bool darkened() const { return centralWidget()->graphicsEffect()->isEnabled(); }
};

} // namespace

class GuiHelpersTest final : public QObject
{
    Q_OBJECT

private:
    // The part of the primary screen left free by panels and docks. The dialog cases derive their
    // sizes from it and so adapt to the screen they run on.
    static QRect area() { return QGuiApplication::primaryScreen()->availableGeometry(); }

private slots:
    void dataFoldersLieInTheDataHome()
    {
        const QString home = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
        // Without this variable the folders would lie in some default place, and the comparisons
        // below would have no meaningful base.
        QVERIFY(!home.isEmpty());
        QCOMPARE(QString::fromStdString(dataDirectory()), home + "/OxbelTavrin");
        QCOMPARE(QString::fromStdString(logsDirectory()), home + "/OxbelTavrin/logs");
        QCOMPARE(userProfileFolder(), QString::fromLocal8Bit(qgetenv("HOME")));
    }

    void keepInside_data()
    {
        QTest::addColumn<QRect>("before");
        QTest::addColumn<QRect>("after");
        // Bounds 0,0 1000x800; margins 40 and 20.
        QTest::newRow("inside") << QRect(100, 100, 300, 200) << QRect(100, 100, 300, 200);
        // The right limit is 1000 - 40 = 960, so a width of 500 puts the left edge at 460. Only
        // the position changes, never the size.
        QTest::newRow("right edge") << QRect(700, 100, 500, 300) << QRect(460, 100, 500, 300);
        QTest::newRow("left edge") << QRect(-50, 100, 200, 100) << QRect(40, 100, 200, 100);
        QTest::newRow("top edge") << QRect(100, 5, 200, 100) << QRect(100, 20, 200, 100);
        // The bottom limit is 800 - 20 = 780, less the height of 100 gives 680.
        QTest::newRow("bottom edge") << QRect(100, 750, 200, 100) << QRect(100, 680, 200, 100);
        // Too tall: the bottom edge wins and the top lies above the bounds.
        QTest::newRow("too tall") << QRect(100, 0, 200, 900) << QRect(100, -120, 200, 900);
        // The right edge wins here as the bottom does above: 960 - 1000 = -40.
        QTest::newRow("too wide") << QRect(0, 100, 1000, 100) << QRect(-40, 100, 1000, 100);
    }
    // Within the class this slot hides the free function of the same name, so the call needs the
    // leading colons.
    void keepInside()
    {
        QFETCH(QRect, before);
        QFETCH(QRect, after);
        QWidget widget;
        widget.setGeometry(before);
        ::keepInside(&widget, QRect(0, 0, 1000, 800), 40, 20);
        QCOMPARE(widget.geometry(), after);
    }

    void placeDialogPreferredSizeNeedsRoomToSpare()
    {
        const QRect screen = area();
        QDialog tight;
        // The margins take 80 from the width and 40 from the height, and the preferred size must
        // be smaller than what remains. This height would fit; the width equals the limit exactly,
        // so the dialog falls back to 300x200.
        placeDialog(&tight, nullptr, QSize(300, 200), QSize(screen.width() - 80, screen.height() - 80));
        QCOMPARE(tight.size(), QSize(300, 200));

        QDialog roomy;
        // One pixel below both limits, the largest preferred size that is still accepted.
        const QSize preferred(screen.width() - 81, screen.height() - 41);
        placeDialog(&roomy, nullptr, QSize(300, 200), preferred);
        QCOMPARE(roomy.size(), preferred);
    }

    void placeDialogCentresAndKeepsInside()
    {
        const QRect screen = area();
        QDialog centred;
        placeDialog(&centred, nullptr, QSize(300, 200));
        QCOMPARE(centred.size(), QSize(300, 200));
        // One pixel of tolerance, because QRect::center() rounds when a side has an even length.
        QVERIFY((centred.geometry().center() - screen.center()).manhattanLength() <= 1);

        // A reference at the right edge: centring would stick out, so it is pulled in.
        QWidget reference;
        // The centre of the reference lies about 50 pixels from the right edge, so a centred
        // dialog 500 wide would reach some 200 pixels past the screen.
        reference.setGeometry(screen.right() - 100, screen.top() + 100, 100, 100);
        reference.show();
        QVERIFY(QTest::qWaitForWindowExposed(&reference));
        QDialog dialog;
        placeDialog(&dialog, &reference, QSize(500, 300));
        QCOMPARE(dialog.geometry().right(), screen.right() - 40);
        QCOMPARE(dialog.size(), QSize(500, 300));
    }

    void darkeningOnlyTouchesTheClientsMainWindow()
    {
        darkenMainWindow(); // no main window: nothing happens
        {
            QMainWindow other;
            auto* effect = new QGraphicsOpacityEffect;
            effect->setEnabled(false);
            other.setCentralWidget(new QWidget);
            other.centralWidget()->setGraphicsEffect(effect);
            darkenMainWindow();
            QVERIFY(!effect->isEnabled());
        }
        MainWindow window;
        darkenMainWindow();
        QVERIFY(window.darkened());
        undarkenMainWindow();
        QVERIFY(!window.darkened());
    }

    void timeTexts()
    {
        const QDateTime time(QDate(2024, 3, 5), QTime(14, 5, 9));
        // The clock setting is shared by the whole program, so it is put back at the end for the
        // cases that follow.
        const bool saved = is24HourClock;
        is24HourClock = true;
        QCOMPARE(formatTime(time), QString("14:05:09"));
        QVERIFY(formatTimestamp(time).endsWith(" 14:05:09"));
        QVERIFY(formatTimestamp(time).contains("2024"));
        is24HourClock = false;
        QCOMPARE(formatTime(time), QString("2:05:09 PM"));
        // Hour 0 reads as 12 AM on the twelve-hour clock, not as 0.
        QCOMPARE(formatTime(QDateTime(QDate(2024, 3, 5), QTime(0, 0, 1))), QString("12:00:01 AM"));
        is24HourClock = saved;
    }

    // A time held in UTC is shown as the local wall-clock time.
    void timeTextsAreLocal()
    {
        const QByteArray savedZone = qgetenv("TZ");
        qputenv("TZ", "Europe/Berlin");
        // The C library takes up a changed TZ only when tzset() runs, so it is called after the
        // switch and again after the restore.
        tzset();
        const bool saved = is24HourClock;
        is24HourClock = true;
        // Berlin is on summer time in July, two hours ahead of UTC, so noon becomes 14:00.
        const QDateTime utc(QDate(2024, 7, 5), QTime(12, 0, 0), Qt::UTC);
        QCOMPARE(formatTime(utc), QString("14:00:00"));
        QVERIFY(formatTimestamp(utc).endsWith(" 14:00:00"));
        is24HourClock = saved;
        qputenv("TZ", savedZone);
        tzset();
    }

    // The visible text is the path with only its markup characters escaped. The address needs
    // percent-encoding as well: a bare # or ? would cut the path short there, and an unencoded %41
    // would be read back as the letter A.
    void fileLinks_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << "/home/user/.local/share/OxbelTavrin/logs" << "/home/user/.local/share/OxbelTavrin/logs";
        QTest::newRow("blank") << "/srv/Tavrin logs" << "/srv/Tavrin logs";
        QTest::newRow("markup") << "/tmp/<b>x</b> & co" << "/tmp/&lt;b&gt;x&lt;/b&gt; &amp; co";
        QTest::newRow("hash and percent") << "/tmp/a#1/50%41" << "/tmp/a#1/50%41";
        QTest::newRow("question mark") << "/tmp/why?/x" << "/tmp/why?/x";
    }
    void fileLinks()
    {
        QFETCH(QString, path);
        QFETCH(QString, text);
        const QString html = fileLinkHtml(path);
        QVERIFY2(html.startsWith("<a href=\"file://"), qPrintable(html));
        QVERIFY2(html.endsWith("\">" + text + "</a>"), qPrintable(html));
        // The link leads back to exactly that folder.
        const int start = html.indexOf('"') + 1;
        // The address runs from the first quote to the next one, so a quote within it would have
        // to be escaped.
        QString href = html.mid(start, html.indexOf('"', start) - start);
        // Undoes the HTML escaping, as a viewer does before it follows the link, so that QUrl gets
        // the plain address.
        href.replace("&amp;", "&").replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", "\"");
        QCOMPARE(QUrl(href).toLocalFile(), path);
    }
};

QTEST_MAIN(GuiHelpersTest)
#include "guihelpers_qtest.moc"
