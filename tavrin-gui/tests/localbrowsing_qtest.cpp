// Browsing big, slow and stalled folders on the Local location and on a remote one,
// end to end: the real Local server (launched as start-up launches it) on the left
// panel, a real standalone server on the right. The window's GUI thread is watched
// throughout; the Local server's session must outlive whatever a listing does. A
// listing is stalled by the servers' test hook (TAVRIN_TEST_SLOW_LISTING).
#include "api.h"
#include "api/localserver.h"
#include "applicationmain.h"
#include "filebrowsertesting.h"
#include "kit/gettextdialog.h"
#include "locations/locationmodel.h"
#include "modalscript.h"
#include "responsiveness.h"
#include "sendreceive/apiselectionmodel.h"
#include "sendreceive/filebrowsermodel.h"
#include "sendreceive/filebrowsertreeview.h"
#include "sendreceive/locationpanel.h"
#include "sendreceive/sendreceivewidget.h"
#include "sendreceive/serverexchange.h"
#include "sendreceivetesting.h"
#include "serversessions.h"
#include "standaloneserver.h"

#include <QAction>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>

using namespace connectiontest;
using boost::filesystem::path;

namespace {

constexpr int kWaitMs = 120000; // a sanitizer build on a loaded machine is slow
constexpr const char* kStalledFolder = "stalled";
constexpr int kBigCount = 100000;
constexpr int kMillion = 1000000;
// The most the GUI thread may be kept from its events until a listing's first rows are
// in: generous, for a sanitizer build on a loaded machine (the rows that follow come
// in batches, one per turn, as before); the measured figures are printed.
constexpr qint64 kMaxBlockMs = GuiResponsiveness::kMaxLateMs;
// How long a view may take to paint what it shows once a listing has ended: none
// repainted it at all when the listing brought no row.
constexpr int kRepaintWaitMs = 3000;

StatusMessage lastMessage(const QSignalSpy& spy)
{
    return spy.isEmpty() ? StatusMessage() : spy.last().at(0).value<StatusMessage>();
}

bool anyMessage(const QSignalSpy& spy, const QString& text)
{
    return std::any_of(spy.begin(), spy.end(),
                       [&text](const QList<QVariant>& message) { return message.at(0).value<StatusMessage>().text() == text; });
}

// `count` empty files named f0000000 ... in `folder`, made with as few calls as can be.
bool makeFiles(const QString& folder, int count)
{
    if (!QDir().mkpath(folder))
        return false;
    const QByteArray base = QFile::encodeName(folder) + "/f";
    for (int i = 0; i < count; ++i) {
        const QByteArray name = base + QByteArray::number(i).rightJustified(7, '0');
        const int fd = ::open(name.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        ::close(fd);
    }
    return true;
}

// Removes the files makeFiles made in `folder`, and the folder: by their known names,
// which is several times quicker than walking a folder of a million entries.
bool removeFiles(const QString& folder, int count)
{
    const QByteArray base = QFile::encodeName(folder) + "/f";
    for (int i = 0; i < count; ++i) {
        const QByteArray name = base + QByteArray::number(i).rightJustified(7, '0');
        if (::unlink(name.constData()) != 0 && errno != ENOENT)
            return false;
    }
    return QDir().rmdir(folder);
}

// The overlay text of `view` at each paint of its viewport, in order (empty for a
// paint of rows).
class PaintedOverlays final : public QObject
{
public:
    explicit PaintedOverlays(FileBrowserTreeView& view)
        : mView(view)
    {
        view.viewport()->installEventFilter(this);
    }

    QStringList texts;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            texts.append(mView.overlayText());
        return false;
    }

private:
    FileBrowserTreeView& mView;
};

// Clicks `button` as a user does: through its top-level window at its position, so
// that the window receives the press first.
void clickThroughWindow(QPushButton* button)
{
    QWindow* window = button->window()->windowHandle();
    const QPoint at = button->mapTo(button->window(), button->rect().center());
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, at);
}

} // namespace

class LocalBrowsingTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(mRemote.start());
        const Location alpha = remoteLocation(QStringLiteral("Alpha"), mRemote.port());
        mAlphaId = alpha.id;
        LocationModel::instance()->addLocation(alpha);
        // Made while the tests before aMillionEntriesList run, which mostly wait on
        // servers: a million files take a minute or more to make on a loaded machine.
        mMillionMade = std::async(std::launch::async, makeFiles, folder(QStringLiteral("million")), kMillion);
        QVERIFY(makeFiles(folder(QStringLiteral("big")), kBigCount));
        QVERIFY(makeFiles(folder(QStringLiteral("capped")), 300));
        QVERIFY(makeFiles(folder(QStringLiteral("small")), 3));
        QVERIFY(QDir().mkpath(folder(QString::fromLatin1(kStalledFolder))));
        QVERIFY(QDir().mkpath(folder(QStringLiteral("holder/empty"))));
    }

    void init()
    {
        // Both sides open on a small folder, whatever the last test left them in.
        for (const Location::ID& id : {Location::localId(), mAlphaId}) {
            LocationModel::instance()->setData(LocationModel::instance()->indexOf(id), folder(QStringLiteral("small")),
                                               LocationModel::NavigationRole);
        }
        mPage = openSendReceivePage(QStringLiteral("Local"), QStringLiteral("Alpha"));
        QVERIFY(mPage);
        QTRY_COMPARE_WITH_TIMEOUT(panel(Local)->connection(), Connection::Connected, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(panel(Remote)->connection(), Connection::Connected, kWaitMs);
    }

    void cleanup()
    {
        mPage.reset();
        // The session with the Local server outlives every listing.
        QVERIFY(!LocalServer::instance()->disconnected());
        QVERIFY(LocalServer::instance()->api()->connected());
    }

    void cleanupTestCase()
    {
        if (mBigRemoved.valid())
            QVERIFY(mBigRemoved.get());
    }

    // A folder of 100,000 entries lists on either location with the window responding
    // throughout: the Local one on a helper thread like the remote one.
    void bigFoldersListWhileTheWindowResponds_data() { addSides(); }
    void bigFoldersListWhileTheWindowResponds()
    {
        QFETCH(int, side);
        FileBrowserTreeView* view = panel(side)->mFileBrowserTreeView;
        FileBrowserModel* model = browser(side);
        const GuiResponsiveness probe;
        view->jumpTo(path(folder(QStringLiteral("big")).toStdString()));
        // Until the first rows are in: the server's listing, the reply and its parse.
        const qint64 firstBlockMs = probe.worstLateMs();
        QVERIFY(model->rowCount() > 0);
        QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), kBigCount, kWaitMs);
        qInfo("%s: longest GUI block %lld ms until the first rows, %lld ms until all rows", QTest::currentDataTag(),
              firstBlockMs, probe.worstLateMs());
        QVERIFY2(firstBlockMs < kMaxBlockMs, qPrintable(QString::number(firstBlockMs)));
        QCOMPARE(panel(side)->connection(), Connection::Connected);
        view->jumpTo(path(folder(QStringLiteral("small")).toStdString()));
    }

    // An empty folder entered by a double-click on its row, or through "Go to
    // folder...", paints "Loading..." while it is listed (the row that was there went)
    // and "No Files" once the listing has ended, though no row came to repaint the view.
    void anEmptyFolderSaysNoFiles_data()
    {
        QTest::addColumn<int>("side");
        QTest::addColumn<bool>("byDoubleClick");
        QTest::newRow("Local, double-click") << int(Local) << true;
        QTest::newRow("Local, go to folder") << int(Local) << false;
        QTest::newRow("remote, double-click") << int(Remote) << true;
        QTest::newRow("remote, go to folder") << int(Remote) << false;
    }
    void anEmptyFolderSaysNoFiles()
    {
        QFETCH(int, side);
        QFETCH(bool, byDoubleClick);
        FileBrowserTreeView* view = panel(side)->mFileBrowserTreeView;
        FileBrowserModel* model = browser(side);
        view->jumpTo(path(folder(QStringLiteral("holder")).toStdString()));
        QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 1, kWaitMs);
        const QModelIndex row = view->model()->index(0, 0);
        QTRY_VERIFY(view->visualRect(row).isValid());

        const PaintedOverlays painted(*view);
        const QString empty = folder(QStringLiteral("holder/empty"));
        if (byDoubleClick) {
            QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(row).center());
        } else {
            ModalScript script;
            script.then("GetTextDialog", [&empty](QDialog* dialog) {
                static_cast<GetTextDialog*>(dialog)->lineEdit()->setText(empty);
                dialog->accept();
            });
            view->goToFolder();
            QVERIFY2(script.done(), qPrintable(script.errors.join(QLatin1Char(','))));
        }
        QCOMPARE(QString::fromStdString(model->currentPath().string()), empty);
        QVERIFY(!model->isLoading());
        QCOMPARE(model->rowCount(), 0);
        QVERIFY2(painted.texts.contains(QStringLiteral("Loading...")), qPrintable(painted.texts.join(QLatin1Char(','))));
        // At once; the bound is wide for a sanitizer build on a loaded machine.
        QTRY_COMPARE_WITH_TIMEOUT(painted.texts.last(), QStringLiteral("No Files"), kRepaintWaitMs);
    }

    // A listing that never ends shows the busy bar; the window keeps responding, a
    // click elsewhere meanwhile is dropped rather than delivered later, and Cancel
    // clicked through the window ends the wait at once. Only that listing fails: the
    // panel says so, its connection is made again by itself, and it shows the folder
    // it showed before.
    void aStalledListingIsCancelledThroughTheWindow_data() { addSides(); }
    void aStalledListingIsCancelledThroughTheWindow()
    {
        QFETCH(int, side);
        LocationPanel* stalled = panel(side);
        LocationPanel* other = panel(side == Local ? Remote : Local);
        other->mFileBrowserTreeView->jumpTo(path(folder(QStringLiteral("small")).toStdString()));
        QTRY_COMPARE_WITH_TIMEOUT(browser(side == Local ? Remote : Local)->rowCount(), 3, kWaitMs);
        FileBrowserTreeView* otherView = other->mFileBrowserTreeView;
        otherView->clearSelection();

        QSignalSpy warnings(stalled->apiSelectionModel(), &ApiSelectionModel::statusWarning);
        QSignalSpy messages(stalled->apiSelectionModel(), &ApiSelectionModel::statusMessage);
        const GuiResponsiveness probe;
        QElapsedTimer clickedAt;
        qint64 cancelTookMs = -1;
        QTimer poll;
        poll.setInterval(20);
        connect(&poll, &QTimer::timeout, this, [&] {
            if (!stalled->busyBar()->isVisibleTo(mPage.get()))
                return;
            poll.stop();
            // A click on a row of the other panel: held back, and dropped.
            const QRect row = otherView->visualRect(otherView->model()->index(0, 0));
            QTest::mouseClick(mPage->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                              otherView->viewport()->mapTo(mPage.get(), row.center()));
            clickedAt.start();
            clickThroughWindow(stalled->busyCancelButton());
        });
        poll.start();
        stalled->mFileBrowserTreeView->jumpTo(path(folder(QString::fromLatin1(kStalledFolder)).toStdString()));
        cancelTookMs = clickedAt.isValid() ? clickedAt.elapsed() : -1;
        qInfo("%s: longest GUI block %lld ms, wait ended %lld ms after the click", QTest::currentDataTag(),
              probe.worstLateMs(), cancelTookMs);
        QVERIFY(cancelTookMs >= 0);
        // Well below the listing's 30 s limit: the click ended the wait.
        QVERIFY2(cancelTookMs < 5000, qPrintable(QString::number(cancelTookMs)));
        QVERIFY2(probe.worstLateMs() < kMaxBlockMs, qPrintable(QString::number(probe.worstLateMs())));
        const QString cancelled =
            QStringLiteral("Listing of '%1' cancelled.").arg(folder(QString::fromLatin1(kStalledFolder)));
        QCOMPARE(stalled->connection(), Connection::Waiting);
        QCOMPARE(stalled->mFileBrowserTreeView->overlayText(), cancelled + QStringLiteral("\nConnecting..."));
        // Told as a cancel; no warning, which would outlast the reconnection.
        QVERIFY(anyMessage(messages, QStringLiteral("'%1': %2").arg(QLatin1String(side == Local ? "Local" : "Alpha"),
                                                                   cancelled)));
        QCoreApplication::processEvents();
        QVERIFY(otherView->selectionModel()->selectedRows().isEmpty());
        QCOMPARE(other->connection(), Connection::Connected);
        expectBackOnSmallFolder(side);
        QVERIFY2(warnings.isEmpty(), qPrintable(lastMessage(warnings).text()));
        QCOMPARE(stalled->connection(), Connection::Connected);
    }

    // A folder of 1,000,000 entries is within the cap: on either location its first
    // rows arrive with the window responding and the connection kept. On the Local
    // one all of them come in without a long GUI block (each batch lands at the view's
    // end whatever the rows before it), the view saying that the folder is loading
    // until its first rows show. Run before the tests that follow it, which wait
    // rather than work, while the folder is removed.
    void aMillionEntriesList()
    {
        QVERIFY(mMillionMade.get());
        for (const int side : {int(Local), int(Remote)}) {
            FileBrowserTreeView* view = panel(side)->mFileBrowserTreeView;
            FileBrowserModel* model = browser(side);
            QSignalSpy warnings(model, &FileBrowserModel::statusWarning);
            QString whileListing;
            QTimer poll;
            poll.setInterval(20);
            connect(&poll, &QTimer::timeout, this, [&] {
                if (whileListing.isEmpty() && model->rowCount() == 0 && model->isLoading())
                    whileListing = view->overlayText();
            });
            poll.start();
            const GuiResponsiveness probe;
            view->jumpTo(path(folder(QStringLiteral("million")).toStdString()));
            poll.stop();
            const qint64 firstBlockMs = probe.worstLateMs();
            qInfo("%s: longest GUI block %lld ms until the first rows", side == Local ? "Local" : "remote",
                  firstBlockMs);
            QVERIFY2(warnings.isEmpty(), qPrintable(lastMessage(warnings).text()));
            QCOMPARE(panel(side)->connection(), Connection::Connected);
            QCOMPARE(model->rowCount(), FileBrowserModel::kRowBatch);
            QVERIFY(model->isLoading());
            QVERIFY2(firstBlockMs < kMaxBlockMs, qPrintable(QString::number(firstBlockMs)));
            if (side == Local) {
                QCOMPARE(whileListing, QStringLiteral("Loading..."));
                QTRY_VERIFY_WITH_TIMEOUT(!model->isLoading(), 10 * kWaitMs);
                qInfo("Local, whole load: longest GUI block %lld ms", probe.worstLateMs());
                QCOMPARE(model->rowCount(), kMillion);
                // About a second at worst in a sanitizer build on a loaded machine (the
                // 200 ms goal of a Release build is browser_bench's); rows that cost more
                // the more rows there are took many seconds per batch here.
                QVERIFY2(probe.worstLateMs() < 3 * kMaxBlockMs, qPrintable(QString::number(probe.worstLateMs())));
            }
            // On the remote one the rest need not be added: leave the folder.
            view->jumpTo(path(folder(QStringLiteral("small")).toStdString()));
            QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 3, kWaitMs);
        }
        // Both big folders go while the next tests wait on servers.
        mBigRemoved = std::async(std::launch::async, [million = folder(QStringLiteral("million")),
                                                      big = folder(QStringLiteral("big"))] {
            return removeFiles(million, kMillion) && removeFiles(big, kBigCount);
        });
    }

    // A Local listing that never ends and is not cancelled fails at the call limit, as
    // a remote one does: that listing alone fails, the panel connects again by itself
    // and shows the folder before, the window responded throughout, and the Local
    // server's session is untouched (see cleanup).
    void aStalledLocalListingTimesOutAlone()
    {
        QSignalSpy warnings(panel(Local)->apiSelectionModel(), &ApiSelectionModel::statusWarning);
        const GuiResponsiveness probe;
        QElapsedTimer waited;
        waited.start();
        panel(Local)->mFileBrowserTreeView->jumpTo(path(folder(QString::fromLatin1(kStalledFolder)).toStdString()));
        qInfo("longest GUI block %lld ms over a wait of %lld ms", probe.worstLateMs(), waited.elapsed());
        QVERIFY(waited.elapsed() >= std::chrono::milliseconds(FileBrowserModel::kCallTimeLimit).count() - 1000);
        QVERIFY2(probe.worstLateMs() < kMaxBlockMs, qPrintable(QString::number(probe.worstLateMs())));
        QCOMPARE(lastMessage(warnings).text(),
                 QStringLiteral("'Local': Unable to retrieve file listing for '%1': Failed to receive response: Timed "
                                "out.")
                     .arg(folder(QString::fromLatin1(kStalledFolder))));
        QCOMPARE(panel(Remote)->connection(), Connection::Connected);
        expectBackOnSmallFolder(Local);
    }

    // A quit (Ctrl+Q, taken while a listing waits) does not wait for the server: the
    // exchange is cut short at once.
    void quitActsWhileAListingWaits()
    {
        QAction quit(mPage.get());
        // Spelled out: the offscreen platform binds no keys to QKeySequence::Quit.
        quit.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
        quit.setShortcutContext(Qt::ApplicationShortcut);
        quit.setProperty(ServerExchange::kBusyControlProperty, true);
        mPage->addAction(&quit);
        connect(&quit, &QAction::triggered, qApp, &QCoreApplication::quit);
        QSignalSpy triggered(&quit, &QAction::triggered);

        QElapsedTimer pressedAt;
        QTimer poll;
        poll.setInterval(20);
        connect(&poll, &QTimer::timeout, this, [&] {
            if (!panel(Local)->busyBar()->isVisibleTo(mPage.get()))
                return;
            poll.stop();
            pressedAt.start();
            QTest::keyClick(mPage->windowHandle(), Qt::Key_Q, Qt::ControlModifier);
        });
        poll.start();
        panel(Local)->mFileBrowserTreeView->jumpTo(path(folder(QString::fromLatin1(kStalledFolder)).toStdString()));
        const qint64 tookMs = pressedAt.isValid() ? pressedAt.elapsed() : -1;
        // The quit stays pending for every event loop until one application loop has
        // run: run one, so that the next tests' loops work.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        QCoreApplication::exec();
        qInfo("wait ended %lld ms after Ctrl+Q", tookMs);
        QCOMPARE(triggered.count(), 1);
        QVERIFY(tookMs >= 0);
        QVERIFY2(tookMs < 5000, qPrintable(QString::number(tookMs)));
    }

    // A response past the value cap fails its listing alone: a warning, the panel
    // says so in place of the rows, and the connection stays and lists the next folder.
    void aListingPastTheCapFailsAlone_data() { addSides(); }
    void aListingPastTheCapFailsAlone()
    {
        QFETCH(int, side);
        LocationPanel* capped = panel(side);
        // 300 entries are 1800 values.
        capped->apiSelectionModel()->currentApi()->setMaxResponseValues(1000);
        QSignalSpy warnings(browser(side), &FileBrowserModel::statusWarning);
        capped->mFileBrowserTreeView->jumpTo(path(folder(QStringLiteral("capped")).toStdString()));
        QTRY_VERIFY_WITH_TIMEOUT(!warnings.isEmpty(), kWaitMs);
        QCOMPARE(lastMessage(warnings).text(),
                 QStringLiteral("Unable to retrieve file listing for '%1': %2")
                     .arg(folder(QStringLiteral("capped")),
                          QString::fromStdString(zv::tavrin::API::tooLargeText(1000))));
        QCOMPARE(capped->connection(), Connection::Connected);
        QCOMPARE(capped->mFileBrowserTreeView->overlayText(), QStringLiteral("Cannot list this folder"));
        capped->mFileBrowserTreeView->jumpTo(path(folder(QStringLiteral("small")).toStdString()));
        QTRY_COMPARE_WITH_TIMEOUT(browser(side)->rowCount(), 3, kWaitMs);
    }

private:
    enum Side { Local = 0, Remote = 1 };

    // The data rows of a test run on each side.
    static void addSides()
    {
        QTest::addColumn<int>("side");
        QTest::newRow("Local") << int(Local);
        QTest::newRow("remote") << int(Remote);
    }

    // After a listing given up: `side` connects again by itself and lists the small
    // folder it showed before.
    void expectBackOnSmallFolder(int side) const
    {
        QTRY_COMPARE_WITH_TIMEOUT(panel(side)->connection(), Connection::Connected, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(browser(side)->rowCount(), 3, kWaitMs);
        QCOMPARE(QString::fromStdString(browser(side)->currentPath().string()), folder(QStringLiteral("small")));
    }

    LocationPanel* panel(int side) const { return side == Local ? mPage->leftPanel() : mPage->rightPanel(); }
    FileBrowserModel* browser(int side) const
    {
        return panel(side)->apiSelectionModel()->models(panel(side)->currentLocationId())->fileBrowserModel();
    }
    QString folder(const QString& name) const { return mRemote.rootPath() + QLatin1Char('/') + name; }

    StandaloneServer mRemote;
    // After mRemote: joined before its folder is removed.
    std::future<bool> mMillionMade;
    std::future<bool> mBigRemoved;
    Location::ID mAlphaId;
    std::unique_ptr<SendReceiveWidget> mPage;
};

int main(int argc, char** argv)
{
    // Inherited by both servers: a listing of a folder named so waits until cancelled.
    qputenv("TAVRIN_TEST_SLOW_LISTING", QByteArray(kStalledFolder) + ":600000");
    return runWithApplication<LocalBrowsingTest>(argc, argv);
}

#include "localbrowsing_qtest.moc"
