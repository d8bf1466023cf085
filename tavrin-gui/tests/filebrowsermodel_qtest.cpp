// The remote file browser model against a real standalone server: roots, listings and
// their filters, cells and roles, the 60-second cache (with a clock the test sets),
// navigation through roots, folders, back and forward, typed paths, the remote
// commands, folder sizes, drag text, long listings added in batches, and a server that
// goes away.
#include "api.h"
#include "apisecuritycontext.h"
#include "core/metatypes.h"
#include "sendreceive/filebrowsermodel.h"
#include "sendreceive/filedragtext.h"
#include "serversessions.h"
#include "standaloneserver.h"
#include "testfiles.h"

#include <QApplication>
#include <QDir>
#include <QMimeData>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QStandardItem>
#include <QtTest>

#include <memory>

#include <unistd.h>

using namespace connectiontest;
using boost::filesystem::path;

namespace {

constexpr int kWaitMs = 60000;

// The column-0 edit texts of the top-level rows, in order.
QStringList names(const QAbstractItemModel& model, const QModelIndex& parent = QModelIndex())
{
    QStringList list;
    for (int row = 0; row < model.rowCount(parent); ++row)
        list.append(model.index(row, 0, parent).data(Qt::EditRole).toString());
    list.sort();
    return list;
}

QModelIndex rowNamed(const QAbstractItemModel& model, const QString& name, const QModelIndex& parent = QModelIndex())
{
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, 0, parent);
        if (index.data(Qt::EditRole).toString() == name)
            return index;
    }
    return QModelIndex();
}

QString text(const path& p)
{
    return QString::fromStdString(p.string());
}

} // namespace

class FileBrowserModelTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        initClientNetworking();
        QVERIFY(mServer.start());
        mRoot = mServer.rootPath();
        QDir root(mRoot);
        QVERIFY(root.mkpath(QStringLiteral("docs/sub/deeper")));
        QVERIFY(root.mkpath(QStringLiteral("docs/empty")));
        writeRandomFile(mRoot + QStringLiteral("/docs/report.txt"), 2048);
        writeRandomFile(mRoot + QStringLiteral("/docs/.hidden"), 1);
        writeRandomFile(mRoot + QStringLiteral("/docs/sub/note.txt"), 5);
        QVERIFY(::symlink("nowhere", (mRoot + QStringLiteral("/docs/dangling")).toUtf8().constData()) == 0);
    }

    void cleanupTestCase() { zv::tavrin::ApiSecurityContext::cleanup(); }

    void init()
    {
        mModel = std::make_unique<FileBrowserModel>();
        mModel->setClock([this] { return mNow; });
        mModel->setShowInaccessible(true);
        mApi = logIn(mServer.port());
        QVERIFY(mApi);
        QVERIFY(mModel->setApi(mApi));
    }

    void cleanup()
    {
        mModel.reset();
        mApi.reset();
    }

    void connectingListsTheRoots()
    {
        QCOMPARE(mModel->state(), 2);
        QCOMPARE(mModel->apiVersion(), 27u);
        QCOMPARE(mModel->roots(), std::vector<path>{path(mRoot.toStdString())});

        QVERIFY(!mModel->setApi(SharedApi()));
        QCOMPARE(mModel->state(), 0);
        QCOMPARE(mModel->rowCount(), 0);
    }

    void navigationWalksFoldersBackAndForward()
    {
        QSignalSpy changed(mModel.get(), &FileBrowserModel::navigationChanged);
        QSignalSpy history(mModel.get(), &FileBrowserModel::navigationHistoryChanged);
        const path root(mRoot.toStdString());

        // The stored start folder: its ancestors from the root make up the history.
        mModel->setNavigationPath(root / "docs" / "sub");
        QCOMPARE(mModel->backHistorySize(), std::size_t(3));
        QCOMPARE(mModel->currentPath(), root / "docs" / "sub");
        QCOMPARE(names(*mModel), (QStringList{"deeper", "note.txt"}));
        QCOMPARE(changed.last().at(0).value<path>(), root / "docs" / "sub");

        mModel->back();
        QCOMPARE(mModel->currentPath(), root / "docs");
        QVERIFY(names(*mModel).contains(QStringLiteral("report.txt")));
        mModel->back();
        mModel->back();
        // Back from the only entry: the roots level, one row per root.
        QCOMPARE(mModel->currentPath(), path());
        QCOMPARE(changed.last().at(0).value<path>(), path());
        QCOMPARE(names(*mModel), QStringList{mRoot});
        QCOMPARE(mModel->index(0, 0).data(FileBrowserModel::TypeRole).toInt(), int(FileTypeBits::Root));
        QVERIFY(!mModel->refresh()); // the roots show, but that is no listing

        mModel->forward();
        QCOMPARE(mModel->currentPath(), root);
        QCOMPARE(mModel->forwardHistorySize(), std::size_t(2));

        // Typed paths: relative to the current folder, dots resolved, never above the root.
        mModel->navigateTo(path("docs/./sub/../sub"));
        QCOMPARE(mModel->currentPath(), root / "docs" / "sub");
        QCOMPARE(mModel->forwardHistorySize(), std::size_t(2)); // navigateTo keeps it
        mModel->navigateTo(path("../../../.."));
        QCOMPARE(mModel->currentPath(), root);
        mModel->navigateTo(path((mRoot + QStringLiteral("/docs/empty/")).toStdString()));
        QCOMPARE(mModel->currentPath(), root / "docs" / "empty");
        QCOMPARE(mModel->rowCount(), 0);

        // The current folder again: nothing happens.
        const int signals_ = changed.count();
        mModel->navigateTo(root / "docs" / "empty");
        QCOMPARE(changed.count(), signals_);

        mModel->jumpTo(root);
        QCOMPARE(mModel->forwardHistorySize(), std::size_t(0));
        QVERIFY(history.count() > 0);
    }

    // Every root of the server begins with "/": a saved folder comes back under the
    // root it lies in, not under the first one.
    void savedFolderComesBackUnderItsOwnRoot()
    {
        StandaloneServer server;
        const path second((server.folder() + QStringLiteral("/second")).toStdString());
        QVERIFY(QDir().mkpath(text(second / "inner")));
        QVERIFY(server.start(0, {QStringLiteral("--root"), text(second)}));
        FileBrowserModel model;
        model.setShowInaccessible(true);
        const SharedApi api = logIn(server.port());
        QVERIFY(api);
        QVERIFY(model.setApi(api));
        QCOMPARE(model.roots(), (std::vector<path> {path(server.rootPath().toStdString()), second}));
        QSignalSpy warnings(&model, &FileBrowserModel::statusWarning);

        model.setNavigationPath(second / "inner");
        QCOMPARE(model.currentPath(), second / "inner");
        QCOMPARE(model.backHistorySize(), std::size_t(2));
        QCOMPARE(warnings.count(), 0);
        model.back();
        QCOMPARE(model.currentPath(), second);
    }

    void typedPathsThatLeadNowhereAreRefused()
    {
        QSignalSpy warnings(mModel.get(), &FileBrowserModel::statusWarning);
        mModel->setNavigationPath(path());
        while (!mModel->currentPath().empty())
            mModel->back();
        const std::size_t before = mModel->backHistorySize();
        mModel->navigateTo(path("docs"));
        QCOMPARE(mModel->backHistorySize(), before);
        QCOMPARE(warnings.last().at(0).value<StatusMessage>().text(),
                 QStringLiteral("docs: Cannot navigate to path. Choose a root folder first."));

        // A folder whose name merely begins like the root is no path under it.
        const QString lookalike = mRoot + QStringLiteral("beer/x");
        mModel->navigateTo(path(lookalike.toStdString()));
        QCOMPARE(mModel->backHistorySize(), before);

        // A folder that cannot be listed shows no rows and says why.
        mModel->jumpTo(path((mRoot + QStringLiteral("/missing")).toStdString()));
        QCOMPARE(mModel->rowCount(), 0);
        QVERIFY(warnings.last().at(0).value<StatusMessage>().text().startsWith(
            QStringLiteral("Unable to retrieve file listing for '%1/missing': ").arg(mRoot)));
    }

    void rowsFollowTheDisplayOptions()
    {
        mModel->jumpTo(path((mRoot + QStringLiteral("/docs")).toStdString()));
        QCOMPARE(names(*mModel), (QStringList{"dangling", "empty", "report.txt", "sub"}));
        // In the order a view sorted by name shows them: by kind (links to nothing,
        // folders, files), then by name.
        QStringList shown;
        for (int row = 0; row < mModel->rowCount(); ++row)
            shown.append(mModel->index(row, 0).data(Qt::EditRole).toString());
        QCOMPARE(shown, (QStringList{"dangling", "empty", "sub", "report.txt"}));

        mModel->setShowHidden(true);
        QCOMPARE(mModel->rowCount(), 0); // the rows go with the change
        mModel->clearCache();
        QVERIFY(mModel->refresh());
        QCOMPARE(names(*mModel), (QStringList{".hidden", "dangling", "empty", "report.txt", "sub"}));

        // A dangling link grants no access: shown only with inaccessible entries.
        mModel->setShowInaccessible(false);
        mModel->setShowHidden(false);
        mModel->clearCache();
        QVERIFY(mModel->refresh());
        QCOMPARE(names(*mModel), (QStringList{"empty", "report.txt", "sub"}));
    }

    void cellsRolesAndFlags()
    {
        const path docs = path(mRoot.toStdString()) / "docs";
        mModel->jumpTo(docs);
        const QModelIndex report = rowNamed(*mModel, QStringLiteral("report.txt"));
        const QModelIndex sub = rowNamed(*mModel, QStringLiteral("sub"));
        QVERIFY(report.isValid() && sub.isValid());

        QCOMPARE(report.data(FileBrowserModel::FullPathRole).toString(), text(docs / "report.txt"));
        QCOMPARE(report.data(FileBrowserModel::NameRole).toString(), text(docs / "report.txt"));
        QCOMPARE(report.data(FileBrowserModel::RelativePathRole).toString(), QStringLiteral("/docs/report.txt"));
        QCOMPARE(report.sibling(report.row(), 1).data().toString(), QStringLiteral("2.000 K"));
        QCOMPARE(report.sibling(report.row(), 1).data(Qt::EditRole).toULongLong(), 2048ull);
        QVERIFY(report.sibling(report.row(), 2).data(Qt::EditRole).toLongLong() > 0);
        QCOMPARE(report.sibling(report.row(), 3).data().toString(), QStringLiteral("rw-"));
        QCOMPARE(report.sibling(report.row(), 1).data(FileBrowserModel::TypeRole).toInt(), int(FileTypeBits::File));
        QCOMPARE(int(mModel->flags(report)), 163);
        QCOMPARE(int(mModel->flags(report.sibling(report.row(), 2))), 161);
        QCOMPARE(int(mModel->flags(sub)), 35);
        QCOMPARE(int(mModel->flags(sub.sibling(sub.row(), 1))), 33);
        // A folder's size shows nothing until measured.
        QVERIFY(sub.sibling(sub.row(), 1).data().toString().isEmpty());
        QCOMPARE(mModel->data(QModelIndex(), FileBrowserModel::FullPathRole).toString(), text(docs));
        QCOMPARE(mModel->headerData(3, Qt::Horizontal).toString(), QStringLiteral("Access"));
        QCOMPARE(mModel->headerData(4, Qt::Vertical).toString(), QString());

        // Children carry their name as segment and the joined path.
        mModel->fetchMore(sub);
        const QModelIndex note = rowNamed(*mModel, QStringLiteral("note.txt"), sub);
        QVERIFY(note.isValid());
        QCOMPARE(note.data(FileBrowserModel::NameRole).toString(), QStringLiteral("note.txt"));
        QCOMPARE(note.sibling(note.row(), 3).data(FileBrowserModel::FullPathRole).toString(),
                 text(docs / "sub" / "note.txt"));

        // Drag text: one line per index, a folder never measured has size 0.
        QVERIFY(!mModel->mimeData({}));
        std::unique_ptr<QMimeData> mime(mModel->mimeData({sub, note}));
        QVERIFY(mime);
        const FileDragText drag = FileDragText::fromText(mime->text());
        QCOMPARE(drag.lines.size(), 2);
        QCOMPARE(drag.lines[0].fullPath, text(docs / "sub"));
        QCOMPARE(drag.lines[0].relativePath, QStringLiteral("/docs/sub"));
        QCOMPARE(drag.lines[0].type, FileTypeBits::Folder);
        QCOMPARE(drag.lines[0].size, 0ull);
        QCOMPARE(drag.lines[1].size, 5ull);
        QCOMPARE(drag.lines[1].access, std::int16_t(AccessBits::Read | AccessBits::Write));
        QVERIFY(mime->text().endsWith(QLatin1Char('\n')));
    }

    // The flags of the top-level rows follow their rows through every change made to
    // them: rows inserted from outside before them, a type set afterwards, rows
    // removed, and a big folder left and listed again.
    void topLevelFlagsFollowTheirRows()
    {
        // The first row whose flags belong to another type than its item's, if any.
        const auto wrongFlags = [this](const char* when) {
            for (int row = 0; row < mModel->rowCount(); ++row) {
                const QModelIndex cell = mModel->index(row, 0);
                const int type = mModel->itemFromIndex(cell)->data(FileBrowserModel::TypeRole).toInt();
                const bool leaf = (mModel->flags(cell) & Qt::ItemNeverHasChildren) != 0;
                if (leaf == ((type & FileTypeBits::Folder) != 0))
                    return QStringLiteral("%1: row %2 (%3)")
                        .arg(QLatin1String(when), QString::number(row), cell.data().toString());
            }
            return QString();
        };
        const path docs = path(mRoot.toStdString()) / "docs";
        mModel->jumpTo(docs);
        QCOMPARE(wrongFlags("listed"), QString());
        mModel->insertRow(0, new QStandardItem(QStringLiteral("plain")));
        QCOMPARE(wrongFlags("a row inserted before"), QString());
        QStandardItem* report = mModel->itemFromIndex(rowNamed(*mModel, QStringLiteral("report.txt")));
        report->setData(int(FileTypeBits::Folder), FileBrowserModel::TypeRole);
        QCOMPARE(wrongFlags("a type set"), QString());
        QVERIFY(!(mModel->flags(report->index()) & Qt::ItemNeverHasChildren));
        mModel->removeRow(0);
        QCOMPARE(wrongFlags("a row removed"), QString());

        const int count = FileBrowserModel::kRowBatch + 3;
        QVERIFY(QDir(mRoot).mkpath(QStringLiteral("flags/folder")));
        for (int i = 0; i < count; ++i)
            writeRandomFile(mRoot + QStringLiteral("/flags/f%1").arg(i, 5, 10, QLatin1Char('0')), 1);
        const path flags = path(mRoot.toStdString()) / "flags";
        mModel->jumpTo(flags);
        QTRY_VERIFY_WITH_TIMEOUT(!mModel->isLoading(), kWaitMs);
        QCOMPARE(wrongFlags("a long listing"), QString());
        mModel->jumpTo(docs);
        QCOMPARE(wrongFlags("a long listing left"), QString());
        mModel->back();
        QTRY_VERIFY_WITH_TIMEOUT(!mModel->isLoading(), kWaitMs);
        QCOMPARE(mModel->rowCount(), count + 1);
        QCOMPARE(wrongFlags("listed again"), QString());
    }

    void listingsAreCachedForSixtySeconds()
    {
        const path box = path(mRoot.toStdString()) / "cache";
        QVERIFY(QDir(mRoot).mkpath(QStringLiteral("cache/inner")));
        writeRandomFile(text(box / "one"), 1);
        mModel->jumpTo(box);
        QCOMPARE(names(*mModel), (QStringList{"inner", "one"}));
        const QModelIndex inner = rowNamed(*mModel, QStringLiteral("inner"));
        mModel->fetchMore(inner);
        QCOMPARE(mModel->rowCount(inner), 0);

        writeRandomFile(text(box / "two"), 1);
        writeRandomFile(text(box / "inner" / "new"), 1);

        // Exactly 60 s later the cache still answers, for the folder and for a child.
        mNow += FileBrowserModel::kCacheLifetimeUs;
        QVERIFY(mModel->refresh());
        QCOMPARE(names(*mModel), (QStringList{"inner", "one"}));
        QModelIndex again = rowNamed(*mModel, QStringLiteral("inner"));
        mModel->fetchMore(again);
        QCOMPARE(mModel->rowCount(again), 0);
        // Once listed, a folder lists nothing on a second expansion.
        mModel->fetchMore(again);
        QCOMPARE(mModel->rowCount(again), 0);

        // One microsecond later both are listed again.
        mNow += 1;
        QVERIFY(mModel->refresh());
        QCOMPARE(names(*mModel), (QStringList{"inner", "one", "two"}));
        again = rowNamed(*mModel, QStringLiteral("inner"));
        mModel->fetchMore(again);
        QCOMPARE(names(*mModel, again), QStringList{"new"});

        // Back and forward within the minute show the folder from the cache.
        mModel->navigateTo(box / "inner");
        writeRandomFile(text(box / "three"), 1);
        mModel->back();
        QCOMPARE(names(*mModel), (QStringList{"inner", "one", "two"}));
        // A change of connection state drops the cache.
        mModel->setConnectionState(1);
        mModel->setConnectionState(2);
        QVERIFY(mModel->refresh());
        QCOMPARE(names(*mModel), (QStringList{"inner", "one", "three", "two"}));
    }

    void commandsChangeTheServerAndTheRows()
    {
        const path work = path(mRoot.toStdString()) / "work";
        QVERIFY(QDir(mRoot).mkpath(QStringLiteral("work")));
        mModel->jumpTo(work);
        QSignalSpy info(mModel.get(), &FileBrowserModel::pathInfo);
        QSignalSpy error(mModel.get(), &FileBrowserModel::pathError);

        QVERIFY(mModel->createFolder(QModelIndex(), work, path("made")));
        QVERIFY(QDir(text(work / "made")).exists());
        QCOMPARE(names(*mModel), QStringList{"made"});
        QCOMPARE(info.last().at(1).toString(), QStringLiteral("Folder created"));
        const QModelIndex made = rowNamed(*mModel, QStringLiteral("made"));
        QCOMPARE(made.data(FileBrowserModel::FullPathRole).toString(), text(work / "made"));
        QCOMPARE(made.data(FileBrowserModel::TypeRole).toInt() & FileTypeBits::Folder, int(FileTypeBits::Folder));

        // Away and back within the minute: the new folder is still there.
        mModel->navigateTo(work / "made");
        mModel->back();
        QCOMPARE(names(*mModel), QStringList{"made"});

        // Into a folder whose rows were not listed yet: it shows once, when listed.
        const QModelIndex parent = rowNamed(*mModel, QStringLiteral("made"));
        QVERIFY(mModel->createFolder(parent, work / "made", path("inner")));
        mModel->fetchMore(parent);
        QCOMPARE(names(*mModel, parent), QStringList{"inner"});

        QVERIFY(!mModel->createFolder(QModelIndex(), work, path("made")));
        QCOMPARE(error.last().at(1).toString(), QStringLiteral("Unable to create folder"));
        QVERIFY(!error.last().at(2).toString().isEmpty());

        const int reports = info.count();
        mModel->renameFromEditor(rowNamed(*mModel, QStringLiteral("made")), QStringLiteral("made"));
        QCOMPARE(info.count(), reports); // the same name: nothing sent
        mModel->renameFromEditor(rowNamed(*mModel, QStringLiteral("made")), QStringLiteral("renamed"));
        QCOMPARE(info.last().at(1).toString(), QStringLiteral("Path renamed"));
        QVERIFY(QDir(text(work / "renamed")).exists());
        QCOMPARE(names(*mModel), QStringList{"renamed"});
        QCOMPARE(rowNamed(*mModel, QStringLiteral("renamed")).data(FileBrowserModel::FullPathRole).toString(),
                 text(work / "renamed"));

        QVERIFY(QDir(mRoot).mkpath(QStringLiteral("work/taken")));
        QVERIFY(!mModel->renamePath(rowNamed(*mModel, QStringLiteral("renamed")), path("taken")));
        QCOMPARE(error.last().at(1).toString(), QStringLiteral("Unable to rename path"));
        QCOMPARE(names(*mModel), QStringList{"renamed"});

        // Listed again, and so cached, before the removal.
        mModel->navigateTo(work / "taken");
        mModel->back();
        QCOMPARE(names(*mModel), (QStringList {"renamed", "taken"}));
        QVERIFY(mModel->removePath(rowNamed(*mModel, QStringLiteral("renamed"))));
        QCOMPARE(info.last().at(1).toString(), QStringLiteral("Path removed"));
        QVERIFY(!QDir(text(work / "renamed")).exists());
        QCOMPARE(names(*mModel), QStringList {"taken"});
        // Away and back within the minute: the removed folder does not come back.
        mModel->navigateTo(work / "taken");
        mModel->back();
        QCOMPARE(names(*mModel), QStringList {"taken"});
    }

    // A size stays with the rows of the listing it was worked out in, for as long as
    // that listing is cached: back and forward show it again, at the top level and
    // below an expanded folder.
    void folderSizesFillTheSizeCell()
    {
        const path docs((mRoot + QStringLiteral("/docs")).toStdString());
        const auto sizeCell = [this](const QString& name, const QModelIndex& parent = QModelIndex()) {
            const QModelIndex row = rowNamed(*mModel, name, parent);
            return QPersistentModelIndex(row.sibling(row.row(), FileBrowserModel::SizeColumn));
        };
        mModel->jumpTo(docs);
        mModel->fetchMore(rowNamed(*mModel, QStringLiteral("sub")));
        mModel->onDirectorySize(sizeCell(QStringLiteral("sub")), 4096);
        mModel->onDirectorySize(sizeCell(QStringLiteral("deeper"), rowNamed(*mModel, QStringLiteral("sub"))), 2048);
        mModel->navigateTo(docs / "empty");
        mNow += FileBrowserModel::kCacheLifetimeUs;
        mModel->back();
        QCOMPARE(sizeCell(QStringLiteral("sub")).data().toString(), QStringLiteral("4.000 K"));
        QVERIFY(sizeCell(QStringLiteral("empty")).data().toString().isEmpty());
        const QModelIndex sub = rowNamed(*mModel, QStringLiteral("sub"));
        mModel->fetchMore(sub);
        QCOMPARE(sizeCell(QStringLiteral("deeper"), sub).data().toString(), QStringLiteral("2.000 K"));
        // With the listing the sizes go.
        mNow += 1;
        mModel->forward();
        mModel->back();
        QVERIFY(sizeCell(QStringLiteral("sub")).data().toString().isEmpty());

        const QPersistentModelIndex cell = sizeCell(QStringLiteral("sub"));
        mModel->onDirectorySize(cell, 4096);
        QCOMPARE(cell.data().toString(), QStringLiteral("4.000 K"));

        QSignalSpy warnings(mModel.get(), &FileBrowserModel::statusWarning);
        mModel->onDirectorySizeError(cell);
        QVERIFY(cell.data().toString().isEmpty());
        QCOMPARE(warnings.last().at(0).value<StatusMessage>().text(),
                 QStringLiteral("sub: Directory size is unavailable."));
        mModel->refresh();
        QVERIFY(sizeCell(QStringLiteral("sub")).data().toString().isEmpty());
    }

    // A folder of many entries: the first batch at once, the rest over following
    // turns of the event loop, each as one insertion that a sorted proxy takes whole.
    void longListingsArriveInBatches()
    {
        const int count = 2 * FileBrowserModel::kRowBatch + 7;
        QVERIFY(QDir(mRoot).mkpath(QStringLiteral("many")));
        for (int i = 0; i < count; ++i)
            writeRandomFile(mRoot + QStringLiteral("/many/f%1").arg(i, 5, 10, QLatin1Char('0')), 1);

        QSortFilterProxyModel sorted;
        sorted.setSourceModel(mModel.get());
        sorted.sort(0);
        QSignalSpy inserted(mModel.get(), &QAbstractItemModel::rowsInserted);
        QSignalSpy loaded(mModel.get(), &FileBrowserModel::rowsLoaded);

        const path many = path(mRoot.toStdString()) / "many";
        mModel->jumpTo(many);
        QCOMPARE(mModel->rowCount(), FileBrowserModel::kRowBatch);
        QVERIFY(mModel->isLoading());
        // Leaving for another folder drops what was still to come.
        mModel->jumpTo(path(mRoot.toStdString()));
        QVERIFY(!mModel->isLoading());
        inserted.clear();
        loaded.clear();
        mModel->back();
        QTRY_VERIFY_WITH_TIMEOUT(!mModel->isLoading(), kWaitMs);
        QCOMPARE(inserted.count(), 3);
        QCOMPARE(mModel->rowCount(), count);
        QCOMPARE(sorted.rowCount(), count);
        QCOMPARE(sorted.index(count - 1, 0).data().toString(),
                 QStringLiteral("f%1").arg(count - 1, 5, 10, QLatin1Char('0')));
        QCOMPARE(sorted.index(0, 3).data().toString(), QStringLiteral("rw-"));
        QCOMPARE(loaded.count(), 1);

        // Below a row the same, and a row that goes takes its pending rows with it.
        mModel->jumpTo(path(mRoot.toStdString()));
        const QModelIndex row = rowNamed(*mModel, QStringLiteral("many"));
        mModel->fetchMore(row);
        QCOMPARE(mModel->rowCount(row), FileBrowserModel::kRowBatch);
        mModel->removeRow(row.row());
        QTRY_VERIFY_WITH_TIMEOUT(!mModel->isLoading(), kWaitMs);
    }

    void aServerThatGoesAwayDisconnectsTheModel()
    {
        StandaloneServer doomed;
        QVERIFY(doomed.start());
        FileBrowserModel model;
        QVERIFY(model.setApi(logIn(doomed.port())));
        QSignalSpy disconnected(&model, &FileBrowserModel::apiDisconnected);
        doomed.stop();
        model.jumpTo(path(doomed.rootPath().toStdString()));
        QVERIFY(disconnected.count() >= 1);
        QVERIFY(!disconnected.last().at(0).toString().isEmpty());
    }

private:
    StandaloneServer mServer;
    QString mRoot;
    SharedApi mApi;
    std::unique_ptr<FileBrowserModel> mModel;
    std::int64_t mNow = 1000000000;
};

QTEST_MAIN(FileBrowserModelTest)
#include "filebrowsermodel_qtest.moc"
