// The Local location's bandwidth against the real Local server, through the
// application's own start-up on an empty settings store (a first run): the caps the
// server applies, asked of the server over the API, are what the Local location
// shows, at start and after every OK of its dialog.
#include "applicationmain.h"
#include "api/localserver.h"
#include "core/location.h"
#include "locations/locationdialog.h"
#include "locations/locationmodel.h"
#include "modalscript.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QSettings>
#include <QtTest>

namespace {

struct Caps
{
    bool incomingActive = false;
    double incomingRate = 0.0;
    bool outgoingActive = false;
    double outgoingRate = 0.0;
};

// What the Local server applies, asked over the client's session with it.
bool serverCaps(Caps* caps)
{
    ApiResponse response;
    if (!LocalServer::instance()->api()->getBandwidthLimits(&response))
        return false;
    const zv::JsonNode& result = response.result;
    return result.get("incomingLimitActive", caps->incomingActive) && result.get("incomingRateLimit", caps->incomingRate)
        && result.get("outgoingLimitActive", caps->outgoingActive) && result.get("outgoingRateLimit", caps->outgoingRate);
}

const Location& localLocation()
{
    return *LocationModel::instance()->find(Location::localId());
}

// The server's caps equal what the Local location shows: limits on exactly when
// bandwidth is not automatic, and its rates (sent as 32-bit floats).
void expectServerFollowsLocal()
{
    const Location& local = localLocation();
    Caps caps;
    QVERIFY(serverCaps(&caps));
    QCOMPARE(caps.incomingActive, !local.autoBandwidth);
    QCOMPARE(caps.outgoingActive, !local.autoBandwidth);
    QCOMPARE(caps.incomingRate, double(float(local.incomingBandwidth.kbps())));
    QCOMPARE(caps.outgoingRate, double(float(local.outgoingBandwidth.kbps())));
}

// Runs the Local location's dialog from the model, as the location manager does,
// letting `edit` change the form before OK.
bool acceptLocalDialog(const std::function<void(LocationDialog*)>& edit)
{
    ModalScript script;
    script.then("LocationDialog", [&edit](QDialog* dialog) {
        auto* editor = static_cast<LocationDialog*>(dialog);
        edit(editor);
        dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttons"))->button(QDialogButtonBox::Ok)->click();
    });
    const bool accepted = LocationModel::instance()->editLocation(Location::localId());
    return accepted && script.done();
}

} // namespace

class LocalBandwidthTest final : public QObject
{
    Q_OBJECT

private slots:
    // No "local" group in the store: the Local location shows limits on at 50 Mbit/s
    // each way, and the server applies exactly that.
    void firstStartAppliesWhatTheLocalLocationShows()
    {
        QVERIFY(!QSettings().childGroups().contains(QStringLiteral("local")));
        const LocationModel& model = *LocationModel::instance();
        QCOMPARE(model.index(0, LocationModel::Column_AutoBandwidth).data().toBool(), false);
        QCOMPARE(model.index(0, LocationModel::Column_IncomingBandwidth).data().toString(),
                 QStringLiteral("50.0 Mbit/s"));
        QCOMPARE(model.index(0, LocationModel::Column_OutgoingBandwidth).data().toString(),
                 QStringLiteral("50.0 Mbit/s"));
        expectServerFollowsLocal();
    }

    // OK sends the flag and both rates whether or not a value changed.
    void everyOkSendsTheLimits()
    {
        // The server told otherwise behind the client's back.
        const bool off = false;
        const float slow = 1234.0f;
        QVERIFY(LocalServer::instance()->api()->updateBandwidthLimits(&off, &slow, &off, &slow));

        QVERIFY(acceptLocalDialog([](LocationDialog*) {}));
        expectServerFollowsLocal();

        QVERIFY(acceptLocalDialog([](LocationDialog* dialog) {
            dialog->findChild<QCheckBox*>(QStringLiteral("autoBandwidth"))->setChecked(true);
        }));
        QVERIFY(localLocation().autoBandwidth);
        expectServerFollowsLocal();

        QVERIFY(acceptLocalDialog([](LocationDialog* dialog) {
            dialog->findChild<QCheckBox*>(QStringLiteral("autoBandwidth"))->setChecked(false);
        }));
        QVERIFY(!localLocation().autoBandwidth);
        expectServerFollowsLocal();
    }
};

int main(int argc, char** argv)
{
    return runWithApplication<LocalBandwidthTest>(argc, argv);
}

#include "localbandwidth_qtest.moc"
