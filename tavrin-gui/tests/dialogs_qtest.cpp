// Message dialogs and the dialog frame widgets: answers, banner colours and drags,
// the scroll area, the fitted text browser and the condition set.
#include "debug.h"
#include "kit/dialogbanner.h"
#include "kit/gettextdialog.h"
#include "kit/messagedialog.h"
#include "kit/multistate.h"
#include "kit/scrollablepropertywidget.h"
#include "kit/textbrowserwidget.h"
#include "loglines.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>
#include <string>

namespace {

// Runs `action` once the dialog's event loop is up and returns exec()'s answer.
int execWith(QDialog& dialog, const std::function<void()>& action)
{
    // A zero timer fires only once an event loop runs, which here is the one started by exec()
    // below. Capturing by reference is fine because exec() blocks until the dialog closes. The
    // action must therefore close the dialog, or exec() does not return.
    QTimer::singleShot(0, &dialog, [&] {
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        action();
    });
    return dialog.exec();
}

// The button is looked up by object name among the banner's children; renaming it there gives a
// null pointer here.
QToolButton* closeButton(ScrollablePropertyWidget* frame)
{
    return frame->banner()->findChild<QToolButton*>("closeButton");
}

// Sends the event straight to the widget, so it is handled before this returns. The button
// argument is the one that changed and buttons are those held down, hence NoButton with a held
// button for a move.
void sendMouse(QWidget* widget, QEvent::Type type, const QPoint& pos, Qt::MouseButton button,
               Qt::MouseButtons buttons)
{
    QMouseEvent event(type, pos, widget->mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

} // namespace

// Each slot builds its own widgets and shares no state with the others, so a single function can
// be run by name. Dialogs that need an answer go through execWith(), while widget details are
// checked without an event loop wherever possible.
class DialogsTest final : public QObject
{
    Q_OBJECT

private slots:
    // An empty question falls back to "Continue?", and an empty names column leaves out its
    // paragraph entirely. When names are given, they sit between the statement and the question.
    void confirmationTexts_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("noun");
        QTest::addColumn<QString>("participle");
        QTest::addColumn<QString>("question");
        QTest::addColumn<QString>("names");
        QTest::addColumn<QString>("text");
        QTest::newRow("plural") << 3 << "transfer" << "deleted" << "" << ""
                                << "<p>3 transfers will be deleted.</p><p>Continue?</p>";
        QTest::newRow("singular") << 1 << "active transfer" << "discarded" << "" << ""
                                  << "<p>1 active transfer will be discarded.</p><p>Continue?</p>";
        // Only counts above one take the plural, so zero keeps the singular noun.
        QTest::newRow("zero") << 0 << "file" << "removed" << "" << ""
                              << "<p>0 file will be removed.</p><p>Continue?</p>";
        QTest::newRow("question") << 2 << "link" << "deleted" << "Delete them now?" << ""
                                  << "<p>2 links will be deleted.</p><p>Delete them now?</p>";
        // Names are text, whatever they hold.
        QTest::newRow("names") << 2 << "transfer" << "cancelled" << "" << "'7: <b>x</b>', '8 & 9'"
                               << "<p>2 transfers will be cancelled.</p><p>'7: &lt;b&gt;x&lt;/b&gt;', '8 &amp; 9'</p>"
                                  "<p>Continue?</p>";
    }
    void confirmationTexts()
    {
        QFETCH(int, count);
        QFETCH(QString, noun);
        QFETCH(QString, participle);
        QFETCH(QString, question);
        QFETCH(QString, names);
        QFETCH(QString, text);
        QCOMPARE(confirmationText(count, noun, participle, question, names), text);
    }

    void pluralizeCounts()
    {
        QCOMPARE(pluralize(0, "file"), QString("file"));
        QCOMPARE(pluralize(1, "file"), QString("file"));
        QCOMPARE(pluralize(2, "file"), QString("files"));
        // The largest 64-bit count guards against narrowing: cut down to a signed int it would
        // become -1 and produce the singular. The phrase also shows that the "s" is simply added
        // at the end of the text.
        QCOMPARE(pluralize(UINT64_MAX, "Delete Transfer"), QString("Delete Transfers"));
    }

    void messageDialogIsBuiltIntoTheFrame()
    {
        MessageDialog dialog("Exit", "<p>Quit now?</p>");
        QVERIFY(dialog.windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(dialog.isModal());
        auto* message = dialog.findChild<QLabel*>("message");
        QVERIFY(message);
        QCOMPARE(message->text(), QString("<p>Quit now?</p>"));

        // Banner, scroll area and button row are laid out in the dialog itself.
        QLayout* layout = dialog.layout();
        QVERIFY(layout);
        // Exactly three items means the frame's parts sit directly in the dialog's layout; an
        // extra container around them would change the count or the widgets found below.
        QCOMPARE(layout->count(), 3);
        QCOMPARE(layout->itemAt(0)->widget(), static_cast<QWidget*>(dialog.scrollableWidget()->banner()));
        QCOMPARE(layout->itemAt(1)->widget(), static_cast<QWidget*>(dialog.scrollableWidget()->scrollArea()));
        QCOMPARE(layout->itemAt(2)->widget()->objectName(), QString("buttonsGroup"));
        QCOMPARE(dialog.scrollableWidget()->banner()->titleLabel()->text(), QString("Exit"));
    }

    // Enter picks No while both buttons are offered, so a careless key press does not confirm a
    // deletion. With only OK left, Enter accepts, yet the banner's close button still rejects.
    void messageDialogAnswers_data()
    {
        QTest::addColumn<bool>("okOnly");
        QTest::addColumn<int>("how"); // 0 Enter, 1 banner close, 2 Escape, 3 click Yes, 4 click No
        QTest::addColumn<int>("result");
        QTest::newRow("Enter answers No") << false << 0 << int(QDialog::Rejected);
        QTest::newRow("Enter answers OK") << true << 0 << int(QDialog::Accepted);
        QTest::newRow("close button") << false << 1 << int(QDialog::Rejected);
        QTest::newRow("close button, OK only") << true << 1 << int(QDialog::Rejected);
        QTest::newRow("Escape") << false << 2 << int(QDialog::Rejected);
        QTest::newRow("Yes") << false << 3 << int(QDialog::Accepted);
        QTest::newRow("No") << false << 4 << int(QDialog::Rejected);
    }
    void messageDialogAnswers()
    {
        QFETCH(bool, okOnly);
        QFETCH(int, how);
        QFETCH(int, result);
        MessageDialog dialog("Delete", confirmationText(2, "transfer", "deleted"));
        if (okOnly) {
            dialog.setOkButtonOnly();
            // The dialog is not shown yet, so isVisible() would be false for both buttons.
            // isHidden() tells whether this one was hidden explicitly.
            QVERIFY(dialog.buttonBox()->button(QDialogButtonBox::No)->isHidden());
            // OK is the Yes button with a new label, which is why code that looks it up still asks
            // for Yes.
            QCOMPARE(dialog.buttonBox()->button(QDialogButtonBox::Yes)->text(), QString("OK"));
        }
        const int answer = execWith(dialog, [&] {
            // Keys go to the dialog itself and not to a button, so the default button and the
            // Escape handling of the dialog decide the answer.
            switch (how) {
            case 0: QTest::keyClick(&dialog, Qt::Key_Return); break;
            case 1: closeButton(dialog.scrollableWidget())->click(); break;
            case 2: QTest::keyClick(&dialog, Qt::Key_Escape); break;
            case 3: dialog.buttonBox()->button(QDialogButtonBox::Yes)->click(); break;
            default: dialog.buttonBox()->button(QDialogButtonBox::No)->click(); break;
            }
        });
        QCOMPARE(answer, result);
    }

    // Leading and trailing blanks must survive: the typed "  /srv/data " comes back untrimmed, and
    // a caller that wants a trimmed path has to do that itself.
    void getTextDialogReturnsTheTextAsTyped()
    {
        GetTextDialog dialog("Go to folder", "Folder:");
        const int answer = execWith(dialog, [&] {
            QTest::keyClicks(dialog.lineEdit(), "  /srv/data ");
            QTest::keyClick(dialog.lineEdit(), Qt::Key_Return);
        });
        QCOMPARE(answer, int(QDialog::Accepted));
        QCOMPARE(dialog.text(), QString("  /srv/data "));
    }

    // Without a validator, empty text is a legitimate answer, so a caller tells it apart from a
    // cancelled dialog by the result of exec() and not by the text.
    void getTextDialogEmptyOkAndClose()
    {
        GetTextDialog empty("Name", "Name:");
        QCOMPARE(execWith(empty, [&] { empty.buttonBox()->button(QDialogButtonBox::Ok)->click(); }),
                 int(QDialog::Accepted));
        QCOMPARE(empty.text(), QString());

        GetTextDialog closed("Name", "Name:");
        QCOMPARE(execWith(closed, [&] { closeButton(closed.scrollableWidget())->click(); }),
                 int(QDialog::Rejected));
    }

    void getTextDialogOkFollowsTheValidator()
    {
        GetTextDialog dialog("Count", "Count:");
        QIntValidator validator(10, 100);
        dialog.lineEdit()->setValidator(&validator);
        QPushButton* ok = dialog.buttonBox()->button(QDialogButtonBox::Ok);
        // Setting the validator does not re-evaluate the button. The field is still empty, which
        // the validator would not accept, yet OK stays enabled until the text changes.
        QVERIFY(ok->isEnabled()); // before the first change
        // "5" lies below the minimum of 10 but could still grow into a valid number, which the
        // validator calls intermediate; that is not acceptable input, so OK is disabled. The "0"
        // typed next makes it 50, inside 10 to 100, and enables OK again.
        QTest::keyClicks(dialog.lineEdit(), "5");
        QVERIFY(!ok->isEnabled());
        QTest::keyClicks(dialog.lineEdit(), "0");
        QVERIFY(ok->isEnabled());
    }

    // The normal kind has a hover colour of its own, while the alert and fatal kinds derive
    // theirs: lighter(150) multiplies the brightness of the base colour by 1.5.
    void bannerColours_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("hover");
        QTest::newRow("normal") << int(DialogBanner::Normal) << "#1f232e" << "#3e4456";
        QTest::newRow("alert") << int(DialogBanner::Alert) << "#222210" << QColor("#222210").lighter(150).name();
        QTest::newRow("fatal") << int(DialogBanner::Fatal) << "#331010" << QColor("#331010").lighter(150).name();
    }
    void bannerColours()
    {
        QFETCH(int, kind);
        QFETCH(QString, base);
        QFETCH(QString, hover);
        DialogBanner banner(nullptr, "Title", DialogBanner::CloseButton);
        banner.setKind(DialogBanner::Kind(kind));
        // Changing the kind restyles the banner at once, without waiting for a mouse event.
        QCOMPARE(banner.styleSheet(), QString("background-color: %1;").arg(base));
        banner.updateColour(false);
        QCOMPARE(banner.styleSheet(), QString("background-color: %1;").arg(base));

        // Synthetic enter and leave events stand in for the pointer, so the result does not depend
        // on where the real cursor is.
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(&banner, &enter);
        QCOMPARE(banner.styleSheet(), QString("background-color: %1;").arg(hover));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&banner, &leave);
        QCOMPARE(banner.styleSheet(), QString("background-color: %1;").arg(base));

        // With highlighting off, the same enter event must leave the base colour in place.
        banner.setHoverHighlight(false);
        QApplication::sendEvent(&banner, &enter);
        QCOMPARE(banner.styleSheet(), QString("background-color: %1;").arg(base));
    }

    void bannerDragMovesTheDialog()
    {
        MessageDialog dialog("Drag", "<p>x</p>");
        dialog.show();
        // The window's position is read below as the starting point, so wait until it is really on
        // screen.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        DialogBanner* banner = dialog.scrollableWidget()->banner();
        QSignalSpy dragged(dialog.scrollableWidget(), &ScrollablePropertyWidget::bannerDragged);
        const QPoint start = dialog.pos();

        // The right button starts no drag.
        sendMouse(banner, QEvent::MouseButtonPress, {10, 10}, Qt::RightButton, Qt::RightButton);
        sendMouse(banner, QEvent::MouseMove, {40, 10}, Qt::NoButton, Qt::RightButton);
        sendMouse(banner, QEvent::MouseButtonRelease, {40, 10}, Qt::RightButton, Qt::NoButton);
        QCOMPARE(dragged.count(), 0);
        QCOMPARE(dialog.pos(), start);

        // The drag is described in global coordinates because the dialog moves along with it. Each
        // event's local position is worked out afresh from the banner's current place; a fixed
        // local point would travel with the window and falsify the distance.
        const QPoint globalStart = banner->mapToGlobal(QPoint(10, 10));
        const auto sendGlobal = [&](QEvent::Type type, const QPoint& global, Qt::MouseButton button,
                                    Qt::MouseButtons buttons) {
            QMouseEvent event(type, banner->mapFromGlobal(global), global, button, buttons, Qt::NoModifier);
            QApplication::sendEvent(banner, &event);
        };
        sendGlobal(QEvent::MouseButtonPress, globalStart, Qt::LeftButton, Qt::LeftButton);
        QEvent leave(QEvent::Leave); // leaving the banner keeps the drag going
        QApplication::sendEvent(banner, &leave);
        sendGlobal(QEvent::MouseMove, globalStart + QPoint(30, 0), Qt::NoButton, Qt::LeftButton);
        QCOMPARE(dragged.count(), 1);
        // The signal carries the distance moved, here 30 pixels to the right, and not a position.
        QCOMPARE(dragged.at(0).at(0).toPoint(), QPoint(30, 0));
        // The windowing system may apply the move later, so the position is polled.
        QTRY_COMPARE(dialog.pos(), start + QPoint(30, 0));

        // Losing the focus ends the drag and restores the base colour.
        banner->updateColour(true);
        QFocusEvent focusOut(QEvent::FocusOut);
        QApplication::sendEvent(banner, &focusOut);
        QVERIFY(!banner->isDragging());
        QCOMPARE(banner->styleSheet(), QString("background-color: #1f232e;"));
        // This move still claims a held left button, but the count stays at 1: the banner goes by
        // its own drag state and not by the buttons in the event.
        sendGlobal(QEvent::MouseMove, globalStart + QPoint(60, 0), Qt::NoButton, Qt::LeftButton);
        QCOMPARE(dragged.count(), 1);
    }

    void scrollAreaSizeIsAppliedOnFinish()
    {
        ScrollablePropertyWidget frame("Sized");
        frame.contentLayout()->addWidget(new QLabel("content"));
        frame.setScrollAreaSize(QSize(400, 100));
        frame.setScrollBarPolicies(Qt::ScrollBarAlwaysOff, Qt::ScrollBarAlwaysOn);
        // The scroll area does not exist before finishScroll(), so the size and policies set above
        // have to be remembered and applied when it is created.
        QVERIFY(!frame.scrollArea());
        frame.finishScroll();
        QScrollArea* area = frame.scrollArea();
        QVERIFY(area);
        QCOMPARE(area->minimumSize(), QSize(400, 100));
        QCOMPARE(area->baseSize(), QSize(400, 100));
        QCOMPARE(area->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        // A fixed size also switches off the automatic resizing of the content.
        QVERIFY(!area->widgetResizable());
        QCOMPARE(area->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

        // Content added afterwards still lands in the scroll area.
        auto* late = new QLabel("late");
        // The content layout stays in use after finishing: it belongs to the widget inside the
        // scroll area, so adding to it reparents the label there.
        frame.contentLayout()->addWidget(late);
        QCOMPARE(late->parentWidget(), area->widget());
    }

    void scrollAreaSizeWithoutHeightIsIgnored()
    {
        ScrollablePropertyWidget frame("Unsized");
        // The width is zero and the height is 100. One zero side is enough for the whole size to
        // be dropped: the area stays resizable and gets no minimum, not even the height.
        frame.setScrollAreaSize(QSize(0, 100));
        frame.finishScroll();
        QVERIFY(frame.scrollArea()->widgetResizable());
        QCOMPARE(frame.scrollArea()->minimumSize(), QSize(0, 0));
    }

    void ensureVisibleBeforeFinishOnlyWarns()
    {
        // The capture has to exist before the call that logs. That call must also cope with the
        // scroll area still being null.
        const LogLines log;
        ScrollablePropertyWidget frame("Early");
        QLabel label("x");
        frame.ensureScrollWidgetVisible(&label);
        QVERIFY(log.text().find("ensureScrollWidgetVisible() called before finishScroll()") != std::string::npos);
    }

    void frameCloseIsRelayed()
    {
        ScrollablePropertyWidget frame("Close me");
        QSignalSpy closed(&frame, &ScrollablePropertyWidget::close);
        closeButton(&frame)->click();
        QCOMPARE(closed.count(), 1);
    }

    void textBrowserFitsItsText()
    {
        TextBrowserWidget browser;
        browser.setHtml("<p>One short paragraph.</p>");
        // The width matters, since it determines how the text wraps; the height of 40 is only a
        // start that fitting replaces.
        browser.resize(300, 40);
        browser.show();
        QVERIFY(QTest::qWaitForWindowExposed(&browser));
        // An invalid size hint marks a browser that has not been fitted yet.
        QCOMPARE(browser.sizeHint(), QSize(-1, -1));
        browser.fitToContents();
        // Read after fitting, because the layout of the document, and with it its size, may change
        // in that call.
        const QSize size = browser.document()->size().toSize();
        QVERIFY(size.height() > 0);
        QCOMPARE(browser.sizeHint(), size);
        QCOMPARE(browser.minimumSize(), size);
        // The minimum size equals the document's size, so there is nothing to scroll in either
        // direction.
        QVERIFY(!browser.verticalScrollBar()->isVisible());
        QVERIFY(!browser.horizontalScrollBar()->isVisible());
    }

    // Traces five conditions, numbered 0 to 4 and all false at first. Setting 0 to 3 gives four
    // reports of false, because condition 4 is still missing.
    void multiStateReportsAllTrue()
    {
        MultiState state(5);
        QSignalSpy accepted(&state, &MultiState::accepted);
        for (int i = 0; i < 4; ++i)
            state.setState(i, true);
        QCOMPARE(accepted.count(), 4);
        for (const QList<QVariant>& args : accepted)
            QCOMPARE(args.at(0).toBool(), false);
        // Index 5 is one past the end: it is ignored and sends no report, so the count stays at 4.
        state.setState(5, true);
        QCOMPARE(accepted.count(), 4);
        state.setState(4, true);
        QCOMPARE(accepted.last().at(0).toBool(), true);
        // The call before brought the count to 5 and this repetition brings it to 6, so a receiver
        // must tolerate the same answer twice in a row.
        state.setState(4, true); // unchanged still reports
        QCOMPARE(accepted.count(), 6);
        state.setState(0, false);
        QCOMPARE(accepted.last().at(0).toBool(), false);
        // With no conditions at all, none can be false, so the empty set counts as all true.
        QVERIFY(MultiState(0).allTrue());
    }
};

// Supplies a main() that creates the application the widgets need. The moc file is included after
// it because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(DialogsTest)
#include "dialogs_qtest.moc"
