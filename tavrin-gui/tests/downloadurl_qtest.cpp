// A download URL given on the command line ("--url") opens the "Download Shared Files"
// dialog with that link, fixed, once the main window is up, with the window darkened
// behind it.

#include "app/mainwindow.h"
#include "applicationmain.h"
#include "kit/decoratedlineedit.h"
#include "kit/validatedlineeditwidget.h"
#include "sharedlinks/createtransferfromlinkdialog.h"

#include <QGraphicsEffect>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

namespace {

// Starts the main window with a download URL as an argument and checks the modal dialog that comes
// up. A timer waits for the dialog, copies its state into locals and rejects it; only then does
// the test compare those locals. The one link constant serves as both the argument and the
// expected field text.
const char* const kDownloadUrl = "tavrin://files.example:9000/download?token=MORPAD.KITVEN.BRASCULTA";

} // namespace

class DownloadUrlTest final : public QObject
{
    Q_OBJECT

private slots:
    void theCommandLinesDownloadUrlOpensTheDownloadDialog()
    {
        QString dialogClass;
        QString link;
        bool linkFixed = false;
        bool pasteShown = true;
        bool darkened = false;
        MainWindow window;
        QTimer answer;
        answer.setInterval(20);
        // Polling lets the test reach a modal dialog from within the event loop. Ticks before one
        // is visible do nothing, and the first hit stops the timer, so the dialog is answered
        // once.
        connect(&answer, &QTimer::timeout, this, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            answer.stop();
            dialogClass = QString::fromLatin1(dialog->metaObject()->className());
            if (auto* download = qobject_cast<CreateTransferFromLinkDialog*>(dialog)) {
                link = download->linkField()->text();
                linkFixed = !download->linkField()->isEnabled();
                pasteShown = download->pasteButton()->isVisibleTo(download);
            }
            darkened = window.centralWidget()->graphicsEffect()->isEnabled();
            dialog->reject();
        });
        answer.start();
        window.show();
        // The class name stays empty until the timer has seen a dialog, so it doubles as the
        // signal to go on.
        QTRY_VERIFY_WITH_TIMEOUT(!dialogClass.isEmpty(), 20000);
        QCOMPARE(dialogClass, QStringLiteral("CreateTransferFromLinkDialog"));
        QCOMPARE(link, QString::fromLatin1(kDownloadUrl));
        QVERIFY(linkFixed);
        QVERIFY(!pasteShown);
        QVERIFY(darkened);
        // Rejecting the dialog must also lift the darkening, though perhaps a few event loop turns
        // later.
        QTRY_VERIFY(!window.centralWidget()->graphicsEffect()->isEnabled());
    }
};

int main(int argc, char** argv)
{
    return runWithApplication<DownloadUrlTest>(argc, argv, {"--url", kDownloadUrl});
}

#include "downloadurl_qtest.moc"
