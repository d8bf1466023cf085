// The folder-size thread against a real server: the newest queued folder first, one
// answer per folder, cleared queues, failures per folder, and a stop that ends an idle
// thread without terminating it.
#include "apisecuritycontext.h"
#include "core/metatypes.h"
#include "logcapture.h"
#include "queuedspy.h"
#include "sendreceive/filesmodelsizerequest.h"
#include "standaloneserver.h"
#include "testfiles.h"

#include <QStandardItemModel>
#include <QtTest>

using namespace connectiontest;
using boost::filesystem::path;

namespace {

// An upper bound rather than a delay: the QTRY macros and wait() return as soon as their condition
// holds, so only a failing case takes the full minute.
constexpr int kWaitMs = 60000;

} // namespace

// All cases share one server, started once, and one small item model, while each case builds its
// own request thread and spies. The row of the cell handed in with a folder comes back with the
// answer, so the rows tell which request an answer belongs to and in what order the answers came.
class FilesModelSizeRequestTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        initClientNetworking();
        QVERIFY(mServer.start());
        // The three folders measure 100, 220 and 300 bytes. The totals differ, so a size alone
        // shows which folder was measured.
        writeRandomFile(mServer.rootPath() + QStringLiteral("/a/one"), 100);
        writeRandomFile(mServer.rootPath() + QStringLiteral("/b/two"), 200);
        writeRandomFile(mServer.rootPath() + QStringLiteral("/b/deeper/more"), 20);
        writeRandomFile(mServer.rootPath() + QStringLiteral("/c/three"), 300);
        // Rows 0 to 5 are the cells the cases use; an index outside the model would be invalid and
        // report row -1.
        mCells.setRowCount(6);
        mCells.setColumnCount(1);
    }

    void cleanupTestCase() { zv::tavrin::ApiSecurityContext::cleanup(); }

    void theNewestFolderIsMeasuredFirstAndOnce()
    {
        FilesModelSizeRequest request("127.0.0.1", mServer.port(), userLogin());
        QueuedSpy sizes(&request, &FilesModelSizeRequest::directorySize);
        // Everything is queued before start(), so the thread finds the whole queue at once and the
        // order of its answers doesn't depend on timing.
        request.addRequest(folder("a"), cell(0));
        request.addRequest(folder("b"), cell(1));
        request.addRequest(folder("a"), cell(3)); // still queued: keeps its first cell
        request.addRequest(folder("c"), cell(2));
        request.start(QThread::InheritPriority);
        QTRY_COMPARE_WITH_TIMEOUT(sizes.count(), 3, kWaitMs);
        // The wait above ends at the third answer. This pause gives a wrong fourth one, for the
        // repeated folder, time to show up.
        QTest::qWait(200);
        QCOMPARE(sizes.count(), 3);
        const QList<int> rows{sizes[0][0].value<QPersistentModelIndex>().row(),
                               sizes[1][0].value<QPersistentModelIndex>().row(),
                               sizes[2][0].value<QPersistentModelIndex>().row()};
        // The second request for "a" changes nothing: had it replaced the cell, row 3 would
        // appear, and had it moved the folder forward, "a" would come before "b".
        QCOMPARE(rows, (QList<int>{2, 1, 0}));
        QCOMPARE(sizes[0][1].toULongLong(), 300ull);
        // 200 bytes directly in "b" plus 20 in its subfolder, so the size is recursive.
        QCOMPARE(sizes[1][1].toULongLong(), 220ull);
        QCOMPARE(sizes[2][1].toULongLong(), 100ull);
        // The thread is still waiting for work here and has to end before request leaves scope,
        // since destroying a running QThread aborts the program.
        shutdownRequestThread(&request);
    }

    void aClearedQueueIsForgottenAndAFailureStaysWithItsFolder()
    {
        FilesModelSizeRequest request("127.0.0.1", mServer.port(), userLogin());
        QueuedSpy sizes(&request, &FilesModelSizeRequest::directorySize);
        QueuedSpy errors(&request, &FilesModelSizeRequest::error);
        request.addRequest(folder("a"), cell(0));
        request.addRequest(folder("b"), cell(1));
        request.clearRequests();
        request.addRequest(folder("c"), cell(2));
        request.addRequest(folder("missing"), cell(4));
        request.start(QThread::InheritPriority);
        // Waiting for the sum accepts both outcomes, so a folder that ends in the wrong signal
        // fails the exact counts below instead of running into the time limit.
        QTRY_COMPARE_WITH_TIMEOUT(sizes.count() + errors.count(), 2, kWaitMs);
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors[0][0].value<QPersistentModelIndex>().row(), 4);
        QCOMPARE(sizes.count(), 1);
        QCOMPARE(sizes[0][0].value<QPersistentModelIndex>().row(), 2);

        // The connection goes on serving after the failure.
        request.addRequest(folder("a"), cell(5));
        QTRY_COMPARE_WITH_TIMEOUT(sizes.count(), 2, kWaitMs);
        // This folder was cleared from the queue earlier; clearing doesn't keep it from being
        // requested again.
        QCOMPARE(sizes[1][1].toULongLong(), 100ull);
        shutdownRequestThread(&request);
    }

    // A refused login is not tried again: the thread ends, and every folder waiting
    // for it, or queued after, hears so.
    void aRefusedLoginFailsEachFolder()
    {
        FilesModelSizeRequest request("127.0.0.1", mServer.port(), userLogin("wrong"));
        QueuedSpy errors(&request, &FilesModelSizeRequest::error);
        QueuedSpy sizes(&request, &FilesModelSizeRequest::directorySize);
        request.addRequest(folder("a"), cell(0));
        request.addRequest(folder("b"), cell(1));
        request.addRequest(folder("c"), cell(2));
        request.start(QThread::InheritPriority);
        // Nothing calls stop() here, so wait() succeeds only if the thread ends by itself after
        // the refusal.
        QVERIFY(request.wait(kWaitMs));
        QCOMPARE(request.status(), AsyncAPIRequest::AuthorizationFailed);
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 3, kWaitMs);

        // No thread is running any more, yet this request must still be answered with an error
        // rather than stay queued silently.
        request.addRequest(folder("a"), cell(3));
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 4, kWaitMs);
        QList<int> rows;
        for (const QList<QVariant>& error : errors)
            rows << error.at(0).value<QPersistentModelIndex>().row();
        QCOMPARE(rows, (QList<int> {2, 1, 0, 3}));
        QCOMPARE(sizes.count(), 0);
    }

    void stopEndsAnIdleThreadAtOnce()
    {
        LogCapture log;
        FilesModelSizeRequest request("127.0.0.1", mServer.port(), userLogin());
        QueuedSpy sizes(&request, &FilesModelSizeRequest::directorySize);
        request.start(QThread::InheritPriority);
        request.addRequest(folder("a"), cell(0));
        QTRY_COMPARE_WITH_TIMEOUT(sizes.count(), 1, kWaitMs);
        // Now waiting for work without a time limit.
        request.stop();
        // The idle thread would otherwise wait forever, so returning within five seconds means
        // that stop() woke it.
        QVERIFY(request.wait(5000));
        shutdownRequestThread(&request);
        QVERIFY(!log.contains("terminating"));
    }

private:
    // Only builds the path, without checking that it exists, which is how "missing" can be queued.
    path folder(const char* name) const { return path((mServer.rootPath() + QLatin1Char('/') + name).toStdString()); }
    QPersistentModelIndex cell(int row) { return QPersistentModelIndex(mCells.index(row, 0)); }

    StandaloneServer mServer;
    QStandardItemModel mCells;
};

QTEST_MAIN(FilesModelSizeRequestTest)
#include "filesmodelsizerequest_qtest.moc"
