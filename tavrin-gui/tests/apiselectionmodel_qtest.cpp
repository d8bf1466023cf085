// A panel side's connection registry against a real Local server session and a real
// standalone server: the Local entry's own connection, attempts, reports, the expanded-folder hand
// over, stale results, deletion and reconnection after a server restart.

#include "api/apiconnectionthread.h"
#include "api/localserver.h"
#include "apisecuritycontext.h"
#include "core/metatypes.h"
#include "locations/locationmodel.h"
#include "sendreceive/apiselectionmodel.h"
#include "sendreceive/filebrowsermodel.h"
#include "serversessions.h"
#include "standaloneserver.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QStandardItem>
#include <QtTest>

#include <boost/filesystem/path.hpp>

#include <memory>

using namespace connectiontest;

namespace {

// The reconnect timer's tick in the tests that watch it: attempts to a server that
// refuses connections end well within it.
constexpr int kShortTickMs = 100;

// Everything one registry reported, in order.
class Reports final
{
public:
    explicit Reports(ApiSelectionModel& model)
    {
        QObject::connect(&model, &ApiSelectionModel::apiConnectionChanged, &model,
                         [this](Connection state) { states.append(state); });
        QObject::connect(&model, &ApiSelectionModel::statusMessage, &model,
                         [this](const StatusMessage& msg) { messages.append(msg.text()); });
        QObject::connect(&model, &ApiSelectionModel::statusWarning, &model,
                         [this](const StatusMessage& msg) { warnings.append(msg); });
        QObject::connect(&model, &ApiSelectionModel::fileBrowserModelSelected, &model,
                         [this](FileBrowserModel* shown) { browser = shown; });
        QObject::connect(&model, &ApiSelectionModel::expandRootItem, &model, [this] { ++rootExpansions; });
    }

    void clear()
    {
        states.clear();
        messages.clear();
        warnings.clear();
        rootExpansions = 0;
    }

    QList<Connection> states;
    QStringList messages;
    QList<StatusMessage> warnings;
    FileBrowserModel* browser = nullptr;
    int rootExpansions = 0;
};

} // namespace

class ApiSelectionModelTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Pellorin"));
        QCoreApplication::setApplicationName(QStringLiteral("Oxbel:Tavrin"));
        initClientNetworking();
        qRegisterMetaType<Connection>("Connection");

        mLocal = mLocalProcess.launch();
        QVERIFY(mLocal);
        mLocations = std::make_unique<LocationModel>();
        QVERIFY(mServer.start());
    }

    void cleanupTestCase()
    {
        mLocations.reset();
        mLocal.reset();
        mLocalProcess.end();
        zv::tavrin::ApiSecurityContext::cleanup();
    }

    // The Local entry connects like any other, to the Local server's port with its
    // login, on a connection of its own: never the session's.
    void localEntryHasAConnectionOfItsOwn()
    {
        ApiSelectionModel registry(nullptr);
        Reports reports(registry);
        registry.setLocationModel(mLocations.get());

        QVERIFY(registry.setCurrentLocation(Location::localId()));
        QVERIFY(!registry.currentApi());
        registry.connectCurrentLocation();
        QCOMPARE(reports.states, QList<Connection>{Connection::Waiting});
        QTRY_VERIFY_WITH_TIMEOUT(registry.currentApi(), 60000);
        QCOMPARE(reports.states.last(), Connection::Connected);
        QCOMPARE(reports.messages.last(), QStringLiteral("'Local' connected"));
        QVERIFY(registry.currentApi() != mLocal->api());
        QVERIFY(reports.browser);
        QCOMPARE(reports.browser->state(), 2);
        QCOMPARE(reports.rootExpansions, 1);
        QVERIFY(!registry.setCurrentLocation(Location::localId()));
    }

    void connectsReportsAndDisconnectsARemoteLocation()
    {
        const Location::ID id = addRemote(QStringLiteral("Office"), mServer.port());
        ApiSelectionModel registry(nullptr);
        Reports reports(registry);
        registry.setLocationModel(mLocations.get());
        connectCurrent(registry, Location::localId());
        reports.clear();

        // Never connected: the state and an empty message, because Local was connected.
        QVERIFY(registry.setCurrentLocation(id));
        QCOMPARE(reports.states, QList<Connection>{Connection::NotConnected});
        QCOMPARE(reports.messages, QStringList{QString()});
        QVERIFY(!registry.currentApi());

        registry.connectCurrentLocation();
        QCOMPARE(reports.states.last(), Connection::Waiting);
        QCOMPARE(reports.messages.last(), QStringLiteral("'Office' waiting for connection..."));
        QTRY_VERIFY_WITH_TIMEOUT(registry.currentApi(), 60000);
        QCOMPARE(reports.states.last(), Connection::Connected);
        QCOMPARE(reports.messages.last(), QStringLiteral("'Office' connected"));
        QCOMPARE(reports.rootExpansions, 1);
        QCOMPARE(reports.browser->state(), 2);
        QVERIFY(reports.warnings.isEmpty());

        // The browser's folder becomes the location's navigation path.
        const QString projects = mServer.rootPath() + QStringLiteral("/projects");
        QVERIFY(QDir().mkpath(projects));
        reports.browser->setNavigationPath(boost::filesystem::path(projects.toStdString()));
        QCOMPARE(mLocations->find(id)->mNavigation, boost::filesystem::path(projects.toStdString()));

        registry.onDisconnected(id, QStringLiteral("Requested by user."));
        QCOMPARE(reports.states.last(), Connection::NotConnected);
        QVERIFY(!registry.currentApi());
        QCOMPARE(reports.browser->state(), 0);
        QCOMPARE(reports.warnings.size(), 1);
        const StatusMessage warning = reports.warnings.first();
        QCOMPARE(warning.text(), QStringLiteral("'Office' has disconnected: Requested by user."));
        QCOMPARE(warning.linkText, QStringLiteral("Click to edit Location"));
        QCOMPARE(warning.linkUrl, QStringLiteral("editLocation:") + id.toString());
        removeLocation(id);
    }

    // A connected entry runs the folder-size thread for its browser: a size asked for
    // by the browser comes back into the browser's Size cell.
    void folderSizesReachTheBrowser()
    {
        const QString folder = mServer.rootPath() + QStringLiteral("/sized");
        QVERIFY(QDir().mkpath(folder));
        QFile file(folder + QStringLiteral("/bytes.bin"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(QByteArray(1234, 'x')), qint64(1234));
        file.close();

        const Location::ID id = addRemote(QStringLiteral("Sizes"), mServer.port());
        ApiSelectionModel registry(nullptr);
        Reports reports(registry);
        registry.setLocationModel(mLocations.get());
        connectCurrent(registry, id);

        FileBrowserModel* browser = reports.browser;
        browser->appendRow({new QStandardItem(QStringLiteral("sized")), new QStandardItem()});
        const int row = browser->rowCount() - 1;
        const QPersistentModelIndex sizeCell(browser->index(row, FileBrowserModel::SizeColumn));
        emit browser->directorySizeRequested((folder + QLatin1Char('/')).toStdString(), sizeCell);
        QTRY_COMPARE_WITH_TIMEOUT(sizeCell.data(Qt::EditRole).toULongLong(), 1234ull, 60000);
        removeLocation(id);
    }

    void switchingAwayAndBackHandsTheExpandedFoldersOver()
    {
        const Location::ID id = addRemote(QStringLiteral("Archive"), mServer.port());
        ApiSelectionModel registry(nullptr);
        Reports reports(registry);
        registry.setLocationModel(mLocations.get());
        connect(&registry, &ApiSelectionModel::savingExpandState, this,
                [](QStringList& state) { state.append(QStringLiteral("/data/2024")); });
        QStringList restored;
        connect(&registry, &ApiSelectionModel::restoringExpandState, this,
                [&restored](const QStringList& state) { restored = state; });

        connectCurrent(registry, id);
        registry.setCurrentLocation(Location::localId());
        QVERIFY(restored.isEmpty());
        registry.setCurrentLocation(id);
        QCOMPARE(restored, QStringList{QStringLiteral("/data/2024")});
        removeLocation(id);
    }

    // The result of an attempt that was dropped while its result was still queued must
    // not install a connection to the old address.
    void resultOfADroppedAttemptIsIgnored()
    {
        const Location::ID id = addRemote(QStringLiteral("Moved"), mServer.port());
        ApiSelectionModel registry(nullptr);
        Reports reports(registry);
        registry.setLocationModel(mLocations.get());
        registry.setCurrentLocation(id);
        registry.connectCurrentLocation();

        // Wait for the attempt without running the event loop: its `connected` stays
        // queued while the address changes.
        QVERIFY(registry.models(id)->connectionThread()->wait(60000));
        reports.clear();
        QVERIFY(mLocations->setData(mLocations->indexOf(id, LocationModel::Column_Address),
                                    QStringLiteral("127.0.0.2")));
        QCOMPARE(reports.warnings.size(), 1);
        QCOMPARE(reports.warnings.first().text(), QStringLiteral("'Moved' has disconnected: Server address has changed"));
        QCOMPARE(reports.states, QList<Connection>{Connection::NotConnected});

        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        QVERIFY(!registry.currentApi());
        QCOMPARE(registry.models(id)->state(), Connection::NotConnected);
        QCOMPARE(reports.states, QList<Connection>{Connection::NotConnected});
        QVERIFY(!reports.messages.contains(QStringLiteral("'Moved' connected")));
        removeLocation(id);
    }

    void deletingTheCurrentLocationFallsBackToLocal()
    {
        const Location::ID id = addRemote(QStringLiteral("Temporary"), mServer.port());
        ApiSelectionModel registry(nullptr);
        Reports reports(registry);
        registry.setLocationModel(mLocations.get());
        connectCurrent(registry, Location::localId());
        const SharedApi local = registry.currentApi();
        connectCurrent(registry, id);
        reports.clear();

        removeLocation(id);
        QCOMPARE(reports.warnings.size(), 1);
        QCOMPARE(reports.warnings.first().text(),
                 QStringLiteral("'Temporary' has disconnected: Location has been deleted"));
        QCOMPARE(registry.mCurrentId, Location::localId());
        QCOMPARE(registry.currentApi(), local);
        QCOMPARE(reports.states.last(), Connection::Connected);
        QVERIFY(!registry.models(id));
    }

    // The reconnect timer finds the dead connection of the current location and
    // connects again to the restarted server.
    void reconnectsToARestartedServer()
    {
        StandaloneServer server;
        QVERIFY(server.start());
        const Location::ID id = addRemote(QStringLiteral("Restarted"), server.port());
        ApiSelectionModel registry(nullptr);
        Reports reports(registry);
        registry.setLocationModel(mLocations.get());
        connectCurrent(registry, id);
        const SharedApi first = registry.currentApi();
        reports.clear();

        server.stop();
        QVERIFY(server.start());
        QTRY_VERIFY_WITH_TIMEOUT(registry.currentApi() && registry.currentApi() != first, 120000);
        QCOMPARE(reports.warnings.first().text(), QStringLiteral("'Restarted' has disconnected: Reconnect requested"));
        QVERIFY(reports.messages.contains(QStringLiteral("'Restarted' waiting for connection...")));
        QCOMPARE(reports.states.last(), Connection::Connected);
        ApiResponse response;
        QVERIFY(registry.currentApi()->getServerInfo(&response));
        removeLocation(id);
    }

    // A connection that stays dead is tried again twelve times, one attempt per tick
    // whose previous attempt has ended, and then left alone.
    void reconnectionGivesUpAfterTwelveAttempts()
    {
        StandaloneServer server;
        QVERIFY(server.start());
        const Location::ID id = addRemote(QStringLiteral("Gone"), server.port());
        ApiSelectionModel registry(nullptr, kShortTickMs);
        Reports reports(registry);
        registry.setLocationModel(mLocations.get());
        connectCurrent(registry, id);
        reports.clear();

        server.stop();
        const QString waiting = QStringLiteral("'Gone' waiting for connection...");
        QTRY_COMPARE_WITH_TIMEOUT(reports.messages.count(waiting), ApiSelectionModel::kReconnectAttempts, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(reports.states.last(), Connection::NotConnected, 60000);
        QTest::qWait(20 * kShortTickMs);
        QCOMPARE(reports.messages.count(waiting), ApiSelectionModel::kReconnectAttempts);
        QCOMPARE(reports.warnings.first().text(), QStringLiteral("'Gone' has disconnected: Reconnect requested"));
        QVERIFY(!registry.currentApi());
        removeLocation(id);
    }

    // Last, because it closes the Local session's connection: the Local entry's own
    // connection stays as it is, and the reconnect timer leaves the Local location
    // alone.
    void closingTheSessionLeavesTheLocalEntryAlone()
    {
        // Without its session the Local server ends, and the session's liveness check
        // may then show its fatal dialog: answer it should it come.
        QTimer answer;
        connect(&answer, &QTimer::timeout, [] {
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                dialog->reject();
        });
        answer.start(20);
        ApiSelectionModel watcher(nullptr, kShortTickMs);
        Reports reports(watcher);
        watcher.setLocationModel(mLocations.get());
        connectCurrent(watcher, Location::localId());
        const SharedApi own = watcher.currentApi();
        reports.clear();
        mLocal->api()->close();
        QTest::qWait(20 * kShortTickMs);
        QVERIFY(reports.warnings.isEmpty());
        QVERIFY(reports.messages.isEmpty());
        QVERIFY(reports.states.isEmpty());
        QCOMPARE(watcher.currentApi(), own);
    }

private:
    // Makes `id` the registry's current location and waits until it is connected.
    void connectCurrent(ApiSelectionModel& registry, const Location::ID& id)
    {
        registry.setCurrentLocation(id);
        registry.connectCurrentLocation();
        QTRY_VERIFY_WITH_TIMEOUT(registry.currentApi(), 60000);
    }

    Location::ID addRemote(const QString& name, std::uint16_t port)
    {
        const Location location = remoteLocation(name, port);
        mLocations->addLocation(location);
        return location.id;
    }

    void removeLocation(const Location::ID& id)
    {
        QVERIFY(mLocations->removeRows(mLocations->indexOf(id).row(), 1));
    }

    LocalServerProcess mLocalProcess;
    std::unique_ptr<LocalServer> mLocal;
    std::unique_ptr<LocationModel> mLocations;
    StandaloneServer mServer;
};

QTEST_MAIN(ApiSelectionModelTest)
#include "apiselectionmodel_qtest.moc"
