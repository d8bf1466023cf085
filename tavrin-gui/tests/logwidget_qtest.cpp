// The log panel's lines and the clickable links of its text view.

#include "app/logwidget.h"
#include "core/statusmessage.h"
#include "darkstyle.h"
#include "kit/plaintextedit.h"

#include <QSignalSpy>
#include <QTextBlock>
#include <QTextCursor>
#include <QtTest>

namespace {

// The viewport position of the middle of the first occurrence of `text`.
QPoint positionOf(PlainTextEdit* edit, const QString& text)
{
    // The text must be in the document: indexOf gives -1 otherwise, and the position would then
    // mean nothing. The plain text has one character for each block break, so its index serves as
    // a document position. With LINKONE at index 20 the cursor goes to 20 + 7 / 2 = 23, well
    // inside the link, and cursorRect answers in the viewport coordinates that the mouse events
    // take.
    const int index = edit->toPlainText().indexOf(text);
    QTextCursor cursor(edit->document());
    cursor.setPosition(index + text.size() / 2);
    return edit->cursorRect(cursor).center();
}

} // namespace

class LogWidgetTest final : public QObject
{
    Q_OBJECT

private slots:
    void warningLineCarriesTextLinkAndColour()
    {
        LogWidget log;
        // The blanks and the line break test the simplifying, the angle brackets and the ampersand
        // test that the text is not read as HTML.
        StatusMessage msg(QStringLiteral("  a <b> &\n  c  "), QStringLiteral("Click to edit Location"),
                          QStringLiteral("editLocation:{1}"));
        log.appendMessage(2, msg);

        const QString plain = log.textEdit()->toPlainText();
        // Time stamp, one blank, the simplified text shown literally, the link in
        // parentheses.
        QVERIFY2(plain.endsWith(QStringLiteral(" a <b> & c (Click to edit Location)")),
                 qPrintable(plain));
        const QTextBlock block = log.textEdit()->document()->lastBlock();
        bool linked = false;
        bool coloured = false;
        // A fragment is a run of one character format, so the link and the coloured text lie in
        // different fragments; each flag is gathered over the whole block.
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.anchorHref() == QStringLiteral("editLocation:{1}"))
                linked = true;
            if (it.fragment().text().contains(QStringLiteral("<b>")))
                coloured = format.foreground().color() == zv::styleColor("accent_3");
        }
        QVERIFY(linked);
        QVERIFY(coloured);
    }

    void kindsChooseTheColourAndEmptyTextsAreSkipped()
    {
        LogWidget log;
        log.appendMessage(0, StatusMessage(QStringLiteral("notice")));
        log.appendMessage(1, StatusMessage(QStringLiteral("message")));
        log.appendMessage(3, StatusMessage(QStringLiteral("error")));
        // Only blanks and a line break: nothing is left after simplifying, so four calls give
        // three blocks and the last block is still the error line.
        log.appendMessage(3, StatusMessage(QStringLiteral("  \n ")));
        const QTextDocument* doc = log.textEdit()->document();
        QCOMPARE(doc->blockCount(), 3);
        const QColor error = doc->lastBlock().begin().fragment().charFormat().foreground().color();
        QCOMPARE(error, zv::styleColor("accent_4"));
        // Kind 0 sets no brush at all, which is more than having the default colour: the text then
        // follows the palette.
        const QTextCharFormat plain = doc->firstBlock().begin().fragment().charFormat();
        QVERIFY(!plain.hasProperty(QTextFormat::ForegroundBrush));
    }

    void linkClicksNeedPressAndReleaseOnTheSameLink()
    {
        LogWidget log;
        log.resize(900, 300);
        log.show();
        // The points below come from the laid out text, so the window has to be on screen at its
        // final size first.
        QVERIFY(QTest::qWaitForWindowExposed(&log));
        log.appendMessage(1, StatusMessage(QStringLiteral("first"), QStringLiteral("LINKONE"),
                                           QStringLiteral("monitorTransfer:1")));
        log.appendMessage(1, StatusMessage(QStringLiteral("second"), QStringLiteral("LINKTWO"),
                                           QStringLiteral("monitorTransfer:2")));
        PlainTextEdit* edit = log.textEdit();
        QWidget* viewport = edit->viewport();
        const QPoint one = positionOf(edit, QStringLiteral("LINKONE"));
        const QPoint two = positionOf(edit, QStringLiteral("LINKTWO"));
        // Proves that the computed point hits the link; without it a miss would make the later
        // zero count pass for the wrong reason.
        QCOMPARE(edit->anchorAt(one), QStringLiteral("monitorTransfer:1"));
        QSignalSpy spy(&log, &LogWidget::linkActivated);

        QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, one);
        QCOMPARE(spy.count(), 1);
        // Taking the entry out empties the spy, so the count below covers only the later clicks.
        QCOMPARE(spy.takeFirst().at(0).toString(), QStringLiteral("monitorTransfer:1"));

        // Both ends of this drag lie on a link, but on different ones; the right click stays on
        // one link and must not activate it either.
        QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, one);
        QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, two);
        QTest::mouseClick(viewport, Qt::RightButton, Qt::NoModifier, two);
        QCOMPARE(spy.count(), 0);
    }
};

QTEST_MAIN(LogWidgetTest)
#include "logwidget_qtest.moc"
