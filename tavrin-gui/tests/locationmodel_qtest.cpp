/*
 * Exercises LocationModel through its public interface while it works with real QSettings storage,
 * temporary ini files and modal dialogs. Before each test, init() empties the settings and builds
 * a new model, which cleanup() destroys again. Tests that check what was stored call recreate(),
 * because a new model reads its rows from the settings when it is constructed. Dialogs block their
 * caller, so a timer has to be running beforehand to answer them from the dialog's own event loop.
 * The temporary directory is shared by the whole run, which is why the tests use different folder
 * and file names in it.
 */
#include "app/tavrinapplication.h"
#include "core/guihelpers.h"
#include "core/metatypes.h"
#include "core/tavrinurl.h"
#include "kit/exportsettingsdialog.h"
#include "locationrecords.h"
#include "locations/locationdialog.h"
#include "locations/locationmodel.h"
#include "locations/locationproxymodel.h"

#include <QLineEdit>
#include <QtTest>

#include <boost/filesystem/path.hpp>

#include <functional>
#include <memory>

namespace {

// Answers the next modal dialog: records its class and accepts or rejects it.
class DialogAnswer final
{
public:
    // Create the object before the call that opens the dialog. That call does not return until the
    // dialog closes, and the timer fires inside the nested event loop. The lambda captures this,
    // so the object has to stay where it was built; destroying it also destroys the timer and ends
    // the polling.
    explicit DialogAnswer(bool accept)
    {
        mTimer.setInterval(10);
        QObject::connect(&mTimer, &QTimer::timeout, [this, accept] {
            QWidget* modal = QApplication::activeModalWidget();
            auto* dialog = qobject_cast<QDialog*>(modal);
            // No modal dialog is open yet, or the modal widget is not a QDialog: the timer keeps
            // running and looks again 10 ms later.
            if (!dialog)
                return;
            // One instance answers one dialog. With the timer stopped, a second dialog would stay
            // open and hold up the test instead of being accepted unnoticed.
            mTimer.stop();
            shown = QString::fromLatin1(dialog->metaObject()->className());
            accept ? dialog->accept() : dialog->reject();
        });
        mTimer.start();
    }
    // Stays empty until a dialog has been answered, so comparing it with a class name also proves
    // that a dialog appeared.
    QString shown;

private:
    QTimer mTimer;
};

// Builds the string that the SIGNAL() macro would give, so that a signal can be picked by a name
// from a data table. A signal foo(int) comes back as "2foo(int)", where the leading 2 is Qt's code
// for a signal. An unknown name gives an empty string, and a QSignalSpy made from that is not
// valid.
QString signalSignature(const char* name)
{
    const QMetaObject& meta = LocationModel::staticMetaObject;
    // Starting at methodOffset() leaves out inherited methods, so dataChanged, for instance, is
    // not found here. If a signal is overloaded, the first match is returned.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod m = meta.method(i);
        if (m.methodType() == QMetaMethod::Signal && m.name() == name)
            return QStringLiteral("2") + QString::fromLatin1(m.methodSignature());
    }
    return QString();
}

} // namespace

class LocationModelTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void newModelHasLocalFirst();
    void setDataRules_data();
    void setDataRules();
    void updateTimeColumnIsNotAnEdit();
    void proxyKeepsLocalOnTop();
    void duplicateAndRemove();
    void dialogsDriveNewAndEdit();
    void storeRoundTrip();
    void loadRules();
    void undecryptablePasswordsSurviveTheRun();
    void locationFromDownloadUrl();
    void locationFromConnectUrl();
    void importMergeRules();
    void importReportsBadFiles();
    void exportFileNamesAndMessages();
    void exportProblems();
    void exportThroughDialog();

private:
    void recreate();
    QString settingsFile() const { return QSettings().fileName(); }

    // Replaced for each test. Pointers from find() point into this model's data, so copy a
    // Location that is needed after recreate().
    std::unique_ptr<LocationModel> mModel;
    QTemporaryDir mDir;
};

void LocationModelTest::initTestCase()
{
    QVERIFY(QDir().mkpath(QString::fromStdString(dataDirectory())));
    // A default QSettings() derives its storage place from these two names. They have to be set
    // before init() runs, or the tests would clear and fill a different store.
    QCoreApplication::setOrganizationName(QStringLiteral("Pellorin"));
    QCoreApplication::setApplicationName(QStringLiteral("Oxbel:Tavrin"));
    QVERIFY(mDir.isValid());
    registerMetaTypes();
    // Direct signals only, but the spies copy their arguments.
    qRegisterMetaType<zv::NetAddress::port_number>("zv::NetAddress::port_number");
    qRegisterMetaType<zv::tavrin::CopyLinksFlags>("zv::tavrin::CopyLinksFlags");
    qRegisterMetaType<boost::filesystem::path>("boost::filesystem::path");
    qRegisterMetaType<RecipientList>("RecipientList");
}

void LocationModelTest::init()
{
    // Clearing comes before the construction below, since the new model would otherwise load the
    // rows that an earlier test stored.
    QSettings().clear();
    QSettings().sync();
    mModel = std::make_unique<LocationModel>();
}

void LocationModelTest::cleanup()
{
    mModel.reset();
}

void LocationModelTest::recreate()
{
    // Reset first: a plain assignment would construct the new model while the old one is still
    // alive, and instance() stands for one model at a time. Rows that were added but not saved are
    // lost here, which exportProblems() relies on.
    mModel.reset();
    mModel = std::make_unique<LocationModel>();
}

void LocationModelTest::newModelHasLocalFirst()
{
    QCOMPARE(mModel->rowCount(), 1);
    QCOMPARE(mModel->columnCount(), int(LocationModel::Column_MAX));
    QCOMPARE(mModel->data(mModel->index(0, 0), LocationModel::IdRole).value<QUuid>(), Location::localId());
    // The Local row has no login of its own: the display role shows a dash, and the edit role
    // returns an invalid QVariant so that there is nothing to edit.
    QCOMPARE(mModel->data(mModel->index(0, LocationModel::Column_UsesLogin)).toString(), QStringLiteral("\u2014"));
    QVERIFY(!mModel->data(mModel->index(0, LocationModel::Column_UsesLogin), Qt::EditRole).isValid());
    QCOMPARE(mModel->headerData(LocationModel::Column_Address, Qt::Horizontal).toString(), QStringLiteral("Host / IP"));
    QCOMPARE(LocationModel::instance(), mModel.get());
    // The model leaves with its destruction.
    mModel.reset();
    QVERIFY(!LocationModel::instanceOrNull());
}

void LocationModelTest::setDataRules_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("role");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("signal");

    // Row 0 is Local. The columns are given as plain numbers, and an empty signal name means that
    // no specific signal is checked, even where the edit is accepted.
    const int edit = Qt::EditRole;
    // Row 1: "A", complete login; row 2: "B", user name only.
    QTest::newRow("rename to other row's name") << 1 << 0 << edit << QVariant("B") << false << "";
    QTest::newRow("rename to own name") << 1 << 0 << edit << QVariant("A") << false << "";
    QTest::newRow("rename Local") << 0 << 0 << edit << QVariant("Home") << false << "";
    QTest::newRow("rename to Local") << 1 << 0 << edit << QVariant("Local") << false << "";
    QTest::newRow("rename") << 1 << 0 << edit << QVariant("C") << true << "nameChanged";
    // Setting a value that is already there is refused, so it causes no signals and no new update
    // time. The same holds for the own name, the outgoing rate and the recipients further down.
    QTest::newRow("same address") << 1 << 1 << edit << QVariant("ha") << false << "";
    QTest::newRow("address") << 1 << 1 << edit << QVariant("hx") << true << "addressChanged";
    QTest::newRow("port") << 1 << 2 << edit << QVariant(9000) << true << "apiControlPortChanged";
    QTest::newRow("incomplete over incomplete")
        << 2 << 3 << edit << QVariant::fromValue(LoginCredentials("other", PrivateString())) << false << "";
    // An incomplete login is accepted here because it replaces a complete one, which is a real
    // change. Over a login that is already incomplete it is refused, as the row before shows, even
    // though the user name differs.
    QTest::newRow("incomplete over complete")
        << 1 << 3 << edit << QVariant::fromValue(LoginCredentials("ua", PrivateString())) << true << "loginChanged";
    QTest::newRow("complete over incomplete")
        << 2 << 3 << edit << QVariant::fromValue(LoginCredentials("ub", secret("x"))) << true << "loginChanged";
    QTest::newRow("login column, not a login") << 1 << 3 << edit << QVariant(true) << false << "";
    // Unlike the other columns tested with their present value, this one accepts it and reports a
    // change.
    QTest::newRow("create user, unchanged") << 1 << 4 << edit << QVariant(QString()) << true << "";
    // Local refuses a new name, but its bandwidth settings can be edited like those of other rows.
    QTest::newRow("auto bandwidth of Local") << 0 << 6 << edit << QVariant(true) << true << "autoBandwidthChanged";
    QTest::newRow("incoming rate")
        << 1 << 7 << edit << QVariant::fromValue(zv::tavrin::SendRate(-1.0)) << true << "incomingBandwidthChanged";
    QTest::newRow("same outgoing rate")
        << 1 << 8 << edit << QVariant::fromValue(zv::tavrin::SendRate(50000.0)) << false << "";
    QTest::newRow("recipients")
        << 1 << 10 << edit << QVariant::fromValue(RecipientList{{QStringLiteral("a@x"), 1}}) << true << "recipientsChanged";
    QTest::newRow("same recipients") << 1 << 10 << edit << QVariant::fromValue(RecipientList()) << false << "";
    // Neither entry has a usable address, one being empty and the other only blanks. The list is
    // refused just like the empty list in the row before.
    QTest::newRow("recipients without addresses")
        << 1 << 10 << edit << QVariant::fromValue(RecipientList {{QString(), 0}, {QStringLiteral("  "), 1}}) << false
        << "";
    QTest::newRow("symlink ignore")
        << 1 << 11 << edit << QVariant::fromValue<zv::tavrin::CopyLinksFlags>(0) << true << "symlinkOptionsChanged";
    QTest::newRow("column 12") << 1 << 12 << edit << QVariant(1) << false << "";
    // With Local, A and B the valid rows are 0 to 2, so index(3, 0) is an invalid index and
    // setData() has to cope with it.
    QTest::newRow("row past the end") << 3 << 0 << edit << QVariant("Z") << false << "";
    QTest::newRow("navigation") << 1 << 0 << int(LocationModel::NavigationRole) << QVariant("/in") << true << "navigationChanged";
    QTest::newRow("display role") << 1 << 0 << int(Qt::DisplayRole) << QVariant("Q") << false << "";
}

void LocationModelTest::setDataRules()
{
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(int, role);
    QFETCH(QVariant, value);
    QFETCH(bool, accepted);
    QFETCH(QString, signal);

    Location a = makeLocation("A", "ha", "ua", "pa");
    mModel->addLocation(a);
    mModel->addLocation(makeLocation("B", "hb", "ub", nullptr));

    // The spies are created after the rows were added, so they count only what the one setData()
    // call emits.
    QSignalSpy changed(mModel.get(), &LocationModel::locationChanged);
    QSignalSpy data(mModel.get(), &QAbstractItemModel::dataChanged);
    std::unique_ptr<QSignalSpy> specific;
    if (!signal.isEmpty()) {
        const QByteArray signature = signalSignature(signal.toLatin1().constData()).toLatin1();
        specific = std::make_unique<QSignalSpy>(mModel.get(), signature.constData());
        QVERIFY(specific->isValid());
    }

    // An accepted edit emits locationChanged once, dataChanged twice and its specific signal once;
    // a refused edit emits none of the first two. Code that adds another notification to setData()
    // will break these exact counts.
    QCOMPARE(mModel->setData(mModel->index(row, column), value, role), accepted);
    QCOMPARE(changed.count(), accepted ? 1 : 0);
    QCOMPARE(data.count(), accepted ? 2 : 0);
    if (specific)
        QCOMPARE(specific->count(), 1);
    if (accepted) {
        // A write to column 3 passes a LoginCredentials, but the column is read as a bool, so it
        // cannot be compared with the value that went in. Column 4 is left out too. Other roles
        // are checked by their signals alone.
        if (role == Qt::EditRole && column != 3 && column != 4)
            QCOMPARE(mModel->data(mModel->index(row, column), Qt::EditRole), value);
        // The first argument of locationChanged is the id of the edited location. Each accepted
        // edit must leave that location with a valid update time.
        QVERIFY(mModel->find(changed.first().first().value<QUuid>())->updateTime().isValid());
    }
}

void LocationModelTest::updateTimeColumnIsNotAnEdit()
{
    mModel->addLocation(makeLocation("A", "h", "u", nullptr));
    QSignalSpy changed(mModel.get(), &LocationModel::locationChanged);
    const QDateTime when(QDate(2001, 2, 3), QTime(4, 5, 6));
    // The false result does not mean that the value was dropped: the next line reads it back. It
    // means that writing this column does not count as a user's edit, so locationChanged stays
    // silent.
    QVERIFY(!mModel->setData(mModel->index(1, LocationModel::Column_UpdateTime), when));
    QCOMPARE(mModel->data(mModel->index(1, LocationModel::Column_UpdateTime)).toDateTime(), when);
    QCOMPARE(changed.count(), 0);
}

void LocationModelTest::proxyKeepsLocalOnTop()
{
    mModel->addLocation(makeLocation("zulu", "h", "u", nullptr));
    mModel->addLocation(makeLocation("alpha", "h", "v", nullptr));
    QObject owner;
    LocationProxyModel::create(&owner);
    LocationProxyModel* proxy = LocationProxyModel::instance();
    const auto names = [proxy] {
        QStringList out;
        for (int r = 0; r < proxy->rowCount(); ++r)
            out << proxy->index(r, 0).data().toString();
        return out;
    };
    // The proxy has to treat Local apart from the comparison in both directions. A plain
    // descending sort by name would give zulu, Local, alpha or similar, depending on case.
    proxy->sort(0, Qt::AscendingOrder);
    QCOMPARE(names(), QStringList({"Local", "alpha", "zulu"}));
    proxy->sort(0, Qt::DescendingOrder);
    QCOMPARE(names(), QStringList({"Local", "zulu", "alpha"}));
    // Numbers sort as numbers.
    mModel->setData(mModel->index(1, LocationModel::Column_ApiControlPort), 900);
    // The two ports are chosen so that text and number order differ: as text "10000" comes before
    // "900" and would put alpha first, while as numbers zulu with 900 leads.
    mModel->setData(mModel->index(2, LocationModel::Column_ApiControlPort), 10000);
    proxy->sort(LocationModel::Column_ApiControlPort, Qt::AscendingOrder);
    QCOMPARE(names(), QStringList({"Local", "zulu", "alpha"}));
}

void LocationModelTest::duplicateAndRemove()
{
    Location berlin = makeLocation("Berlin", "h", "u", "p");
    // A creation time in the past lets the test tell a copy that got its own time from one that
    // took over the time of the original.
    berlin.mCreateTime = QDateTime(QDate(2020, 1, 1), QTime(0, 0));
    mModel->addLocation(berlin);
    mModel->duplicateLocation(berlin.id);
    mModel->duplicateLocation(berlin.id);
    // Duplicating Local adds nothing, as the list below shows. The other two calls take the first
    // free suffix: Berlin_1, then Berlin_2 because Berlin_1 is in use.
    mModel->duplicateLocation(Location::localId());
    QCOMPARE(mModel->locationNames(), QStringList({"Local", "Berlin", "Berlin_1", "Berlin_2"}));
    const Location* copy = mModel->find(mModel->index(2, 0).data(LocationModel::IdRole).value<QUuid>());
    QVERIFY(copy->id != berlin.id);
    QVERIFY(copy->createTime() > berlin.createTime());
    QCOMPARE(copy->login(), berlin.login());

    // The Local row cannot go; a removal reaches the store at once.
    QVERIFY(!mModel->removeRows(0, 1));
    // There are four rows, 0 to 3, and this range would cover 2 to 4. A range that runs past the
    // end is refused whole; rows 2 and 3 stay.
    QVERIFY(!mModel->removeRows(2, 3));
    QSignalSpy deleted(mModel.get(), &LocationModel::locationDeleted);
    // Takes out Berlin and Berlin_1, with one locationDeleted for each row. Berlin_2 moves up from
    // row 3 to row 1, and its index lookup has to follow.
    QVERIFY(mModel->removeRows(1, 2));
    QCOMPARE(deleted.count(), 2);
    QCOMPARE(mModel->locationNames(), QStringList({"Local", "Berlin_2"}));
    QVERIFY(!mModel->indexOf(berlin.id).isValid());
    QCOMPARE(mModel->indexOf(copy ? mModel->index(1, 0).data(LocationModel::IdRole).value<QUuid>() : QUuid()).row(), 1);
    recreate();
    QCOMPARE(mModel->locationNames(), QStringList({"Local", "Berlin_2"}));
}

void LocationModelTest::dialogsDriveNewAndEdit()
{
    // An unknown id must fail before any dialog opens. No DialogAnswer is active here, so a dialog
    // would block the test.
    QVERIFY(!mModel->editLocation(QUuid::createUuid()));
    {
        DialogAnswer accept(true);
        QVERIFY(mModel->newLocation());
        QCOMPARE(accept.shown, QStringLiteral("LocationDialog"));
    }
    // Accepting the dialog as it opened, without any input, is enough to add a row below Local.
    QCOMPARE(mModel->rowCount(), 2);
    const Location::ID id = mModel->index(1, 0).data(LocationModel::IdRole).value<QUuid>();
    {
        DialogAnswer reject(false);
        QVERIFY(!mModel->editLocation(id));
        QCOMPARE(reject.shown, QStringLiteral("LocationDialog"));
    }
    {
        DialogAnswer accept(true);
        QVERIFY(mModel->editLocation(id));
    }
    // An accepted dialog stores the list at once.
    QCOMPARE(QSettings().value(QStringLiteral("locations/size")).toInt(), 1);
}

void LocationModelTest::storeRoundTrip()
{
    // Local is stored apart from the numbered list of locations, so its values are set here to
    // check that part of the store as well.
    QVERIFY(mModel->setData(mModel->index(0, LocationModel::Column_AutoBandwidth), true));
    mModel->setData(mModel->index(0, LocationModel::Column_IncomingBandwidth), QVariant::fromValue(zv::tavrin::SendRate(1234.5)));
    mModel->setData(mModel->index(0, LocationModel::Column_Recipients),
                    QVariant::fromValue(RecipientList{{QStringLiteral("ops@x"), 2}}));

    const Location a = fullLocation();
    mModel->addLocation(a);
    mModel->addLocation(makeLocation("B", "", "", nullptr));
    Location temporary = makeLocation("T", "h", "u", "p");
    // The flag keeps this location out of the store: T is missing from the names that are loaded
    // below.
    temporary.mTemporary = true;
    mModel->addLocation(temporary);

    // These are copies, because recreate() destroys the model that the pointers from find() belong
    // to.
    const std::vector<Location> before = {*mModel->find(Location::localId()), *mModel->find(a.id)};
    {
        QSettings settings;
        mModel->save(settings);
    }
    // The mask 0x0077 covers Qt's permission bits for group and others. All of them must be clear,
    // as the store holds login data; only the owner may have access.
    QCOMPARE(QFileInfo(settingsFile()).permissions() & 0x0077, QFileDevice::Permissions());

    // Read the file afresh (the settings objects of one process share a cache).
    const QString copy = mDir.filePath(QStringLiteral("store-copy.ini"));
    // QFile::copy() does not overwrite an existing file and would return false.
    QFile::remove(copy);
    QVERIFY(QFile::copy(settingsFile(), copy));
    // With the default store empty, the recreated model starts with Local alone, so the rows found
    // after load() can only come from the copied file.
    QSettings().clear();
    recreate();
    mModel->load(QSettings(copy, QSettings::IniFormat));
    QCOMPARE(mModel->locationNames(), QStringList({"Local", "A", "B"}));
    const Location& local = *mModel->find(Location::localId());
    QCOMPARE(local.autoBandwidth, true);
    QCOMPARE(local.incomingBandwidth.kbps(), 1234.5);
    // Never set in this test, so it shows the default surviving next to the stored incoming rate.
    QCOMPARE(local.outgoingBandwidth.kbps(), 50000.0);
    QCOMPARE(local.recipients, before[0].recipients);
    QCOMPARE(local.navigation(), before[0].navigation());

    const Location& loaded = *mModel->find(mModel->index(1, 0).data(LocationModel::IdRole).value<QUuid>());
    const Location& saved = before[1];
    // Loading gives each location a new id. That is why the loaded row is looked up by its
    // position, and why ids must not be kept across runs.
    QVERIFY(loaded.id != saved.id);
    QCOMPARE(loaded.address(), saved.address());
    QCOMPARE(loaded.apiControlPort, saved.apiControlPort);
    QCOMPARE(loaded.login(), saved.login());
    QCOMPARE(loaded.navigation(), saved.navigation());
    QCOMPARE(loaded.useCustomSymlinkOptions, true);
    QCOMPARE(loaded.symlinkOptions, zv::tavrin::CopyLinksFlags(0));
    QCOMPARE(loaded.recipients, saved.recipients);
    QCOMPARE(loaded.createUser(), saved.createUser());
    QCOMPARE(loaded.createTime(), saved.createTime());
    QCOMPARE(loaded.incomingBandwidth.kbps(), saved.incomingBandwidth.kbps());
}

void LocationModelTest::loadRules()
{
    QSettings store;
    store.beginWriteArray(QStringLiteral("locations"));
    // Six entries become three rows below Local. The entry named Local and the one without a name
    // are dropped. The two N entries differ in address, so both stay and the second becomes N_1.
    // The two M entries agree in name, address and user and become one row.
    const QStringList names = {"Local", "", "N", "N", "M", "M"};
    const QStringList addresses = {"h", "h", "h1", "h2", "h", "h"};
    for (int i = 0; i < names.size(); ++i) {
        store.setArrayIndex(i);
        store.setValue(QStringLiteral("name"), names[i]);
        store.setValue(QStringLiteral("address"), addresses[i]);
        store.setValue(QStringLiteral("loginUser"), QStringLiteral("u"));
        // A different port in each entry shows which one survived: M has 9005, from index 5, so
        // the later duplicate wins over index 4 with 9004.
        store.setValue(QStringLiteral("apiControlPort"), 9000 + i);
        // Every entry claims the id of Local. The stored id must be ignored, or a loaded row would
        // be taken for the Local one.
        store.setValue(QStringLiteral("id"), Location::localId());
    }
    store.endArray();
    store.sync();

    recreate();
    QCOMPARE(mModel->locationNames(), QStringList({"Local", "N", "N_1", "M"}));
    QCOMPARE(mModel->data(mModel->index(3, LocationModel::Column_ApiControlPort)).toInt(), 9005);
    QCOMPARE(mModel->data(mModel->index(0, 0), LocationModel::IdRole).value<QUuid>(), Location::localId());
    QVERIFY(mModel->index(1, 0).data(LocationModel::IdRole).value<QUuid>() != Location::localId());
    // Without a "local" group, the Local location keeps its defaults.
    QCOMPARE(mModel->find(Location::localId())->autoBandwidth, false);
}

// Stored password bytes that this computer cannot decrypt (another protection key,
// a legacy value without the legacy key) are never erased by a run: the location
// needs its password, every save writes the bytes back as they were, and only a new
// password replaces them.
void LocationModelTest::undecryptablePasswordsSurviveTheRun()
{
    const QByteArray foreign(48, 'x');
    // Array entries count from 1 in the stored keys, so setArrayIndex(0) below writes under
    // locations/1.
    const auto storedPassword = [] {
        return QSettings().value(QStringLiteral("locations/1/loginPassword")).toByteArray();
    };
    const auto saveAsAtExit = [this] {
        QSettings settings;
        mModel->save(settings);
    };
    {
        QSettings store;
        store.beginWriteArray(QStringLiteral("locations"));
        store.setArrayIndex(0);
        store.setValue(QStringLiteral("name"), QStringLiteral("Office"));
        store.setValue(QStringLiteral("address"), QStringLiteral("h"));
        store.setValue(QStringLiteral("loginUser"), QStringLiteral("ann"));
        store.setValue(QStringLiteral("loginPassword"), foreign);
        store.endArray();
    }

    // The second pass reads what the first one saved, so it also proves that bytes written back by
    // the model can still be carried through another run.
    for (int run = 0; run < 2; ++run) {
        recreate();
        QCOMPARE(mModel->locationNames(), QStringList({"Local", "Office"}));
        QVERIFY(!mModel->data(mModel->index(1, LocationModel::Column_UsesLogin), Qt::EditRole).toBool());
        QCOMPARE(mModel->find(mModel->index(1, 0).data(LocationModel::IdRole).value<QUuid>())->login().user(),
                 std::string("ann"));
        saveAsAtExit();
        QCOMPARE(storedPassword(), foreign);
    }

    // Importing the location without a password leaves the bytes where they were.
    const QString file = mDir.filePath(QStringLiteral("office-without-password.ini"));
    QFile::remove(file);
    {
        // Writes by hand the keys that beginWriteArray() would produce, with no loginPassword
        // among them. The inner scope matters: the destructor writes the file out before it is
        // imported.
        QSettings export_(file, QSettings::IniFormat);
        export_.setValue(QStringLiteral("locations/size"), 1);
        export_.setValue(QStringLiteral("locations/1/name"), QStringLiteral("Office"));
        export_.setValue(QStringLiteral("locations/1/address"), QStringLiteral("h"));
        export_.setValue(QStringLiteral("locations/1/loginUser"), QStringLiteral("ann"));
    }
    QVERIFY(mModel->importLocationFiles({file}));
    // Same name, address and user: the import merges into the present row and adds none. The kept
    // bytes must survive this merge too.
    QCOMPARE(mModel->rowCount(), 2);
    saveAsAtExit();
    QCOMPARE(storedPassword(), foreign);

    // The user's new entry replaces them.
    QVERIFY(mModel->setData(mModel->index(1, LocationModel::Column_UsesLogin),
                            QVariant::fromValue(LoginCredentials("ann", secret("new")))));
    saveAsAtExit();
    const QByteArray replaced = storedPassword();
    QCOMPARE(PrivateString::decrypt(PrivateString(replaced.begin(), replaced.end())), std::string("new"));
}

void LocationModelTest::locationFromDownloadUrl()
{
    // A token this short is refused; the accepted one below has three parts separated by dots.
    const TavrinUrl bad(QStringLiteral("tavrin://h/download?token=abc"));
    QVERIFY(mModel->locationFromUrl(bad, PrivateString()).isNull());
    const TavrinUrl extra(QStringLiteral("tavrin://h/download?token=abcdef.ghij.klmnop&x=1"));
    QVERIFY(mModel->locationFromUrl(extra, PrivateString()).isNull());

    const TavrinUrl url(QStringLiteral("tavrin://h:9100/download?token=abcdef.ghij.klmnop"));
    // Each call makes a new location, even for the same URL. These locations can be found by id
    // but do not appear as rows, so the count stays 1 for Local alone. The optional second
    // argument becomes the password of the token login.
    const Location::ID first = mModel->locationFromUrl(url, secret("phrase"));
    const Location::ID second = mModel->locationFromUrl(url, PrivateString());
    QVERIFY(!first.isNull());
    QVERIFY(first != second);
    QCOMPARE(mModel->rowCount(), 1);
    const Location* made = mModel->find(first);
    QVERIFY(made && made->temporary());
    QCOMPARE(made->name(), QStringLiteral("abcdef.ghij.klmnop@h:9100"));
    QCOMPARE(made->apiControlPort, uint16_t(9100));
    QCOMPARE(int(made->login().mType), int(LoginCredentials::Token));
    QCOMPARE(made->login().user(), std::string("abcdef.ghij.klmnop"));
    QCOMPARE(made->login().password(), std::string("phrase"));

    QVERIFY(mModel->setTokenSession(first, "session-1"));
    QCOMPARE(mModel->find(first)->login().tokenSession(), std::string("session-1"));
    // A session can be set on the token location above, but not on Local and not under an unknown
    // id.
    QVERIFY(!mModel->setTokenSession(Location::localId(), "s"));
    QVERIFY(!mModel->setTokenSession(QUuid::createUuid(), "s"));
}

void LocationModelTest::locationFromConnectUrl()
{
    Location listed = makeLocation("Srv", "h", "ann", "pw");
    listed.apiControlPort = 9000;
    mModel->addLocation(listed);

    QSignalSpy added(mModel.get(), &LocationModel::locationAdded);
    QSignalSpy warnings(mModel.get(), &LocationModel::statusWarning);

    // A server a listed location with a complete login serves.
    QCOMPARE(mModel->locationFromUrl(TavrinUrl(QStringLiteral("tavrin://bob@h:9000/connect")), PrivateString()), listed.id);
    // The listed location is matched by host and port; the URL's user bob does not matter although
    // the row belongs to ann. The signal carries the existing id and no row is added, so a
    // receiver must not take locationAdded as proof of a new row.
    QCOMPARE(added.count(), 1);
    QCOMPARE(added.first().first().value<QUuid>(), listed.id);
    QCOMPARE(warnings.count(), 0);
    QCOMPARE(mModel->rowCount(), 2);

    // A connect URL with a query is not acted on.
    QVERIFY(mModel->locationFromUrl(TavrinUrl(QStringLiteral("tavrin://h:9000/connect?x=1")), PrivateString()).isNull());

    // An unknown server without credentials: warning, then the credentials dialog.
    {
        // Cancelling the dialog makes the call return a null id and leaves no half-filled row
        // behind.
        DialogAnswer cancel(false);
        QVERIFY(mModel->locationFromUrl(TavrinUrl(QStringLiteral("tavrin://new:9001/connect")), PrivateString()).isNull());
        QCOMPARE(cancel.shown, QStringLiteral("LocationDialog"));
    }
    QCOMPARE(warnings.count(), 1);
    QCOMPARE(warnings.first().first().value<StatusMessage>().text(),
             QStringLiteral("'new:9001' requires user name and password"));
    QCOMPARE(mModel->rowCount(), 2);

    // Complete credentials: a temporary row that is never stored.
    const Location::ID made =
        mModel->locationFromUrl(TavrinUrl(QStringLiteral("tavrin://carl@other/connect")), secret("pw"));
    QVERIFY(!made.isNull());
    QCOMPARE(mModel->rowCount(), 3);
    QVERIFY(mModel->find(made)->temporary());
    // The URL names no port, so the default 8886 is used.
    QCOMPARE(mModel->find(made)->apiControlPort, uint16_t(8886));
    // Of the three rows, Local and Srv are exported to the maps; the temporary one is left out and
    // so never reaches the store.
    QCOMPARE(mModel->toVariantMaps().size(), 2);
}

void LocationModelTest::importMergeRules()
{
    Location keep = makeLocation("Keep", "h", "ann", "good");
    mModel->addLocation(keep);
    const QDateTime updated = mModel->find(keep.id)->updateTime();

    const QString folder = mDir.filePath(QStringLiteral("merge"));
    QVERIFY(QDir().mkpath(folder));
    const auto result = mModel->exportLocationFiles(folder, SettingsWriteMode(0), {keep.id});
    QCOMPARE(result.written, QStringList({"tavrin-Keep-h.ini"}));
    const QString withPassword = QDir(folder).filePath(result.written.first());

    // Unchanged file: nothing changes, no row, no new update time.
    QSignalSpy changed(mModel.get(), &LocationModel::locationChanged);
    QVERIFY(mModel->importLocationFiles({withPassword}));
    QCOMPARE(mModel->rowCount(), 2);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(mModel->find(keep.id)->updateTime(), updated);

    // Without a password, or with bytes that do not decrypt here: the password stays.
    QSignalSpy warnings(mModel.get(), &LocationModel::statusWarning);
    const QString noPassword = QDir(folder).filePath(QStringLiteral("nopw.ini"));
    QFile::copy(withPassword, noPassword);
    // The temporary QSettings writes its change to the file when it is destroyed at the end of the
    // statement, so the import below sees it.
    QSettings(noPassword, QSettings::IniFormat).remove(QStringLiteral("locations/1/loginPassword"));
    const QString foreign = QDir(folder).filePath(QStringLiteral("foreign.ini"));
    QFile::copy(withPassword, foreign);
    QSettings(foreign, QSettings::IniFormat).setValue(QStringLiteral("locations/1/loginPassword"), QByteArray(48, 'x'));
    QSettings(foreign, QSettings::IniFormat).setValue(QStringLiteral("locations/1/apiControlPort"), 9999);
    // Each of the two files causes one warning, yet the import succeeds. The rest of an entry is
    // applied even when its password is not: port 9999 from the second file arrives while the
    // password remains "good".
    QVERIFY(mModel->importLocationFiles({noPassword, foreign}));
    QCOMPARE(warnings.count(), 2);
    QCOMPARE(mModel->find(keep.id)->login().password(), std::string("good"));
    QCOMPARE(mModel->find(keep.id)->apiControlPort, uint16_t(9999));

    // A new location comes in under a unique name, and the import is stored at once.
    QSettings(noPassword, QSettings::IniFormat).setValue(QStringLiteral("locations/1/address"), QStringLiteral("h2"));
    QSignalSpy messages(mModel.get(), &LocationModel::statusMessage);
    // The address is now h2, so the entry no longer matches Keep at h and counts as a new
    // location. Its name is taken, which makes it Keep_1.
    QVERIFY(mModel->importLocationFiles({noPassword}));
    QCOMPARE(messages.last().first().value<StatusMessage>().text(), QStringLiteral("Locations imported."));
    QCOMPARE(mModel->locationNames(), QStringList({"Local", "Keep", "Keep_1"}));
    recreate();
    QCOMPARE(mModel->locationNames(), QStringList({"Local", "Keep", "Keep_1"}));
}

void LocationModelTest::importReportsBadFiles()
{
    const QString folder = mDir.filePath(QStringLiteral("bad"));
    QVERIFY(QDir().mkpath(folder));
    const QString unrelated = QDir(folder).filePath(QStringLiteral("other.ini"));
    QSettings(unrelated, QSettings::IniFormat).setValue(QStringLiteral("theme/fontSize"), 2);
    const QString missing = QDir(folder).filePath(QStringLiteral("missing.ini"));
    const QString empty = QDir(folder).filePath(QStringLiteral("empty.ini"));
    {
        QFile file(empty);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Announces two entries, but the first has an empty name and the second does not exist.
        // The file is readable and still yields no location, which has to count as a failure.
        file.write("[locations]\nsize=2\n1\\name=\n");
    }

    QSignalSpy messages(mModel.get(), &LocationModel::statusMessage);
    QSignalSpy errors(mModel.get(), &LocationModel::statusError);
    // All problems are gathered into a single error that names the files, and no success message
    // is sent. The list also contains a folder in place of a file.
    QVERIFY(!mModel->importLocationFiles({unrelated, missing, folder, empty}));
    QCOMPARE(messages.count(), 0);
    QCOMPARE(errors.count(), 1);
    const QString text = errors.first().first().value<StatusMessage>().text();
    for (const char* name : {"other.ini", "missing.ini", "empty.ini"})
        QVERIFY2(text.contains(QLatin1String(name)), qPrintable(text));
    QCOMPARE(mModel->rowCount(), 1);
}

void LocationModelTest::exportFileNamesAndMessages()
{
    Location a = makeLocation("A", "h", "ann", "pw");
    Location b = makeLocation("B", "", "bob", "pw");
    mModel->addLocation(a);
    mModel->addLocation(b);
    const QString folder = mDir.filePath(QStringLiteral("names"));
    QVERIFY(QDir().mkpath(folder));

    QSignalSpy messages(mModel.get(), &LocationModel::statusMessage);
    const auto result = mModel->exportLocationFiles(folder, SettingsWriteMode(1), {Location::localId(), a.id, b.id});
    // The address is part of the file name only if there is one, as A and B show. Local has a
    // fixed name. The order follows the ids that were passed.
    QCOMPARE(result.written, QStringList({"tavrin-local.ini", "tavrin-A-h.ini", "tavrin-B.ini"}));
    QVERIFY(result.failed.isEmpty());
    QCOMPARE(messages.last().first().value<StatusMessage>().text(), QStringLiteral("3 locations exported."));

    mModel->exportLocationFiles(folder, SettingsWriteMode(0), {a.id});
    QCOMPARE(messages.last().first().value<StatusMessage>().text(), QStringLiteral("One location exported."));
}

void LocationModelTest::exportProblems()
{
    // The names are picked to cause trouble as file names. A slash cannot stand in one, and
    // replacing it by an underscore makes "a/b" collide with "a_b". "local" without an address
    // would take the file of Local. The letter in the 300-character name needs two bytes in UTF-8,
    // so it comes to 600 bytes, more than common file systems allow.
    Location slash = makeLocation("a/b", "h", "u1", nullptr);
    Location underscore = makeLocation("a_b", "h", "u2", nullptr);
    Location lowerLocal = makeLocation("local", "", "u3", nullptr);
    Location longName = makeLocation(QString(300, QChar(0x00e9)), "h", "u4", nullptr);
    Location blocked = makeLocation("Blocked", "", "u5", nullptr);
    Location temporary = makeLocation("Temp", "", "u6", nullptr);
    temporary.mTemporary = true;
    for (const Location& l : {slash, underscore, lowerLocal, longName, blocked, temporary})
        mModel->addLocation(l);

    const QString folder = mDir.filePath(QStringLiteral("problems"));
    // A directory with the name of the export file makes writing that file fail, whatever rights
    // the user has.
    QVERIFY(QDir().mkpath(QDir(folder).filePath(QStringLiteral("tavrin-Blocked.ini"))));
    QSignalSpy messages(mModel.get(), &LocationModel::statusMessage);
    QSignalSpy errors(mModel.get(), &LocationModel::statusError);
    // Eight ids go in. The temporary and the unknown one are skipped without an error, the blocked
    // one fails, and five files are written. One failure does not stop the others, so both a
    // message and an error are sent.
    const auto result = mModel->exportLocationFiles(
        folder, SettingsWriteMode(1),
        {Location::localId(), slash.id, underscore.id, lowerLocal.id, longName.id, blocked.id, temporary.id, QUuid::createUuid()});

    // Temporary locations and unknown ids are left out; the file names are the
    // store's (locationstore_qtest).
    QCOMPARE(result.written.size(), 5);
    QCOMPARE(result.failed, QStringList({"tavrin-Blocked.ini"}));
    QCOMPARE(messages.last().first().value<StatusMessage>().text(), QStringLiteral("5 locations exported."));
    QCOMPARE(errors.count(), 1);
    QVERIFY(errors.first().first().value<StatusMessage>().text().contains(QStringLiteral("tavrin-Blocked.ini")));

    // Each file brings back its own location.
    recreate();
    // "a/b" was exported first and took the plain name, so "a_b" got the suffix _1. Importing that
    // file must give back the name a_b, which shows that the name comes from the content and not
    // from the file name.
    QVERIFY(mModel->importLocationFiles({QDir(folder).filePath(QStringLiteral("tavrin-a_b-h_1.ini"))}));
    QCOMPARE(mModel->locationNames(), QStringList({"Local", "a_b"}));
}

void LocationModelTest::exportThroughDialog()
{
    Location a = makeLocation("A", "h", "ann", "pw");
    mModel->addLocation(a);
    const QString folder = mDir.filePath(QStringLiteral("dialog"));
    QVERIFY(QDir().mkpath(folder));

    QTimer answer;
    answer.setInterval(10);
    QString shown;
    // DialogAnswer is not enough here, because the folder has to be set before the dialog is
    // accepted. The lambda captures local variables by reference, which is fine as long as the
    // timer stops or dies within this function.
    connect(&answer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        answer.stop();
        shown = QString::fromLatin1(dialog->metaObject()->className());
        qobject_cast<ExportSettingsDialog*>(dialog)->setFolder(folder);
        dialog->accept();
    });
    // Has to run before exportLocations(), which returns only after the dialog has closed.
    answer.start();
    mModel->exportLocations({a.id});
    QCOMPARE(shown, QStringLiteral("ExportSettingsDialog"));
    QVERIFY(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("tavrin-A-h.ini"))));
    // The chosen folder is remembered in the settings after the export.
    QCOMPARE(QSettings().value(QStringLiteral("application/exportLocationsPath")).toString(), folder);
}

// Supplies main() with the application object that the dialogs need. The moc file is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(LocationModelTest)
#include "locationmodel_qtest.moc"
