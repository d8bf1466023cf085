// The queue of items to send: duplicates, folders that hold other items, the logical
// root, totals and readiness, folder sizes, removal; and the conversion of dropped
// local files.
#include "core/metatypes.h"
#include "darkstyle.h"
#include "filesdatatesting.h"
#include "sendreceive/filesmodel.h"
#include "transferstart/filesdata.h"

#include <QApplication>
#include <QBrush>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <boost/filesystem/path.hpp>

#include <unistd.h>

namespace {

using boost::filesystem::path;

// Reads targetPath in the order files() gives. The item helpers set path and targetPath to the
// same string, so expected lists can be written as the literal paths passed in.
QStringList targets(const QList<FilesData>& files)
{
    QStringList list;
    for (const FilesData& f : files)
        list.append(QString::fromStdString(f.targetPath.string()));
    return list;
}

// The last value of each totals signal.
class Totals final
{
public:
    // The spies connect here, so they record only what the model emits from now on. A test that
    // builds Totals after adding items sees none of the signals from those additions.
    explicit Totals(FilesModel& model)
        : size(&model, &FilesModel::sizeChanged)
        , count(&model, &FilesModel::countChanged)
        , ready(&model, &FilesModel::ready)
    {
    }
    // QList::last() needs a non-empty list, so these three accessors may be called only once the
    // model has emitted the matching signal since construction.
    qulonglong lastSize() const { return size.last().at(0).toULongLong(); }
    qulonglong lastCount() const { return count.last().at(0).toULongLong(); }
    bool lastReady() const { return ready.last().at(0).toBool(); }

    QSignalSpy size;
    QSignalSpy count;
    QSignalSpy ready;
};

} // namespace

// Qt Test runs the private slots as test functions, apart from initTestCase and the _data slot.
// Each test builds its own model or temporary directory, so none depends on another having run.
// Because the class is declared in a .cpp file, the moc output has to be included after it.
class FilesModelTest final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the first test, so the registration is done before any spy
    // records an argument.
    void initTestCase() { registerMetaTypes(); }

    void aDuplicateIsDroppedButTheTotalsAreReportedAgain()
    {
        FilesModel model;
        Totals totals(model);
        model.addFile(file("/a/f.txt", 10));
        // Same target with another size: the total must stay 10, not become 99 (replaced) or 109
        // (summed). Each signal still counts two emissions, one for each addFile call.
        model.addFile(file("/a/f.txt", 99));
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(totals.size.count(), 2);
        QCOMPARE(totals.count.count(), 2);
        QCOMPARE(totals.ready.count(), 2);
        QCOMPARE(totals.lastSize(), 10ull);
        QVERIFY(totals.lastReady());
    }

    void aFolderTakesInTheItemsBelowItWhicheverComesFirst()
    {
        FilesModel model;
        Totals totals(model);
        QSignalSpy added(&model, &FilesModel::directoryAdded);
        model.addFile(file("/a/f.txt"));
        model.addFile(folder("/a"));
        model.addFile(file("/a/g.txt"));
        model.addFile(file("/ab/h.txt")); // a name that merely begins like the folder
        model.addFile(file("/A/i.txt")); // case counts

        // Five rows were added, but files() leaves out the two below /a, rows 0 and 2, so three
        // items count. Those two stay in the model as rows, which the loop below inspects.
        QCOMPARE(targets(model.files()), (QStringList{"/a", "/ab/h.txt", "/A/i.txt"}));
        QCOMPARE(totals.lastCount(), 3ull);
        for (int row : {0, 2}) {
            const QModelIndex cell = model.index(row, FilesModel::PathColumn);
            QVERIFY(cell.data(FilesModel::IncludedRole).toBool());
            QCOMPARE(cell.data(Qt::ForegroundRole).value<QBrush>().color(), zv::styleColor("ui_4"));
            QVERIFY(cell.data(Qt::ToolTipRole).toString().contains(QStringLiteral("(already included in '/a')")));
        }
        QCOMPARE(model.index(1, 0).data(Qt::ForegroundRole).value<QBrush>().color(), zv::styleColor("accent_2"));

        // The folder is being measured: its Size cell travels with the request.
        QCOMPARE(added.count(), 1);
        QCOMPARE(added.at(0).at(0).value<path>(), path("/a"));
        // The second signal argument is a persistent index, so it follows its row as others come
        // and go. It is row 1 because /a/f.txt was added before the folder.
        const auto cell = added.at(0).at(1).value<QPersistentModelIndex>();
        QCOMPARE(cell.row(), 1);
        QCOMPARE(cell.column(), int(FilesModel::SizeColumn));
        QCOMPARE(cell.data(FilesModel::SizeStatusRole).toInt(), int(FilesData::Calculating));
        // One folder still being measured is enough to hold back readiness, although every file
        // size is known.
        QVERIFY(!totals.lastReady());
    }

    void removingAFolderLetsTheNextOneHoldItsItems()
    {
        FilesModel model;
        model.addFile(folder("/a"));
        model.addFile(folder("/a/b"));
        model.addFile(file("/a/b/c.txt"));
        const QModelIndex fileCell = model.index(2, 0);
        // The closing quote matters: it tells '/a' from '/a/b'. With nested folders the outer one
        // is named as the holder, not the nearest.
        QVERIFY(fileCell.data(Qt::ToolTipRole).toString().contains(QStringLiteral("'/a')")));
        QCOMPARE(targets(model.files()), QStringList{"/a"});

        model.removeFile(0);
        // With /a gone, /a/b moves up to row 0 and counts by itself, while c.txt becomes row 1 and
        // is now held by /a/b. The cells are fetched anew because a plain QModelIndex must not be
        // kept across a removal.
        QCOMPARE(targets(model.files()), QStringList{"/a/b"});
        QVERIFY(model.index(1, 0).data(FilesModel::IncludedRole).toBool());
        QVERIFY(model.index(1, 0).data(Qt::ToolTipRole).toString().contains(QStringLiteral("'/a/b')")));
    }

    // Supplies the rows for the test of the same name; Qt Test pairs the two by the _data suffix.
    void logicalRootIsTheDeepestFolderHoldingTheItemsThatCount_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("root");
        QTest::newRow("one file") << QStringList{"/x/1.txt"} << "/x";
        QTest::newRow("file below") << QStringList{"/x/1.txt", "/x/y/2.txt"} << "/x";
        QTest::newRow("different trees") << QStringList{"/x/1.txt", "/y/2.txt"} << "/";
        // Relative paths that share no element give an empty root, whereas absolute ones share at
        // least "/".
        QTest::newRow("no common element") << QStringList{"x/1.txt", "y/2.txt"} << "";
        // The file is already held by /x/y, so only that folder counts and the root is its parent,
        // /x. Counting the file too would not show up as a deeper root.
        QTest::newRow("included items do not count") << QStringList{"/x/y", "/x/y/z/2.txt"} << "/x";
    }

    void logicalRootIsTheDeepestFolderHoldingTheItemsThatCount()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, root);
        FilesModel model;
        // The suffix picks the kind of item. The temporary UTF-8 buffer lives until the end of the
        // full expression, long enough for the helper to copy it into a path.
        for (const QString& f : files)
            model.addFile(f.endsWith(QLatin1String(".txt")) ? file(f.toUtf8().constData())
                                                            : folder(f.toUtf8().constData()));
        QCOMPARE(QString::fromStdString(model.logicalRootPath().string()), root);
    }

    void readyOnlyWhenEverySizeIsKnownAndNoLinkDangles()
    {
        FilesModel model;
        Totals totals(model);
        QSignalSpy added(&model, &FilesModel::directoryAdded);
        model.addFile(file("/q/ten.bin", 10));
        model.addFile(folder("/q/dir"));
        // While the folder's size is unknown the reported total is 0, not the 10 bytes already
        // known.
        QCOMPARE(totals.lastSize(), 0ull);
        QVERIFY(!totals.lastReady());

        const auto cell = added.at(0).at(1).value<QPersistentModelIndex>();
        // Delivers the measurement through the cell received with directoryAdded: 10 + 90 = 100,
        // and nothing is left to wait for.
        model.setDirectorySize(cell, 90);
        QCOMPARE(totals.lastSize(), 100ull);
        QCOMPARE(totals.lastCount(), 2ull);
        QVERIFY(totals.lastReady());
        QVERIFY(model.index(1, FilesModel::SizeColumn).data(Qt::DecorationRole).isNull());

        // An error arriving after a good size overrides it: readiness is withdrawn and the Size
        // cell gains a decoration.
        model.setDirectorySizeError(cell);
        QVERIFY(!totals.lastReady());
        QVERIFY(!model.index(1, FilesModel::SizeColumn).data(Qt::DecorationRole).isNull());
        QVERIFY(model.index(1, 0).data(Qt::ToolTipRole).toString().contains(QStringLiteral("An error occurred")));

        // Removing the failed folder leaves only the measured file, so the queue is ready again.
        model.removeFile(1);
        QVERIFY(totals.lastReady());
        // Link without File or Directory stands for a link whose target is missing.
        model.addFile(item("/q/dangling", FilesData::Link));
        QVERIFY(!totals.lastReady());
        QCOMPARE(model.index(1, 0).data(Qt::ForegroundRole).value<QBrush>().color(), zv::styleColor("accent_3"));
    }

    void aSizeForARemovedRowIsDropped()
    {
        FilesModel model;
        Totals totals(model);
        QSignalSpy added(&model, &FilesModel::directoryAdded);
        model.addFile(folder("/gone"));
        model.addFile(file("/kept.txt", 5));
        const auto cell = added.at(0).at(1).value<QPersistentModelIndex>();
        // Removing the row invalidates the persistent index, so a result that arrives late carries
        // an invalid cell. Both setters must then leave the totals alone: 5, not 1005, and still
        // ready.
        model.removeFile(0);
        QVERIFY(!cell.isValid());
        model.setDirectorySize(cell, 1000);
        model.setDirectorySizeError(cell);
        QCOMPARE(totals.lastSize(), 5ull);
        QVERIFY(totals.lastReady());
    }

    void removingSeveralRowsTakesTheHighestFirst()
    {
        FilesModel model;
        for (const char* name : {"/r0", "/r1", "/r2", "/r3", "/r4"})
            model.addFile(file(name));
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        // The indexes lie in different columns, since only their rows matter. Taking row 3 first
        // leaves row 1 in place; the other way round, /r3 would have slid to row 2 and row 3 would
        // be /r4.
        model.removeFiles({model.index(1, 0), model.index(3, 2)});
        QCOMPARE(removed.count(), 2);
        // Argument 1 of rowsRemoved is the first removed row.
        QCOMPARE(removed.at(0).at(1).toInt(), 3);
        QCOMPARE(removed.at(1).at(1).toInt(), 1);
        QCOMPARE(targets(model.files()), (QStringList{"/r0", "/r2", "/r4"}));
    }

    void clearingReportsAnEmptyQueue()
    {
        FilesModel model;
        model.addFile(file("/x", 3));
        // Attached after the item was added, so the values read below can come only from clear().
        // An empty queue is not ready.
        Totals totals(model);
        model.clear();
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(totals.lastSize(), 0ull);
        QCOMPARE(totals.lastCount(), 0ull);
        QVERIFY(!totals.lastReady());
    }

    void cellsAndHeaders()
    {
        FilesModel model;
        // With no flags set, the helper leaves the size status alone, so the Size cell has no
        // value to show.
        model.addFile(item("/t/unknown", 0));
        QCOMPARE(model.index(0, FilesModel::TimeColumn).data().toString(), QStringLiteral("(n/a)"));
        QVERIFY(!model.index(0, FilesModel::SizeColumn).data().isValid());
        QVERIFY(model.index(0, 0).data(Qt::ToolTipRole).toString().contains(QStringLiteral("unavailable")));
        // Columns run from 0 to 2, and the model is flat: asking for a child of a valid cell gives
        // an invalid index.
        QVERIFY(!model.index(0, 3).isValid());
        QVERIFY(!model.index(0, 0, model.index(0, 0)).isValid());
        QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Path"));
        // Orientation makes no difference to the header text; a section past the last column gives
        // an empty string.
        QCOMPARE(model.headerData(2, Qt::Vertical).toString(), QStringLiteral("Time"));
        QCOMPARE(model.headerData(3, Qt::Horizontal).toString(), QString());
        QVERIFY(!model.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
    }

    void localUrlsBecomeItems()
    {
        QTemporaryDir dir;
        const QString base = dir.path();
        QVERIFY(QDir(base).mkpath(QStringLiteral("folder/inner")));
        QFile data(base + QStringLiteral("/data.bin"));
        QVERIFY(data.open(QIODevice::WriteOnly));
        data.write(QByteArray(321, 'd'));
        // Closing flushes the buffered bytes, so the size read from disk is the full 321.
        data.close();
        // The link text is relative and resolves against the link's own directory, yet targetPath
        // is expected to be absolute.
        QVERIFY(::symlink("data.bin", (base + QStringLiteral("/to-data")).toUtf8().constData()) == 0);
        QVERIFY(::symlink("folder", (base + QStringLiteral("/to-folder")).toUtf8().constData()) == 0);

        const QList<FilesData> files = filesFromLocalUrls({QUrl::fromLocalFile(base + QStringLiteral("/data.bin")),
                                                           QUrl::fromLocalFile(base + QStringLiteral("/folder/")),
                                                           QUrl::fromLocalFile(base + QStringLiteral("/to-data")),
                                                           QUrl::fromLocalFile(base + QStringLiteral("/to-folder"))});
        QCOMPARE(files.size(), 4);
        QCOMPARE(files[0].flags, std::uint16_t(FilesData::File));
        QCOMPARE(files[0].size, 321ull);
        QCOMPARE(files[0].sizeStatus, std::uint32_t(FilesData::Known));
        QCOMPARE(files[0].timeStatus, std::uint32_t(FilesData::Known));
        QVERIFY(files[0].mtime > 0);
        // The URL ended in a slash, which must not survive in the path.
        QCOMPARE(QString::fromStdString(files[1].path.string()), base + QStringLiteral("/folder"));
        QCOMPARE(files[1].flags, std::uint16_t(FilesData::Directory));
        // The conversion does not measure folders, so their size stays unavailable at this point.
        QCOMPARE(files[1].sizeStatus, std::uint32_t(FilesData::Unavailable));
        // A link is described by its target.
        QCOMPARE(files[2].flags, std::uint16_t(FilesData::Link | FilesData::File));
        // This is the size of data.bin, not the length of the link itself.
        QCOMPARE(files[2].size, 321ull);
        QCOMPARE(QString::fromStdString(files[2].targetPath.string()), base + QStringLiteral("/data.bin"));
        QCOMPARE(files[3].flags, std::uint16_t(FilesData::Link | FilesData::Directory));

        QVERIFY(::symlink("nowhere", (base + QStringLiteral("/dangling")).toUtf8().constData()) == 0);
        // Each bad URL follows a good one, showing that a single missing file or dangling link
        // fails the whole call instead of being skipped.
        for (const QString& bad : {QStringLiteral("/missing.txt"), QStringLiteral("/dangling")}) {
            bool thrown = false;
            try {
                filesFromLocalUrls(
                    {QUrl::fromLocalFile(base + QStringLiteral("/data.bin")), QUrl::fromLocalFile(base + bad)});
            } catch (const std::exception&) {
                thrown = true;
            }
            QVERIFY2(thrown, qPrintable(bad));
        }
    }
};

QTEST_MAIN(FilesModelTest)
#include "filesmodel_qtest.moc"
