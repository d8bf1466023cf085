// The application object around a real Local server session: the command-line URL,
// the exception guard, the cross-thread types and the settings helpers.

#include "api/localserver.h"
#include "apisecuritycontext.h"
#include "app/startup.h"
#include "app/tavrinapplication.h"
#include "core/guihelpers.h"
#include "core/metatypes.h"
#include "core/monitor.h"
#include "core/settingshelpers.h"
#include "debug.h"
#include "logcapture.h"
#include "platform.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace {

// Throws from its event handler, as a slot or timer body of the client might.
class Thrower final : public QObject
{
public:
    // Throws for QEvent::User alone. Other events still reach QObject, whose own handling must go
    // on working while the object lives.
    bool event(QEvent* e) override
    {
        // The double space and the line feed are deliberate: the test expects "disk full" in both
        // the log line and the status text, so the whitespace must have been simplified on the
        // way.
        if (e->type() == QEvent::User)
            throw std::runtime_error("disk  full\n");
        return QObject::event(e);
    }
};

// Emits a polled list the way a request thread does.
class ListSource final : public QObject
{
    Q_OBJECT
signals:
    // Queued delivery stores copies of both arguments in an event, so both types must be known to
    // Qt's meta-type system.
    void transfersUpdate(monitor::MonitorId id, monitor::TransfersRef transfers);
};

} // namespace

// Qt Test runs the slots in the order of their declaration, and that matters here. The
// command-line URL test wants exactly one emission in the shared spy, so it must stay ahead of the
// test that hands over further URLs through the same signal.
class TavrinApplicationTest final : public QObject
{
    Q_OBJECT

public:
    // Keeps a reference, so the spy must outlive this object; main declares the spy first.
    explicit TavrinApplicationTest(QSignalSpy& urlSpy)
        : mUrlSpy(urlSpy)
    {
    }

private slots:
    void ownsTheLocalServerSession()
    {
        // The null check comes first because a failed QVERIFY leaves the function before the next
        // line uses the pointer.
        QVERIFY(LocalServer::instance());
        QVERIFY(LocalServer::instance()->api()->connected());
    }

    void clockFollowsTheLocalesTimeFormat()
    {
        // main made US English the default: its long time format has an AM/PM marker.
        QVERIFY(QLocale().timeFormat(QLocale::LongFormat).contains(QLatin1String("AP")));
        // The flag has to agree with the format just checked: an AM/PM marker means a twelve-hour
        // clock.
        QVERIFY(!is24HourClock);
    }

    void commandLineUrlArrivesOnceThroughTheEventLoop()
    {
        // Runs the event loop until the signal has come, for at most 30 seconds. The spy was
        // attached in main before any loop ran, so an earlier emission through the loop would be
        // counted as well.
        QTRY_COMPARE_WITH_TIMEOUT(mUrlSpy.count(), 1, 30000);
        QCOMPARE(mUrlSpy.at(0).at(0).toUrl(),
                 QUrl(QStringLiteral("tavrin://files.example:8891/download?token=MORPAD.KITVEN.BRASCULTA")));
        // Gives a second, still queued emission the chance to arrive before the count is checked
        // again.
        QCoreApplication::processEvents();
        QCOMPARE(mUrlSpy.count(), 1);
        // The unknown option was skipped without a word.
        QVERIFY(!logged("no-such-option"));
    }

    // A URL a later start handed over is opened like the command line's, and the
    // window is asked to come to the front in every case.
    void handedOverUrlsOpenAndRaiseTheWindow_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opened");
        QTest::newRow("download link") << "tavrin://files.example:8891/download?token=MORPAD.KITVEN.BRASCULTA" << true;
        QTest::newRow("no URL") << "" << false;
        // The space in the host makes this text an invalid URL, while the row before it has no
        // text at all. The two differ in what is logged.
        QTest::newRow("not a URL") << "tavrin://bad host/download?token=MORPAD.KITVEN.BRASCULTA" << false;
    }

    void handedOverUrlsOpenAndRaiseTheWindow()
    {
        QFETCH(QString, url);
        QFETCH(bool, opened);
        TavrinApplication* app = TavrinApplication::instance();
        QSignalSpy urls(app, &TavrinApplication::url);
        QSignalSpy raise(app, &TavrinApplication::raiseRequested);
        // Drops what earlier tests and rows logged, so that the last check sees this call's
        // messages.
        logCapture().clear();
        app->openHandedOverUrl(url);
        // Counted before events are processed: the raise request must be emitted within the call
        // itself, whereas the URL may come later through the loop.
        QCOMPARE(raise.count(), 1);
        QCoreApplication::processEvents();
        QCOMPARE(urls.count(), opened ? 1 : 0);
        if (opened)
            QCOMPARE(urls.at(0).at(0).toUrl(), QUrl(url));
        // The line is expected for the malformed row alone. An empty text gives false on the
        // right-hand side, so it must pass without a message, and the logged URL must have its
        // token replaced by asterisks.
        QCOMPARE(logged("Not a URL: 'tavrin://bad host/download?token=***'"), !opened && !url.isEmpty());
    }

    void exceptionFromAHandlerBecomesAStatusError()
    {
        QSignalSpy errors(TavrinApplication::instance(), &TavrinApplication::statusError);
        Thrower thrower;
        QEvent event(QEvent::User);
        // Must stand before the event is sent. Qt Test also fails the test if the announced
        // message never comes, so this checks the log line too.
        QTest::ignoreMessage(QtCriticalMsg, "disk full");
        // sendEvent delivers in this thread before it returns, so the status signal can be counted
        // right after it. The caught exception shows up as a false result.
        QVERIFY(!QCoreApplication::sendEvent(&thrower, &event));
        QCOMPARE(errors.count(), 1);
        const auto msg = errors.at(0).at(0).value<StatusMessage>();
        QCOMPARE(msg.text(), QStringLiteral("disk full"));
        QVERIFY(!msg.showLink);
        QCOMPARE(msg.timeout, 0);
        QVERIFY(!msg.useColour);
    }

    void reportsFromWorkerThreadsReachTheHub()
    {
        TavrinApplication* app = TavrinApplication::instance();
        QSignalSpy warnings(app, &TavrinApplication::statusWarning);
        StatusMessage received;
        // Declared after the variable its lambda writes to, so it is destroyed first and the
        // connection ends before that variable does.
        QObject receiver;
        connect(app, &TavrinApplication::statusWarning, &receiver,
                [&received](const StatusMessage& msg) { received = msg; });
        // The receiver lives in the main thread, so the default connection type turns this
        // emission into a queued call. The lambda then writes in the main thread and needs no
        // lock.
        std::thread worker([app] {
            emit app->statusWarning(StatusMessage(QStringLiteral("from a worker"),
                                                  QStringLiteral("Click"),
                                                  QStringLiteral("monitorServer:1")));
        });
        worker.join();
        QTRY_COMPARE_WITH_TIMEOUT(received.text(), QStringLiteral("from a worker"), 30000);
        QCOMPARE(received.linkAnchor(), QStringLiteral("<a href=\"monitorServer:1\">Click</a>"));
    }

    void queuedListsArriveAsTheSamePointer()
    {
        ListSource source;
        monitor::TransfersRef received;
        monitor::MonitorId receivedId = 0;
        QObject receiver;
        QVERIFY(connect(&source, &ListSource::transfersUpdate, &receiver,
                        [&](monitor::MonitorId id, monitor::TransfersRef transfers) {
                            receivedId = id;
                            received = transfers;
                        },
                        Qt::QueuedConnection));
        // Two records behind one shared pointer. The later comparison of addresses shows that the
        // queue carried the pointer and did not copy the vector.
        auto list = std::make_shared<std::vector<monitor::Transfer>>(2);
        (*list)[0].id = "t1";
        std::thread worker([&source, list] { emit source.transfersUpdate(42, list); });
        worker.join();
        QTRY_VERIFY_WITH_TIMEOUT(received != nullptr, 30000);
        QCOMPARE(received.get(), list.get());
        QCOMPARE(receivedId, monitor::MonitorId(42));
    }

    void sendRatesKeepTheirStoredForm()
    {
        QByteArray bytes;
        {
            QDataStream out(&bytes, QIODevice::WriteOnly);
            // QVariant streams a custom type together with its type name, so that name is part of
            // the stored form and must stay resolvable.
            out << QVariant::fromValue(zv::tavrin::SendRate(-1.0));
            out << QVariant(5000);  // a rate another program stored as an integer
        }
        QDataStream in(bytes);
        QVariant automatic;
        in >> automatic;
        QCOMPARE(automatic.userType(), qMetaTypeId<zv::tavrin::SendRate>());
        QCOMPARE(automatic.value<zv::tavrin::SendRate>().kbps(), -1.0);
        // Read straight into a SendRate although the stream holds a QVariant with an int: the
        // extraction operator has to convert 5000 to 5000.0.
        zv::tavrin::SendRate integer;
        in >> integer;
        QCOMPARE(integer.kbps(), 5000.0);
        // A name that is not registered gives type 0, so these lines fail if either alias is
        // dropped and data stored under it could no longer be read.
        QCOMPARE(QMetaType::type("zv::SendRate"), qMetaTypeId<zv::tavrin::SendRate>());
        QCOMPARE(QMetaType::type("Location::ID"), qMetaTypeId<QUuid>());
    }

    void writeSettingsArrayWritesAndDeclaresTheRowsAsked_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("a window") << 1 << 2 << QStringList{"r1", "r2"};
        // A count of -1 means all rows from the start index on: with five rows, r0 to r4, start 1
        // gives r1 to r4.
        QTest::newRow("to the end") << 1 << -1 << QStringList{"r1", "r2", "r3", "r4"};
        QTest::newRow("past the end") << 4 << 3 << QStringList{"r4"};
        QTest::newRow("nothing") << 5 << 2 << QStringList{};
    }

    void writeSettingsArrayWritesAndDeclaresTheRowsAsked()
    {
        QFETCH(int, start);
        QFETCH(int, count);
        QFETCH(QStringList, expected);
        QVector<QVariantMap> rows;
        for (int i = 0; i < 5; ++i)
            rows.append(QVariantMap{{"name", QStringLiteral("r%1").arg(i)}, {"n", i}});
        // Declared before the settings object, which is therefore destroyed, and writes its file,
        // while the folder still exists.
        QTemporaryDir dir;
        QSettings settings(dir.filePath(QStringLiteral("a.ini")), QSettings::IniFormat);
        writeSettingsArray(rows, settings, QStringLiteral("locations"), start, count);

        QStringList names;
        // The size is the one the array declares. For start 4 and count 3 it must be 1; a declared
        // 3 would add two empty names and fail the comparison.
        const int size = settings.beginReadArray(QStringLiteral("locations"));
        for (int i = 0; i < size; ++i) {
            settings.setArrayIndex(i);
            names << settings.value(QStringLiteral("name")).toString();
        }
        settings.endArray();
        QCOMPARE(names, expected);
    }

    void copySettingsKeepsTheTargetsOtherKeys()
    {
        QTemporaryDir dir;
        QSettings from(dir.filePath(QStringLiteral("from.ini")), QSettings::IniFormat);
        QSettings to(dir.filePath(QStringLiteral("to.ini")), QSettings::IniFormat);
        from.setValue(QStringLiteral("mail/smtpPort"), 25);
        from.setValue(QStringLiteral("user/email"), QStringLiteral("a@b.example"));
        to.setValue(QStringLiteral("mail/smtpPort"), 587);
        to.setValue(QStringLiteral("theme/fontSize"), 2);
        // The three keys cover the cases: 25 replaces 587, the address is new in the target, and
        // the font size, absent from the source, stays 2.
        copySettings(from, to);
        QCOMPARE(to.value(QStringLiteral("mail/smtpPort")).toInt(), 25);
        QCOMPARE(to.value(QStringLiteral("user/email")).toString(), QStringLiteral("a@b.example"));
        QCOMPARE(to.value(QStringLiteral("theme/fontSize")).toInt(), 2);
    }

private:
    QSignalSpy& mUrlSpy;
};

int main(int argc, char** argv)
{
    // Called before the application exists, because one test asks whether anything was logged
    // about the unknown option.
    logCapture();
    zv::initNetworking();
    zv::tavrin::ApiSecurityContext::initialize();
    const char* buildDir = std::getenv("TAVRIN_BUILD_DIR");
    if (!buildDir)
        return 2;
    const boost::filesystem::path bin = boost::filesystem::path(buildDir) / "bin";

    // Both are declared outside the inner block, so they outlive the application that works over
    // this connection.
    zv::Process server;
    zv::NetSocket connection;
    if (!launchEmbeddedServer(server, bin, connection, 0, false, false, "", false)) {
        std::fprintf(stderr, "cannot start the Local server from %s\n", bin.string().c_str());
        return 2;
    }

    std::vector<char*> args(argv, argv + argc);
    char urlOption[] = "--url";
    char urlValue[] = "tavrin://files.example:8891/download?token=MORPAD.KITVEN.BRASCULTA";
    char unknown[] = "--no-such-option";
    // Goes right after the program name. Started without arguments, the application sees four: the
    // program, --url, its value and the unknown option.
    args.insert(args.begin() + 1, {urlOption, urlValue, unknown});
    int appArgc = static_cast<int>(args.size());
    // Added after the count was taken: argv ends with a null pointer that argc does not include.
    args.push_back(nullptr);

    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    int result = 0;
    {
        // Qt keeps a reference to the count and the pointer to the arguments, so both must live as
        // long as the application.
        TavrinApplication app(appArgc, args.data(), QString(), connection);
        QSignalSpy urlSpy(&app, &TavrinApplication::url);
        TavrinApplicationTest test(urlSpy);
        // QtTest reads only the test's own arguments.
        result = QTest::qExec(&test, argc, argv);
    }
    // Comes after the block, when the application and its server session are gone.
    zv::tavrin::ApiSecurityContext::cleanup();
    return result;
}

#include "tavrinapplication_qtest.moc"
