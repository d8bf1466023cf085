/*
 * Drives the location combo box and its popup of controls with synthesized mouse, wheel, enter and
 * leave events, and checks what opens, what closes and which signals go out. The combos show a
 * model that holds Berlin and Paris next to the Local entry, reached through the proxy instance
 * that init() creates. Model and proxy are built anew before each test function and dropped after
 * it, so a selection or a changed list does not carry over. Popups that open or close with a delay
 * are polled for, while results of a directly sent event are checked at once.
 */
#include "app/featuredialogentries.h"
#include "core/guihelpers.h"
#include "core/metatypes.h"
#include "diagnostics/connectiontestdialog.h"
#include "locations/locationcombobox.h"
#include "locations/locationcontrols.h"
#include "locations/locationmodel.h"
#include "locations/locationproxymodel.h"
#include "modalscript.h"

#include <QAbstractItemView>
#include <QToolButton>
#include <QtTest>
#include <QVBoxLayout>

#include <memory>

namespace {

// Sets name and address and leaves the rest at its defaults. The Location already carries the id
// by which the tests find the entry later.
Location remote(const QString& name, const QString& host)
{
    Location l;
    l.mName = name;
    l.mAddress = host;
    return l;
}

} // namespace

class LocationSelectorTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void ellipsisOpensControls();
    void pressBesideEllipsisOpensList();
    void controlsCloseAfterLeaving();
    void buttonsActAndHide();
    void currentLocationById();
    void wheelScrollsTheForm();
    void showingCatchesFollowersUp();

private:
    std::unique_ptr<LocationModel> mModel;
    // Passed to LocationProxyModel::create() and reset ahead of mModel. The declaration order
    // gives the same order on destruction, because members are destroyed in reverse.
    std::unique_ptr<QObject> mProxyOwner;
    // Kept for its id: tests select Berlin by mBerlin.id, not by a row that depends on sorting.
    Location mBerlin;
};

void LocationSelectorTest::initTestCase()
{
    QVERIFY(QDir().mkpath(QString::fromStdString(dataDirectory())));
    // Both names must be set before init() constructs a default QSettings, since they choose the
    // store that it opens and clears.
    QCoreApplication::setOrganizationName(QStringLiteral("Pellorin"));
    QCoreApplication::setApplicationName(QStringLiteral("Oxbel:Tavrin"));
    registerMetaTypes();
    installFeatureDialogs();
}

void LocationSelectorTest::init()
{
    // Done before the model is constructed, so that settings left by an earlier test or run are
    // gone by then.
    QSettings().clear();
    mModel = std::make_unique<LocationModel>();
    mProxyOwner = std::make_unique<QObject>();
    LocationProxyModel::create(mProxyOwner.get());
    mBerlin = remote(QStringLiteral("Berlin"), QStringLiteral("b"));
    mModel->addLocation(mBerlin);
    mModel->addLocation(remote(QStringLiteral("Paris"), QStringLiteral("p")));
    LocationProxyModel::instance()->sort(0);
}

void LocationSelectorTest::cleanup()
{
    // The reverse of the order in init(): the proxy's owner goes while the model still exists.
    mProxyOwner.reset();
    mModel.reset();
}

void LocationSelectorTest::ellipsisOpensControls()
{
    LocationComboBox combo;
    combo.setModel(LocationProxyModel::instance());
    combo.resize(300, 40);
    combo.show();
    QVERIFY(QTest::qWaitForWindowExposed(&combo));
    LocationControls* controls = combo.controls();

    struct Case
    {
        Location::ID id;
        bool disconnectEnabled;
    };
    // The Local location has nothing to disconnect from, so its button is disabled; for Berlin it
    // is enabled.
    for (const Case& c : {Case{Location::localId(), false}, Case{mBerlin.id, true}}) {
        combo.setCurrentLocation(c.id);
        // Two pixels inside the edge of the controls area, at half the height of 40. Were the area
        // 24 wide, this would press x = 22, and the press beside it in
        // pressBesideEllipsisOpensList() x = 64.
        QTest::mouseClick(&combo, Qt::LeftButton, Qt::NoModifier, QPoint(combo.controlsAreaWidth() - 2, 20));
        QTRY_VERIFY(controls->isVisible());
        QCOMPARE(controls->disconnectButton()->isEnabled(), c.disconnectEnabled);
        QVERIFY(!combo.view()->isVisible());
        // Without this the wait in the next pass would succeed on the popup left open by this one.
        controls->hide();
    }
}

void LocationSelectorTest::pressBesideEllipsisOpensList()
{
    LocationComboBox combo;
    combo.setModel(LocationProxyModel::instance());
    combo.resize(300, 40);
    combo.show();
    QVERIFY(QTest::qWaitForWindowExposed(&combo));
    QTest::mouseClick(&combo, Qt::LeftButton, Qt::NoModifier, QPoint(combo.controlsAreaWidth() + 40, 20));
    QTRY_VERIFY(combo.view()->isVisible());
    QVERIFY(!combo.controls()->isVisible());
    combo.hidePopup();
}

void LocationSelectorTest::controlsCloseAfterLeaving()
{
    LocationControls controls;
    controls.show();
    QVERIFY(QTest::qWaitForWindowExposed(&controls));

    // Coming back before the delay ends keeps the popup open.
    QEvent leave(QEvent::Leave);
    // sendEvent() delivers before it returns, so the timer state can be checked without waiting.
    QApplication::sendEvent(&controls, &leave);
    QVERIFY(controls.closeTimerActive());
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(&controls, &enter);
    QVERIFY(!controls.closeTimerActive());
    QVERIFY(controls.isVisible());

    // Moving inside while hovered does not start the timer again.
    QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&controls, &move);
    QVERIFY(!controls.closeTimerActive());

    QApplication::sendEvent(&controls, &leave);
    // The longer limit leaves room for the closing delay on top of a slow machine; the macro's
    // default is 5 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!controls.isVisible(), 10000);

    // A popup the pointer never entered closes after the first movement it sees.
    LocationControls untouched;
    untouched.show();
    QVERIFY(QTest::qWaitForWindowExposed(&untouched));
    // Showing the popup starts no timer by itself; the movement sent below does.
    QVERIFY(!untouched.closeTimerActive());
    QApplication::sendEvent(&untouched, &move);
    QVERIFY(untouched.closeTimerActive());
    QTRY_VERIFY_WITH_TIMEOUT(!untouched.isVisible(), 10000);
}

void LocationSelectorTest::buttonsActAndHide()
{
    LocationComboBox combo;
    combo.setModel(LocationProxyModel::instance());
    combo.setCurrentLocation(mBerlin.id);
    QSignalSpy monitor(&combo, &LocationComboBox::requestMonitor);
    QSignalSpy disconnect(&combo, &LocationComboBox::requestDisconnect);
    LocationControls* controls = combo.controls();

    combo.showControls();
    QVERIFY(controls->isVisible());
    controls->monitorButton()->click();
    QCOMPARE(monitor.count(), 1);
    // Checks that the monitor button does not raise the other signal as well.
    QCOMPARE(disconnect.count(), 0);
    QVERIFY(!controls->isVisible());

    combo.showControls();
    controls->disconnectButton()->click();
    QCOMPARE(disconnect.count(), 1);
    QVERIFY(!controls->isVisible());

    // Edit and Test open their dialogs on the current location.
    QString title;
    ModalScript script;
    // The steps are listed in the order of the clicks below. Each rejects its dialog, and the
    // title has to be read before that.
    script.then("LocationDialog", [](QDialog* d) { d->reject(); })
        .then("ConnectionTestDialog", [&title](QDialog* d) {
            title = qobject_cast<ConnectionTestDialog*>(d)->title();
            d->reject();
        });
    combo.showControls();
    controls->editButton()->click();
    combo.showControls();
    controls->testButton()->click();
    // Checked with no waiting, so both dialogs must have come and gone by the time click()
    // returns.
    QVERIFY2(script.done(), qPrintable(script.errors.join(QLatin1Char(';'))));
    QCOMPARE(title, QStringLiteral("Testing Berlin (b)"));
}

void LocationSelectorTest::currentLocationById()
{
    LocationComboBox combo;
    QVERIFY(combo.currentLocationId().isNull());
    combo.setModel(LocationProxyModel::instance());
    combo.setCurrentLocation(mBerlin.id);
    QCOMPARE(combo.currentText(), QStringLiteral("Berlin"));
    QCOMPARE(combo.currentLocationId(), mBerlin.id);
    // An id that no entry has leaves the selection as it was, here on Berlin, instead of clearing
    // it.
    combo.setCurrentLocation(QUuid::createUuid());
    QCOMPARE(combo.currentLocationId(), mBerlin.id);
    combo.setCurrentLocation(Location::localId());
    QCOMPARE(combo.currentIndex(), 0);
}

void LocationSelectorTest::wheelScrollsTheForm()
{
    // A wheel turn over the combo leaves its entry alone and stays unaccepted, so
    // that Qt hands a real (spontaneous) wheel event on to the scrolling form.
    LocationComboBox combo;
    combo.setModel(LocationProxyModel::instance());
    // With three entries, row 1 has a neighbour on either side, so a turn in either direction
    // could move the selection if the combo reacted to it.
    combo.setCurrentIndex(1);
    combo.show();
    QVERIFY(QTest::qWaitForWindowExposed(&combo));
    // 120 is one notch of a common mouse wheel; the sign gives the direction.
    for (const int delta : {-120, 120, -120}) {
        const QPoint at(combo.width() / 2, combo.height() / 2);
        QWheelEvent wheel(at, combo.mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(&combo, &wheel);
        QVERIFY(!wheel.isAccepted());
        QCOMPARE(combo.currentIndex(), 1);
    }
}

void LocationSelectorTest::showingCatchesFollowersUp()
{
    LocationComboBox combo;
    combo.setModel(LocationProxyModel::instance());
    combo.setCurrentLocation(mBerlin.id);
    // Created after the selection, so the single signal counted below comes from show(). The
    // SIGNAL form picks the QString overload.
    QSignalSpy texts(&combo, SIGNAL(currentIndexChanged(QString)));
    combo.show();
    QCOMPARE(texts.count(), 1);
    QCOMPARE(texts.first().first().toString(), QStringLiteral("Berlin"));

    // With no model there is no current entry to announce, so showing emits nothing.
    LocationComboBox empty;
    QSignalSpy none(&empty, SIGNAL(currentIndexChanged(QString)));
    empty.show();
    QCOMPARE(none.count(), 0);
}

QTEST_MAIN(LocationSelectorTest)
#include "locationselector_qtest.moc"
