// The transfer history across restarts of the client. Two locations on one host,
// told apart by their API ports, and a transfer from the first to the second. One run
// of the application records the transfer as the send page does and exits; the next
// runs start from the settings store it left, with new ids for both locations. The
// earlier transfer's row still names both locations, and its details list the
// receiving location's notice recipients, in the first restart and in the one after.
//
// Every run is a process of its own (this program again, with TAVRIN_HISTORY_RUN
// set), each with the application's real start-up and its own Local server, in the
// same HOME; the two standalone servers outlive them.
#include "applicationmain.h"
#include "locations/locationmodel.h"
#include "serversessions.h"
#include "transfers/details/transferdetailswidget.h"
#include "transfers/details/transferstatsmodel.h"
#include "transfers/transfersmodel.h"
#include "transfers/transfersmonitor.h"
#include "transfers/transfersproxymodel.h"
#include "transfers/transferswidget.h"
#include "transferservers.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QtTest>

#include <memory>

namespace {

constexpr int kWaitMs = 60000;
constexpr int kRunMs = 300000;

const char* const kRunVariable = "TAVRIN_HISTORY_RUN";
const char* const kSenderPortVariable = "TAVRIN_HISTORY_SENDER_PORT";
const char* const kReceiverPortVariable = "TAVRIN_HISTORY_RECEIVER_PORT";
const char* const kTransferVariable = "TAVRIN_HISTORY_TRANSFER";

const QString kSenderName = QStringLiteral("Server A");
const QString kReceiverName = QStringLiteral("Server B");
const RecipientList kReceiverRecipients {{QStringLiteral("ops@example.com"), Recipient::To},
                                         {QStringLiteral("lead@example.com"), Recipient::Cc},
                                         {QStringLiteral("audit@example.com"), Recipient::Bcc}};

std::uint16_t portFrom(const char* variable)
{
    return static_cast<std::uint16_t>(qEnvironmentVariableIntValue(variable));
}

std::string transferId()
{
    return qEnvironmentVariable(kTransferVariable).toStdString();
}

const Location* locationNamed(const QString& name)
{
    const LocationModel& model = *LocationModel::instance();
    for (int row = 0; row < model.rowCount(); ++row) {
        const Location::ID id = model.index(row, 0).data(LocationModel::IdRole).value<Location::ID>();
        const Location* location = model.find(id);
        if (location && location->name() == name)
            return location;
    }
    return nullptr;
}

// What the main window's exit does with the locations.
void saveLocations()
{
    QSettings settings;
    LocationModel::instance()->save(settings);
}

} // namespace

// The first run: the user's two locations, and the transfer between them recorded as
// the send page records the transfers it starts. The application's end saves the
// history.
class RecordRun final : public QObject
{
    Q_OBJECT

private slots:
    void recordTransfer()
    {
        const Location sender = connectiontest::remoteLocation(kSenderName, portFrom(kSenderPortVariable));
        Location receiver = connectiontest::remoteLocation(kReceiverName, portFrom(kReceiverPortVariable));
        receiver.recipients = kReceiverRecipients;
        LocationModel::instance()->addLocation(sender);
        LocationModel::instance()->addLocation(receiver);
        TransfersMonitor::instance()->addHistory(transferId(), sender.id, receiver.id);
        saveLocations();
    }
};

// A later run: the earlier transfer as the transfer manager shows it.
class RestartRun final : public QObject
{
    Q_OBJECT

private slots:
    void earlierTransferKeepsItsLocations()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        const Location* sender = locationNamed(kSenderName);
        const Location* receiver = locationNamed(kReceiverName);
        QVERIFY(sender && receiver);
        const Location::ID senderId = sender->id;
        const std::string id = transferId();
        TransfersMonitor& monitor = *TransfersMonitor::instance();
        QCOMPARE(monitor.transferLocations(id), std::make_pair(senderId, receiver->id));

        TransfersModel model;
        TransfersWidget panel;
        panel.setModel(&model);
        QVERIFY(monitor.startMonitoring(senderId, TransfersMonitor::NormalUser));
        QTRY_VERIFY_WITH_TIMEOUT(panel.rowIndex(id).isValid(), kWaitMs);
        const QModelIndex row = panel.rowIndex(id);
        QCOMPARE(row.siblingAtColumn(TransfersModel::Column_Origin).data().toString(),
                 QStringLiteral("Server A (127.0.0.1)"));
        QCOMPARE(row.siblingAtColumn(TransfersModel::Column_Destination).data().toString(),
                 QStringLiteral("Server B (127.0.0.1)"));

        panel.selectTransfer(QString::fromStdString(id));
        panel.showDetails();
        QCOMPARE(panel.detailsWidget()->statsModel()->value(TransferStatsModel::NotificationsRow),
                 QStringLiteral("to:ops@example.com; cc:lead@example.com; bcc:audit@example.com"));
        monitor.stopMonitoring(senderId);
        saveLocations();
    }
};

// Runs the servers and the client's runs one after the other.
class HistoryRestartTest final : public QObject
{
    Q_OBJECT

private:
    // One run of the client in this test's HOME; its output when it failed.
    static QString runClient(const char* run, monitortest::TransferServers& servers,
                             const std::string& transfer, bool* passed)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QLatin1String(kRunVariable), QLatin1String(run));
        environment.insert(QLatin1String(kSenderPortVariable), QString::number(servers.sender().port()));
        environment.insert(QLatin1String(kReceiverPortVariable), QString::number(servers.receiver().port()));
        environment.insert(QLatin1String(kTransferVariable), QString::fromStdString(transfer));
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QCoreApplication::applicationFilePath(), QStringList());
        *passed = process.waitForFinished(kRunMs) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
        return QString::fromLocal8Bit(process.readAll());
    }

private slots:
    void earlierRowsKeepTheirLocationsAcrossRestarts()
    {
        connectiontest::initClientNetworking();
        monitortest::TransferServers servers;
        QVERIFY(servers.start());
        const std::string transfer = servers.startQuickTransfer("quarterly-report.pdf");
        QVERIFY(!transfer.empty());

        for (const char* run : {"record", "restart", "restart"}) {
            bool passed = false;
            const QString output = runClient(run, servers, transfer, &passed);
            QVERIFY2(passed, qPrintable(QStringLiteral("%1 run:\n%2").arg(QLatin1String(run), output)));
        }
        zv::tavrin::ApiSecurityContext::cleanup();
    }
};

int main(int argc, char** argv)
{
    const QByteArray run = qgetenv(kRunVariable);
    if (run == "record")
        return runWithApplication<RecordRun>(argc, argv);
    if (run == "restart")
        return runWithApplication<RestartRun>(argc, argv);
    QCoreApplication app(argc, argv);
    HistoryRestartTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "historyrestart_qtest.moc"
