// One client at a time: the lock and the hand-over of a later start's URL, a stale
// socket left by a crashed client, a client that holds the lock but does not answer,
// and one that ends while a later start waits. The later start runs on a thread of
// its own, as it would in a process of its own: it blocks until the running client's
// event loop answers.

#include "app/singleinstance.h"
#include "netsocket.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <future>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Role = SingleInstance::Role;

// A later start in a process of its own: it finds the lock taken and hands `url` over.
std::future<Role> laterStart(const QString& folder, const QString& url, int timeoutMs = 20000)
{
    return std::async(std::launch::async, [folder, url, timeoutMs] {
        SingleInstance later(folder);
        return later.takeLock() ? Role::First : later.handOver(url, timeoutMs);
    });
}

// Waits for the later start while the running client's event loop answers it.
Role outcome(std::future<Role>& start)
{
    QDeadlineTimer deadline(30000);
    while (start.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && !deadline.hasExpired())
        QTest::qWait(10);
    return start.get();
}

} // namespace

class SingleInstanceTest final : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        mFolder = std::make_unique<QTemporaryDir>();
        QVERIFY(mFolder->isValid());
    }

    void laterStartsHandTheirUrlOver_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("download link") << "tavrin://files.example:8891/download?token=MORPAD.KITVEN.BRASCULTA";
        QTest::newRow("no URL") << "";
        QTest::newRow("not ASCII") << QString::fromUtf8("tavrin://bücher.example/connect");
    }

    void laterStartsHandTheirUrlOver()
    {
        QFETCH(QString, url);
        SingleInstance first(mFolder->path());
        QVERIFY(first.takeLock());
        first.serve();
        QSignalSpy handed(&first, &SingleInstance::handedOver);

        std::future<Role> later = laterStart(mFolder->path(), url);
        QCOMPARE(outcome(later), Role::HandedOver);
        QTRY_COMPARE(handed.count(), 1);
        QCOMPARE(handed.at(0).at(0).toString(), url);

        // The lock and the socket are the user's alone.
        QCOMPARE(QFileInfo(mFolder->filePath(QStringLiteral("OxbelTavrin.lock"))).permissions() & 0x0077,
                 QFileDevice::Permissions());
        QCOMPARE(QFileInfo(mFolder->filePath(QStringLiteral("OxbelTavrin.socket"))).permissions() & 0x0077,
                 QFileDevice::Permissions());
    }

    // A client that crashed leaves its lock file and its socket file; neither stops the
    // next start from becoming the client.
    void staleFilesOfACrashedClientAreTakenOver()
    {
        const QByteArray socketPath = QFile::encodeName(mFolder->filePath(QStringLiteral("OxbelTavrin.socket")));
        {
            zv::NetSocket stale(::socket(AF_UNIX, SOCK_STREAM, 0));
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            qstrncpy(address.sun_path, socketPath.constData(), sizeof(address.sun_path));
            QCOMPARE(::bind(stale.handle(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
            QVERIFY(stale.listen(1));
        }
        QFile lock(mFolder->filePath(QStringLiteral("OxbelTavrin.lock")));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.close();

        SingleInstance next(mFolder->path());
        QVERIFY(next.takeLock());
        next.serve();
        QSignalSpy handed(&next, &SingleInstance::handedOver);
        std::future<Role> later = laterStart(mFolder->path(), QStringLiteral("tavrin://h/connect"));
        QCOMPARE(outcome(later), Role::HandedOver);
        QTRY_COMPARE(handed.count(), 1);
    }

    // The lock is held, but nobody reads the socket: the later start gives up after its
    // time and does not become a second client.
    void silentClientIsNoAnswer_data()
    {
        QTest::addColumn<bool>("listening");
        QTest::newRow("no socket") << false;
        QTest::newRow("socket nobody reads") << true;
    }

    void silentClientIsNoAnswer()
    {
        QFETCH(bool, listening);
        SingleInstance silent(mFolder->path());
        QVERIFY(silent.takeLock());
        if (!listening)
            QVERIFY(QFile::remove(mFolder->filePath(QStringLiteral("OxbelTavrin.socket"))));

        QElapsedTimer timer;
        timer.start();
        std::future<Role> later = laterStart(mFolder->path(), QStringLiteral("tavrin://h/connect"), 400);
        QCOMPARE(outcome(later), Role::NoAnswer);
        QVERIFY(timer.elapsed() >= 400);
    }

    // The running client's event loop has ended (it no longer reads) and the client
    // ends while a later start waits: the later start becomes the client and takes
    // hand-overs itself.
    void clientThatEndsLeavesTheLockToTheWaitingStart()
    {
        auto first = std::make_unique<SingleInstance>(mFolder->path());
        QVERIFY(first->takeLock());
        first->serve();
        SingleInstance later(mFolder->path());
        QVERIFY(!later.takeLock());

        first->stopServing();
        std::future<Role> waiting =
            std::async(std::launch::async, [&later] { return later.handOver(QString(), 20000); });
        QTest::qWait(300);
        QVERIFY(waiting.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready);
        first.reset();
        QCOMPARE(outcome(waiting), Role::First);

        later.serve();
        QSignalSpy handed(&later, &SingleInstance::handedOver);
        std::future<Role> third = laterStart(mFolder->path(), QStringLiteral("tavrin://h/connect"));
        QCOMPARE(outcome(third), Role::HandedOver);
        QTRY_COMPARE(handed.count(), 1);
    }

private:
    std::unique_ptr<QTemporaryDir> mFolder;
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "singleinstance_qtest.moc"
