// Starting transfers end to end: real standalone servers, the real Local server and
// the real start request. Items chosen from one server's listing (through the browser
// model's drag text, the queue and its folder sizes) arrive byte for byte on another
// server and on the Local server; a shared link downloads into a Local folder; a wrong
// receiving password, an unreachable receiver, a refused sender login and a Local
// server running as root fail with their texts; a stop never terminates the thread;
// the page reports the start and hands it to the transfer monitor.
#include "api.h"
#include "api/localserver.h"
#include "api/retirablethread.h"
#include "apisecuritycontext.h"
#include "app/startup.h"
#include "app/tavrinapplication.h"
#include "applicationmain.h"
#include "core/metatypes.h"
#include "core/tavrinurl.h"
#include "core/transferstartswitches.h"
#include "locations/locationmodel.h"
#include "logcapture.h"
#include "platform.h"
#include "process.h"
#include "sendreceive/filebrowsermodel.h"
#include "sendreceive/filedragtext.h"
#include "sendreceive/filesmodel.h"
#include "sendreceive/filesmodelsizerequest.h"
#include "sendreceive/sendreceivewidget.h"
#include "serversessions.h"
#include "standaloneserver.h"
#include "testfiles.h"
#include "transfers/transfersmonitor.h"
#include "transferstart/remotepath.h"
#include "transferstart/starttransferrequest.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMimeData>
#include <QRandomGenerator>
#include <QResource>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <boost/filesystem/path.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include <unistd.h>

using namespace connectiontest;
using boost::filesystem::path;

namespace {

// Two minutes, as an upper bound only: the waits that use it poll and go on as soon as their
// condition holds, so a large value costs time just when something fails.
constexpr int kWaitMs = 120000; // a sanitizer build on a loaded machine is slow

// What a drop of dragged browser rows onto `targetFolder` queues: each item keeps its
// name below the folder.
QList<FilesData> droppedItems(const QMimeData& drag, const path& targetFolder)
{
    // The text form of the drag is parsed back, so the tests get their items through the same
    // format as a real drop and not from the model directly.
    QList<FilesData> items;
    for (const FileDragText::Line& line : FileDragText::fromText(drag.text()).lines) {
        FilesData item;
        item.path = pathFromText(line.fullPath);
        // Only the last part of the source path is kept. For example, /r/src/tree dropped on /t/in
        // becomes /t/in/tree, and the contents of the folder keep their places below that.
        item.targetPath = targetFolder / item.path.filename();
        // The mask lets through the three kind bits and drops whatever else the line's type
        // carries.
        item.flags = line.type & (FilesData::Link | FilesData::Directory | FilesData::File);
        item.size = line.size;
        item.mtime = line.mtime;
        item.timeStatus = FilesData::Known;
        // A folder's size status stays at its default here. That open size is what queueWithSizes
        // has filled in by the size thread; a file's size is already in the listing.
        if (item.flags & FilesData::File)
            item.sizeStatus = FilesData::Known;
        items.append(item);
    }
    return items;
}

// Runs the request to its end on its own thread, as the page does. Waits on the
// thread's state, which the GUI thread reads under QThread's lock (a spy on `finished`
// would be filled on the finishing thread while this thread reads it).
void runToEnd(StartTransferRequest& request)
{
    // The request must have been prepared before this point, because the thread works from what
    // the prepare call stored.
    request.start(QThread::InheritPriority);
    // The macro keeps the event loop running while it polls, so signals queued for this thread are
    // still delivered during the wait.
    QTRY_VERIFY_WITH_TIMEOUT(request.isFinished(), kWaitMs);
    shutdownRequestThread(&request);
}

// The sender is passed as address, port and login, while the receiver is passed by name only. The
// receiver itself is looked up by the id given to the prepare call, so a test must add it to the
// LocationModel first. A changed copy of a sender takes effect here without being in the model.
std::unique_ptr<StartTransferRequest> requestFor(const Location& sender, const QString& receiverName)
{
    return std::make_unique<StartTransferRequest>(receiverName.toStdString(), sender.mAddress.toStdString(),
                                                  sender.apiControlPort, sender.mLogin);
}

} // namespace

// Servers A and B and their locations are set up once and shared by the tests. A's src folder is
// the common source and must stay unchanged, since tests compare what arrived with its whole
// content. Tests that need an exact listing on B therefore use a folder of their own, such as dry
// or paged. The first transfer test compares all of B's in folder, so nothing may be written there
// before it runs.
class StartTransferTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Both servers must be up before their ports are read for the locations below. A failed
        // check in initTestCase keeps the remaining tests from running.
        QVERIFY(mA.start());
        QVERIFY(mB.start());
        mLocations = LocationModel::instance();
        mLocationA = remoteLocation(QStringLiteral("Alpha"), mA.port());
        mLocationB = remoteLocation(QStringLiteral("Beta"), mB.port());
        mLocations->addLocation(mLocationA);
        mLocations->addLocation(mLocationB);

        // The tree covers a large file, nested folders and a small dot file. The file left-out.bin
        // is a counter-check: where a test does not choose it, it must not appear at the receiver.
        writeRandomFile(mA.rootPath() + QStringLiteral("/src/a.bin"), 300000);
        writeRandomFile(mA.rootPath() + QStringLiteral("/src/tree/x.bin"), 70001);
        writeRandomFile(mA.rootPath() + QStringLiteral("/src/tree/deep/y.bin"), 4096);
        writeRandomFile(mA.rootPath() + QStringLiteral("/src/tree/deep/.dot"), 3);
        writeRandomFile(mA.rootPath() + QStringLiteral("/src/left-out.bin"), 10);
        // The target folder is made here because the first transfer drops its items into an
        // existing folder.
        QVERIFY(QDir(mB.rootPath()).mkpath(QStringLiteral("in")));
    }

    // Several tests check that a text is absent from the log or appears exactly once, so each
    // test, and each data row, has to begin with an empty capture.
    void init() { logCapture().clear(); }

    void cleanup()
    {
        // Request threads let go of end and delete themselves: none outlives its test.
        QTRY_COMPARE(RetirableThread::retiredAlive(), 0);
        // The switches are global variables. They are reset here and not at the end of a test,
        // because a failing check leaves the test function early and the next test would inherit
        // them.
        disableReads = false;
        disableWrites = false;
        disableCheckpoints = false;
    }

    // The whole road of a drop: browse A, drag a file and a folder, queue them (the
    // folder's size comes from the size thread), start onto B's folder.
    void filesAndFoldersChosenFromAListingArriveOnAnotherServer()
    {
        const path source = path(mA.rootPath().toStdString()) / "src";
        // An item missing from the listing makes dragFromA return an empty list, which then shows
        // up as a failed transfer or comparison further down.
        const QList<FilesData> dropped = dragFromA(source, {QStringLiteral("a.bin"), QStringLiteral("tree")},
                                                   path(mB.rootPath().toStdString()) / "in");
        // The expected total is 300000 + 70001 + 4096 + 3 = 374100. The 374 thousand include the
        // dot file's 3 bytes, so a size thread that skipped hidden files would give 374097 and an
        // empty queue.
        const QList<FilesData> queued = queueWithSizes(dropped, 300000ull + 70001 + 4096 + 3);

        auto request = requestFor(mLocationA, mLocationB.mName);
        // Each item already has its own target path, so the separate target folder is left empty.
        request->prepareFileTransfer(mLocationA.id, mLocationB.id, queued, path(), 1);
        // With no switch set both bits are on: 2 is missing when writes are disabled and 1 is
        // missing when reads are disabled, as the test of the switches shows with 1 and 2.
        QCOMPARE(request->transferFlags(), 3);
        // Checkpoints stay on between two remote servers, while a transfer into Local turns them
        // off without any switch.
        QVERIFY(!request->noCheckpoints());
        runToEnd(*request);
        QVERIFY2(request->succeeded(), qPrintable(request->errorText()));
        QVERIFY(request->mError.isEmpty());
        QVERIFY(!request->transferId().empty());
        QCOMPARE(request->sourceId(), mLocationA.id);
        QCOMPARE(request->destinationId(), mLocationB.id);
        QVERIFY(request->mBuffersOk);
        // Two remote servers: no route discovery.
        QVERIFY(!logCapture().contains("Discovery from"));

        // The request ends once the transfer has been started, not when the data has arrived. The
        // sender's final status is therefore checked first, and the folders are compared only
        // after it.
        QCOMPARE(finalStatus(mA.port(), request->transferId()), std::string("complete"));
        // The map goes from path below the folder to content, so one comparison finds missing
        // files, surplus files and wrong bytes.
        auto expected = filesBelow(mA.rootPath() + QStringLiteral("/src"));
        expected.erase(QStringLiteral("left-out.bin"));
        QCOMPARE(filesBelow(mB.rootPath() + QStringLiteral("/in")), expected);
    }

    void theLocalServerReceivesThroughADiscoveredRoute()
    {
        QTemporaryDir target;
        const path source = path(mA.rootPath().toStdString()) / "src";
        const QList<FilesData> dropped = dragFromA(source, {QStringLiteral("tree"), QStringLiteral("left-out.bin")},
                                                   path(target.path().toStdString()));
        auto request = requestFor(mLocationA, QStringLiteral("Local"));
        // The total 0 skips the sum check, but the folder's size must still come in before the
        // items are returned.
        request->prepareFileTransfer(mLocationA.id, Location::localId(), queueWithSizes(dropped, 0), path(), 1);
        // No switch is set in this test, so this comes from Local being the receiver.
        QVERIFY(request->noCheckpoints());
        runToEnd(*request);
        QVERIFY2(request->succeeded(), qPrintable(request->errorText()));
        const auto discovery = logCapture().matching("Discovery from 127.0.0.1 took");
        // Exactly one line is expected: a second one would mean that the route was discovered
        // twice for a single start.
        QCOMPARE(discovery.size(), std::size_t(1));
        QVERIFY(discovery.front().find("(res=1)") != std::string::npos);

        QCOMPARE(finalStatus(mA.port(), request->transferId()), std::string("complete"));
        // This time a.bin is the file that was not chosen, and left-out.bin is expected to arrive.
        auto expected = filesBelow(mA.rootPath() + QStringLiteral("/src"));
        expected.erase(QStringLiteral("a.bin"));
        QCOMPARE(filesBelow(target.path()), expected);
    }

    // A shared link of A downloads into a Local folder that the request makes.
    void aSharedLinkDownloadsIntoALocalFolder()
    {
        const SharedApi owner = logIn(mA.port());
        QVERIFY(owner);
        const std::string src = (mA.rootPath() + QStringLiteral("/src/")).toStdString();
        // Each pair maps a path on the server to the name it has inside the share. The receiver
        // thus gets a.bin and tree directly below its folder, without A's directory structure.
        zv::tavrin::FileMappings mappings{{path(src + "a.bin"), path("a.bin")}, {path(src + "tree"), path("tree")}};
        ApiResponse response;
        QVERIFY(owner->createManifest(mappings, &response));
        std::string manifestId;
        QVERIFY(response.result.get("manifestId", manifestId));
        // The manifest is created in the background, so the token is requested only after it is
        // ready.
        QVERIFY(owner->waitForManifest(manifestId, nullptr));
        // The same passphrase is used twice: the owner puts it on the token, and the link's
        // location needs it to log in.
        const std::string passphrase = "open sesame";
        QVERIFY(owner->createSharedToken(manifestId, &passphrase, nullptr, nullptr, nullptr, &response));
        std::string token;
        QVERIFY(response.result.get("token", token));

        const TavrinUrl url(TavrinUrl::downloadLink(QStringLiteral("127.0.0.1:%1").arg(mA.port()), 8886,
                                                    QString::fromStdString(token)));
        // From here on the link is an ordinary location in the model, found by its id, which is
        // why it can act as the sender of a request.
        const Location::ID linkId = mLocations->locationFromUrl(url, PrivateString::fromStdString(passphrase));
        QVERIFY(!linkId.isNull());
        const Location link = *mLocations->find(linkId);

        QTemporaryDir downloads;
        // The folder does not exist yet and has a space in its name, so both its creation and the
        // handling of such a path are covered.
        const QString folder = downloads.path() + QStringLiteral("/from link");
        auto request = requestFor(link, link.mName);
        request->prepareLinkTransfer(linkId, Location::localId(), path(folder.toStdString()));
        runToEnd(*request);
        QVERIFY2(request->succeeded(), qPrintable(request->errorText()));
        // The session must come from the token. The user login of the owner is used only to create
        // the share.
        QVERIFY(!request->mTokenSession.empty());
        QCOMPARE(request->sourceId(), linkId);

        QCOMPARE(finalStatus(mA.port(), request->transferId()), std::string("complete"));
        // The file left-out.bin is not in the manifest, so it must not be downloaded although it
        // lies in the same folder on A.
        auto expected = filesBelow(mA.rootPath() + QStringLiteral("/src"));
        expected.erase(QStringLiteral("left-out.bin"));
        QCOMPARE(filesBelow(folder), expected);
    }

    // A receiver on another loopback address speaks TLS: its key, learnt from its
    // server information, is pinned by the sending server.
    void aTlsReceiverIsReachedThroughItsPinnedKey()
    {
        StandaloneServer secure;
        const QString ip = QStringLiteral("127.0.0.2");
        const QString cert = secure.folder() + QStringLiteral("/cert.pem");
        const QString key = secure.folder() + QStringLiteral("/key.pem");
        // This makes a self-signed certificate whose alternative name is the IP address, because
        // the server is reached by address and not by host name. The first argument fills both
        // places marked %1; the key and the certificate path fill %2 and %3.
        const QString command = QStringLiteral("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                                               "-nodes -days 2 -subj /CN=%1 -addext subjectAltName=IP:%1 -keyout %2 "
                                               "-out %3 >/dev/null 2>&1")
                                    .arg(ip, key, cert);
        QCOMPARE(std::system(command.toLocal8Bit().constData()), 0);
        // Server A was started earlier, in initTestCase, so this variable is not in the
        // environment it began with.
        qputenv("TAVRIN_TLS_CA_FILE", cert.toLocal8Bit());
        secure.setListenAddress(ip);
        QVERIFY(secure.start(0, {QStringLiteral("--tls-cert"), cert, QStringLiteral("--tls-key"), key}));
        Location receiver = remoteLocation(QStringLiteral("Secure"), secure.port());
        // The helper fills in the usual test address, so it is replaced before the location is
        // copied into the model.
        receiver.mAddress = ip;
        mLocations->addLocation(receiver);

        // The folder goes into the request without passing the queue, so its size is still
        // unknown. A start does not depend on known folder sizes.
        const QList<FilesData> dropped = dragFromA(path(mA.rootPath().toStdString()) / "src", {QStringLiteral("tree")},
                                                   path(secure.rootPath().toStdString()));
        auto request = requestFor(mLocationA, receiver.mName);
        request->prepareFileTransfer(mLocationA.id, receiver.id, dropped, path(), 1);
        runToEnd(*request);
        // The variable is removed before the result is checked, because a failing check returns at
        // once and would leave it set for the following tests.
        qunsetenv("TAVRIN_TLS_CA_FILE");
        QVERIFY2(request->succeeded(), qPrintable(request->errorText()));
        QCOMPARE(finalStatus(mA.port(), request->transferId()), std::string("complete"));
        QCOMPARE(filesBelow(secure.rootPath() + QStringLiteral("/tree")),
                 filesBelow(mA.rootPath() + QStringLiteral("/src/tree")));
    }

    void switchedOffWritesStillCompleteButWriteNothing()
    {
        // The switches are read by prepareFileTransfer, so they have to be set before that call.
        disableWrites = true;
        disableCheckpoints = true;
        // A folder of its own makes the check at the end meaningful: it is empty before the
        // transfer and must still be empty afterwards.
        QVERIFY(QDir(mB.rootPath()).mkpath(QStringLiteral("dry")));
        const QList<FilesData> dropped = dragFromA(path(mA.rootPath().toStdString()) / "src", {QStringLiteral("a.bin")},
                                                   path(mB.rootPath().toStdString()) / "dry");
        auto request = requestFor(mLocationA, mLocationB.mName);
        request->prepareFileTransfer(mLocationA.id, mLocationB.id, dropped, path(), 1);
        // A switch changed later does not reach a prepared request.
        disableWrites = false;
        // The value is still 1, meaning that only the write bit is missing, although disableWrites
        // is already false again.
        QCOMPARE(request->transferFlags(), 1);
        QVERIFY(request->noCheckpoints());
        runToEnd(*request);
        QVERIFY2(request->succeeded(), qPrintable(request->errorText()));
        QCOMPARE(finalStatus(mA.port(), request->transferId()), std::string("complete"));
        // The transfer reports complete with a.bin among its items, yet not even an empty file may
        // exist.
        QVERIFY(filesBelow(mB.rootPath() + QStringLiteral("/dry")).empty());

        // Writes are on again at this point, so only the read bit is missing and the flags are 3 -
        // 1 = 2. This request is prepared but not started.
        disableReads = true;
        auto both = requestFor(mLocationA, mLocationB.mName);
        both->prepareFileTransfer(mLocationA.id, mLocationB.id, dropped, path(), 1);
        QCOMPARE(both->transferFlags(), 2);
    }

    // Each row name describes the case, and the short value selects the branch in failuresSayWhy;
    // any value not named there falls into the last branch.
    void failuresSayWhy_data()
    {
        QTest::addColumn<QString>("case_");
        QTest::newRow("wrong receiving password") << "receiver password";
        QTest::newRow("receiver refuses connections") << "receiver closed";
        QTest::newRow("wrong sending password") << "sender password";
        QTest::newRow("sender refuses connections") << "sender closed";
    }

    // Each failure names its cause, and no transfer is left half made on the sender.
    void failuresSayWhy()
    {
        QFETCH(QString, case_);
        // The port comes from a server that really listened on it and is destroyed at the end of
        // the block. A connection to it is then refused at once instead of running into a
        // time-out.
        std::uint16_t closedPort = 0;
        {
            StandaloneServer gone;
            QVERIFY(gone.start());
            closedPort = gone.port();
        }
        // Both are copies, so a wrong password or port does not spread to the shared locations of
        // the other tests.
        Location sender = mLocationA;
        Location receiver = mLocationB;
        // The location gets a new id for every row, since it is added to the model beside Beta and
        // must be found as an entry of its own.
        receiver.id = QUuid::createUuid();
        receiver.mName = QStringLiteral("Receiver %1").arg(case_);
        QString expected;
        if (case_ == QLatin1String("receiver password")) {
            receiver.mLogin = userLogin("wrong password");
            // The prefix tells the two logins apart: a refused receiver is named as such, while a
            // refused sender gives the bare text in the branch below.
            expected = QStringLiteral("Unable to log in to the receiving server: Invalid user name or password");
        } else if (case_ == QLatin1String("receiver closed")) {
            receiver.apiControlPort = closedPort;
            // The expected text is taken from a real connection attempt, so it matches the
            // platform's wording.
            expected = connectError(closedPort);
        } else if (case_ == QLatin1String("sender password")) {
            sender.mLogin = userLogin("wrong password");
            expected = QStringLiteral("Invalid user name or password");
        } else {
            sender.apiControlPort = closedPort;
            expected = connectError(closedPort);
        }
        mLocations->addLocation(receiver);
        // The number is compared with a later one and not with 0, because A still lists transfers
        // of earlier tests.
        const std::size_t transfersBefore = transferCount(mA.port());

        // The changed sender reaches the request through its constructor. The id passed to the
        // prepare call is still that of the unchanged location A.
        auto request = requestFor(sender, receiver.mName);
        request->prepareFileTransfer(mLocationA.id, receiver.id,
                                     dragFromA(path(mA.rootPath().toStdString()) / "src", {QStringLiteral("a.bin")},
                                               path(mB.rootPath().toStdString()) / "in"),
                                     path(), 1);
        runToEnd(*request);
        QVERIFY(!request->succeeded());
        // An empty id together with the unchanged count shows that the start failed before a
        // transfer existed on the sender.
        QVERIFY(request->transferId().empty());
        QCOMPARE(request->errorText(), expected);
        QCOMPARE(transferCount(mA.port()), transfersBefore);
    }

    // A receiver that never answers the connection: stopping does not wait for the
    // connect time-out and never terminates the thread.
    void aStopEndsAStartWaitingForAReceiver()
    {
        UnansweredPort silent;
        QVERIFY(silent.port() != 0);
        Location receiver = remoteLocation(QStringLiteral("Silent"), silent.port());
        mLocations->addLocation(receiver);
        auto request = requestFor(mLocationA, receiver.mName);
        // No items are needed, because the start is stopped while it is still connecting to the
        // receiver.
        request->prepareFileTransfer(mLocationA.id, receiver.id, {}, path(), 1);
        request->start(QThread::InheritPriority);
        // Stopping earlier could hit the thread before it connects, and the test would pass
        // without reaching the blocking call.
        QTRY_VERIFY_WITH_TIMEOUT(silent.connectPending(), kWaitMs);
        // Here the function stops a running thread, unlike in runToEnd, where the thread has
        // already finished.
        shutdownRequestThread(request.get());
        QVERIFY(request->isFinished());
        // The log would contain this word if the thread had been ended by force; the capture was
        // emptied before the test.
        QVERIFY(!logCapture().contains("terminating"));
        QCOMPARE(request->errorText(), QStringLiteral("Transfer start was cancelled"));
    }

    void smallSocketBuffersAddANote()
    {
        StandaloneServer small;
        // The server is told to report this buffer size, so the result does not depend on the
        // socket limits of the machine.
        QVERIFY(small.start(0, {QStringLiteral("--report-buffer-size"), QStringLiteral("1572863")}));
        writeRandomFile(small.rootPath() + QStringLiteral("/s.bin"), 100);
        Location smallLocation = remoteLocation(QStringLiteral("Small"), small.port());
        mLocations->addLocation(smallLocation);

        // The three cases put the small server on the receiving side, on the sending side and on
        // both. The last one names both roles in a single note.
        const struct
        {
            const Location* sender;
            const Location* receiver;
            const char* note;
        } cases[] = {
            {&mLocationA, &smallLocation, "Socket buffer on Small receiver is too small. Transfer may be slow."},
            {&smallLocation, &mLocationB, "Socket buffer on Small sender is too small. Transfer may be slow."},
            {&smallLocation, &smallLocation,
             "Socket buffer on both Small receiver and Small sender is too small. Transfer may be slow."},
        };
        for (const auto& c : cases) {
            FilesData item;
            // The table holds pointers to the locations, so comparing addresses is enough to tell
            // which server a role refers to.
            const bool fromSmall = c.sender == &smallLocation;
            item.path = path(((fromSmall ? small.rootPath() : mA.rootPath() + QStringLiteral("/src")) +
                              (fromSmall ? QStringLiteral("/s.bin") : QStringLiteral("/left-out.bin")))
                                 .toStdString());
            // The random part gives every copy a new name. In the third case source and target are
            // on the same server, and the copy must not land on s.bin itself.
            item.targetPath = path(((c.receiver == &smallLocation ? small.rootPath() : mB.rootPath()) +
                                    QStringLiteral("/copy-%1").arg(QUuid::createUuid().toString(QUuid::Id128)))
                                       .toStdString());
            item.flags = FilesData::File;
            auto request = requestFor(*c.sender, c.receiver->mName);
            request->prepareFileTransfer(c.sender->id, c.receiver->id, {item}, path(), 1);
            runToEnd(*request);
            QVERIFY2(request->succeeded(), qPrintable(request->errorText()));
            // Small buffers are a warning and not an error: the request succeeds, and the note is
            // kept apart from the error text.
            QVERIFY(!request->mBuffersOk);
            QCOMPARE(request->mNote, QString::fromUtf8(c.note));
        }
    }

    // The Local server refuses to receive while it runs as the administrative user.
    void aLocalServerRunningAsRootIsNoReceiver()
    {
        if (::geteuid() != 0)
            QSKIP("only a Local server run by root refuses to receive");
        // A launched server takes its environment from this process, and main has set the variable
        // for the whole run. It must be gone while the server is launched.
        qunsetenv("TAVRIN_ALLOW_ROOT_LOCAL_DOWNLOAD");
        OtherLocalServer asRoot;
        const bool launched = asRoot.launch(0);
        // The variable is set again before the result is checked, because a failing QVERIFY would
        // leave the function and later launches would run without it.
        qputenv("TAVRIN_ALLOW_ROOT_LOCAL_DOWNLOAD", "1");
        QVERIFY(launched);
        // An empty list is enough, since the receiver refuses the transfer whatever it contains.
        auto request = asRoot.requestFrom(mLocationA, {}, path());
        QVERIFY(request);
        runToEnd(*request);
        QCOMPARE(
            request->errorText(),
            QStringLiteral("Security error: Cannot download to Local when running as the administrative/root user"));
    }

    // The receiver port of the settings held by another process (the Local server of an
    // earlier run that has not ended yet): the Local server receives on a free port, and
    // a download into Local goes there, as getServerInfo tells.
    void aLocalServerWhoseReceiverPortIsHeldStillReceives()
    {
        // The sockets are declared before the server object. Locals are destroyed in reverse
        // order, so the port stays held until that server has ended.
        zv::NetSocket heldTcp;
        zv::NetSocket heldUdp;
        const std::uint16_t held = holdPort(heldTcp, heldUdp);
        QVERIFY(held != 0);
        OtherLocalServer local;
        QVERIFY(local.launch(held));

        QTemporaryDir target;
        const path source = path(mA.rootPath().toStdString()) / "src";
        const QList<FilesData> dropped =
            dragFromA(source, {QStringLiteral("a.bin")}, path(target.path().toStdString()));
        // This separates a failed drag from a failed queue, both of which would otherwise show up
        // as an empty list.
        QCOMPARE(dropped.size(), 1);
        auto request = local.requestFrom(mLocationA, queueWithSizes(dropped, 300000), path());
        QVERIFY(request);
        runToEnd(*request);
        QVERIFY2(request->succeeded(), qPrintable(request->errorText()));
        QCOMPARE(finalStatus(mA.port(), request->transferId()), std::string("complete"));
        // The expected map is built from the single entry a.bin, so any other file in the target
        // folder fails the comparison too.
        const auto sent = filesBelow(mA.rootPath() + QStringLiteral("/src"));
        QCOMPARE(filesBelow(target.path()),
                 (std::map<QString, QByteArray>{{QStringLiteral("a.bin"), sent.at(QStringLiteral("a.bin"))}}));
    }

    // The page: one start at a time, its report, and the hand-over to the monitor.
    void thePageReportsAStartAndHandsItToTheMonitor()
    {
        SendReceiveWidget page;
        page.createLayout();
        page.connectSignals();
        // The spies are connected before the first start, so they also catch messages that are
        // sent during the call itself.
        QSignalSpy messages(&page, &SendReceiveWidget::statusMessage);
        QSignalSpy warnings(&page, &SendReceiveWidget::statusWarning);
        QSignalSpy errors(&page, &SendReceiveWidget::statusError);

        QVERIFY(QDir(mB.rootPath()).mkpath(QStringLiteral("paged")));
        const QList<FilesData> dropped = dragFromA(path(mA.rootPath().toStdString()) / "src", {QStringLiteral("a.bin")},
                                                   path(mB.rootPath().toStdString()) / "paged");
        QCOMPARE(SendReceiveWidget::symlinkOptionsOf(mLocationA), zv::tavrin::CopyLinksFlags(1));
        // Control starts at once, without the start dialog.
        page.startTransfer(page.rightPanel(), mLocationA.id, mLocationB.id, dropped, Qt::ControlModifier);
        QVERIFY(page.startRequestRunning());
        // The event loop has not run since the first call, so the page still holds the first
        // request and must turn this one down with a warning.
        page.startTransfer(page.rightPanel(), mLocationA.id, mLocationB.id, dropped, Qt::ControlModifier);
        QCOMPARE(warnings.last().at(0).value<StatusMessage>().text(),
                 QStringLiteral("Cannot start a transfer while another is being queued."));
        QTRY_VERIFY_WITH_TIMEOUT(!page.startRequestRunning(), kWaitMs);

        QCOMPARE(errors.count(), 0);
        const StatusMessage started = messages.last().at(0).value<StatusMessage>();
        QVERIFY(started.text().startsWith(QStringLiteral("'Beta': Transfer started (")));
        // The id is cut out of the message: for "Transfer started (abc)" the part after the
        // bracket is "abc)", and chopping one character leaves "abc".
        const QString id = started.text().section(QLatin1Char('('), 1).chopped(1);
        QCOMPARE(started.linkUrl, QStringLiteral("monitorTransfer:") + id);
        QCOMPARE(started.linkText, QStringLiteral("Click to monitor Transfer"));
        QVERIFY(started.useColour);
        // The monitor must know both ends of the transfer by its id, and the new entry must be the
        // last one in its history.
        const auto pair = TransfersMonitor::instance()->transferLocations(id.toStdString());
        QCOMPARE(pair.first, mLocationA.id);
        QCOMPARE(pair.second, mLocationB.id);
        QCOMPARE(QString::fromStdString(TransfersMonitor::instance()->history().back().transferId), id);
        QCOMPARE(finalStatus(mA.port(), id.toStdString()), std::string("complete"));

        // A failed start: the reason, and a link that edits the receiving location.
        Location refusing = remoteLocation(QStringLiteral("Refusing"), mB.port(), "not the password");
        mLocations->addLocation(refusing);
        page.startTransfer(page.rightPanel(), mLocationA.id, refusing.id, dropped, Qt::ControlModifier);
        QVERIFY(page.startRequestRunning());
        QTRY_VERIFY_WITH_TIMEOUT(!page.startRequestRunning(), kWaitMs);
        const StatusMessage failed = errors.last().at(0).value<StatusMessage>();
        // The page puts the receiver's name in front and ends the sentence with a full stop; the
        // request's own error text has neither.
        QCOMPARE(failed.text(),
                 QStringLiteral("'Refusing': Unable to log in to the receiving server: Invalid user name "
                                "or password."));
        QCOMPARE(failed.linkUrl, QStringLiteral("editLocation:") + refusing.id.toString());
    }

private:
    // TAVRIN_BUILD_DIR must be set in the environment of the test run, because the value is used
    // without a fallback.
    static boost::filesystem::path binFolder()
    {
        return boost::filesystem::path(std::getenv("TAVRIN_BUILD_DIR")) / "bin";
    }

    // Binds one port number on every address for TCP (listening) and for UDP, as a
    // receiver holds it; 0 when no such port was found.
    static std::uint16_t holdPort(zv::NetSocket& tcp, zv::NetSocket& udp)
    {
        // A port that is free for TCP may be taken for UDP, so a clash on the UDP side starts a
        // new round with another port. A failure on the TCP side ends the search at once.
        for (int attempt = 0; attempt < 20; ++attempt) {
            tcp = zv::NetSocket::createTcp();
            zv::NetAddress bound;
            // Port 0 lets the system choose a free port, and localAddress then tells which one it
            // was.
            if (!tcp.bind(zv::NetAddress::fromIPv4(INADDR_ANY, 0)) || !tcp.listen(1) || !tcp.localAddress(&bound))
                return 0;
            udp = zv::NetSocket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            // On success both sockets stay bound in the caller's variables, and the port is held
            // for as long as they live.
            if (udp.bind(zv::NetAddress::fromIPv4(INADDR_ANY, bound.port())))
                return bound.port();
        }
        return 0;
    }

    // A second Local server, launched as start-up launches it and reached through its
    // pre-established connection; the session of this run's own Local server stays the
    // one, and the Local location points at this server for one request at a time.
    class OtherLocalServer final
    {
    public:
        OtherLocalServer() = default;
        ~OtherLocalServer()
        {
            // Ending the session can throw, for instance when launch failed and there is no
            // connection. An exception must not leave a destructor, so it is swallowed here.
            try {
                mSession.terminate();
            } catch (const zv::tavrin::APIError&) {
            }
            // The process gets up to ten seconds to end by itself after the request to terminate.
            mProcess.wait(10000);
        }
        Q_DISABLE_COPY_MOVE(OtherLocalServer)

        bool launch(std::uint16_t receivePort)
        {
            zv::NetSocket connection;
            // This is set before the launch, so a test run that dies does not leave the server
            // behind.
            mProcess.setEndsWithParent(true);
            if (!launchEmbeddedServer(mProcess, binFolder(), connection, receivePort, false, false, "", false))
                return false;
            // The session has to be secured before the first request. No password is passed, as
            // this is the connection handed over by the launch.
            mSession.establishSecurity(connection, std::string());
            ApiResponse info;
            // The pointer is null when the query fails or the answer has no user. The chain below
            // then stops at its first test, and launch returns false.
            const zv::JsonNode* user = mSession.getServerInfo(&info) ? info.result.find("user") : nullptr;
            std::string userName;
            std::string key;
            const bool known = user && user->get("userName", userName) && user->get("localAuthKey", key) &&
                info.result.get("apiControlPort", mApiPort);
            // The server's own local key takes the place of a password, so the later request can
            // log in over an ordinary connection to the control port.
            mLogin = LoginCredentials(LoginCredentials::UserPassword, userName, std::string(),
                                      PrivateString::fromStdString(key));
            // The key now lives in the PrivateString, and the plain copy is overwritten instead of
            // staying in freed memory.
            zv::secureWipe(key);
            return known;
        }

        // A request from `sender` into this server as the Local location, prepared
        // (which copies the location) while the location points here.
        std::unique_ptr<StartTransferRequest> requestFrom(const Location& sender, const QList<FilesData>& items,
                                                          const path& targetFolder) const
        {
            Location* local = LocationModel::instance()->find(Location::localId());
            if (!local)
                return nullptr;
            // The entry in the model is changed in place and put back after the prepare call.
            // Nothing in between returns to the event loop, so the rest of the program does not
            // act on the borrowed values.
            const Location saved = *local;
            local->apiControlPort = mApiPort;
            local->mLogin = mLogin;
            auto request = requestFor(sender, QStringLiteral("Local"));
            // This call must stay between the change and the restore: the request keeps the copy
            // it takes now and may be started later.
            request->prepareFileTransfer(sender.id, Location::localId(), items, targetFolder, 1);
            *local = saved;
            return request;
        }

    private:
        zv::Process mProcess;
        zv::tavrin::API mSession;
        // The port is 0 until launch has read it from the server, so requestFrom is meant to be
        // called only after launch has returned true.
        Location::port_number mApiPort = 0;
        LoginCredentials mLogin;
    };

    static QString connectError(std::uint16_t port)
    {
        zv::tavrin::API api;
        try {
            // The port is expected to be closed. If the connection succeeds, the empty string
            // returned below matches no failure text, and the calling test fails.
            api.connect("127.0.0.1", port, 20);
        } catch (const zv::tavrin::APIError& error) {
            return QString::fromUtf8(error.what());
        }
        return QString();
    }

    static std::size_t transferCount(std::uint16_t port)
    {
        const SharedApi api = logIn(port);
        ApiResponse response;
        // A failed login or query counts as 0, the same as an empty list.
        return api && api->getTransfers(&response) ? response.result.size() : 0;
    }

    // Browses `folder` of A and drags the named rows onto `targetFolder`.
    QList<FilesData> dragFromA(const path& folder, const QStringList& names, const path& targetFolder)
    {
        FileBrowserModel browser;
        browser.setShowInaccessible(true);
        // The browser gets a new session on A. An empty result stands for every kind of failure in
        // this helper.
        if (!browser.setApi(logIn(mA.port())))
            return {};
        browser.jumpTo(folder);
        QModelIndexList rows;
        for (int row = 0; row < browser.rowCount(); ++row) {
            // The name is read through the edit role, which is compared with the plain file name.
            const QModelIndex index = browser.index(row, 0);
            if (names.contains(index.data(Qt::EditRole).toString()))
                rows.append(index);
        }
        // A name that is not listed leaves fewer rows than names, and no partial drag is made. The
        // rows are in the order of the listing, not of the names.
        if (rows.size() != names.size())
            return {};
        // The caller owns the object returned by mimeData, so it is freed here once its text has
        // been read.
        const std::unique_ptr<QMimeData> drag(browser.mimeData(rows));
        return droppedItems(*drag, targetFolder);
    }

    // Queues the items as the start dialog does, with a size thread for A's folders;
    // waits until every size is in. `total` 0 skips the total's check.
    QList<FilesData> queueWithSizes(const QList<FilesData>& items, qulonglong total)
    {
        FilesModel queue;
        // The size thread logs in to A by itself, so this helper is suited only to items that come
        // from A.
        FilesModelSizeRequest sizes(mLocationA.mAddress.toStdString(), mLocationA.apiControlPort, mLocationA.mLogin);
        // The connections form a loop: the queue announces a folder, the thread measures it, and
        // the size or an error goes back into the queue.
        connect(&queue, &FilesModel::directoryAdded, &sizes, &FilesModelSizeRequest::addRequest);
        connect(&sizes, &FilesModelSizeRequest::directorySize, &queue, &FilesModel::setDirectorySize);
        connect(&sizes, &FilesModelSizeRequest::error, &queue, &FilesModel::setDirectorySizeError);
        // Both spies must exist before addFiles, because a list without folders can be ready at
        // once.
        QSignalSpy ready(&queue, &FilesModel::ready);
        QSignalSpy size(&queue, &FilesModel::sizeChanged);
        sizes.start(QThread::InheritPriority);
        queue.addFiles(items);
        // The signal may first report false while folders are still open, so only its latest value
        // counts. The wait runs the event loop, which the thread's results need in order to reach
        // the queue.
        const bool allIn = QTest::qWaitFor([&] { return !ready.isEmpty() && ready.last().at(0).toBool(); }, kWaitMs);
        // The thread is stopped before the results are judged, so it has ended on both ways out,
        // before the queue and the request are destroyed.
        sizes.clearRequests();
        shutdownRequestThread(&sizes);
        // The last reported sum is compared, because the total grows as the folder sizes come in.
        if (!allIn || (total != 0 && size.last().at(0).toULongLong() != total))
            return {};
        return queue.files();
    }

    // These servers live as long as the test object, while their ports are known only after start,
    // so the locations below are filled in by initTestCase.
    StandaloneServer mA;
    StandaloneServer mB;
    LocationModel* mLocations = nullptr;
    Location mLocationA;
    Location mLocationB;
};

int main(int argc, char** argv)
{
    // The tests run as root here; the Local server then refuses to receive unless told.
    qputenv("TAVRIN_ALLOW_ROOT_LOCAL_DOWNLOAD", "1");
    // The variable above has to be set before this call, as processes launched during the run take
    // over the environment as it is then.
    return runWithApplication<StartTransferTest>(argc, argv);
}

#include "starttransfer_qtest.moc"
