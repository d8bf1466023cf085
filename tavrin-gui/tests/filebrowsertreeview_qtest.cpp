// The remote file browser view against a real standalone server: the proxy's order,
// the overlay texts, drops of rows dragged from another browser and of local files
// (synthetic drag events), the drop highlight, the commands (create, rename, delete,
// refresh, hidden files) through their dialogs, the shortcuts and the context menu,
// the drag image, and a long server exchange that keeps the window alive, holds input
// back and can be cancelled.
#include "api.h"
#include "apisecuritycontext.h"
#include "core/globaltexts.h"
#include "core/metatypes.h"
#include "filebrowsertesting.h"
#include "kit/gettextdialog.h"
#include "kit/messagedialog.h"
#include "modalscript.h"
#include "sendreceive/filebrowseritemdelegate.h"
#include "sendreceive/filebrowsermodel.h"
#include "sendreceive/filebrowserproxymodel.h"
#include "sendreceive/filebrowsertreeview.h"
#include "sendreceive/filedragtext.h"
#include "sendreceive/serverexchange.h"
#include "serversessions.h"
#include "standaloneserver.h"
#include "testfiles.h"

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QDrag>
#include <QDragEnterEvent>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSet>
#include <QMimeData>
#include <QPushButton>
#include <QScopeGuard>
#include <QShortcut>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#include <functional>
#include <memory>

#include <signal.h>
#include <unistd.h>

using namespace connectiontest;
using boost::filesystem::path;

namespace {

// Milliseconds allowed for listings that arrive in several batches; the plain QTRY macros give up
// after five seconds.
constexpr int kWaitMs = 60000;

// Flattens the menu to one list with "|" for each separator, so a single comparison checks the
// texts, their order and their grouping.
QStringList menuTexts(const QMenu& menu)
{
    QStringList texts;
    for (const QAction* action : menu.actions())
        texts.append(action->isSeparator() ? QStringLiteral("|") : action->text());
    return texts;
}

// The text has to match exactly, trailing dots included. Null means the menu has no such entry.
QAction* menuAction(const QMenu& menu, const QString& text)
{
    for (QAction* action : menu.actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

} // namespace

// Runs the remote browser's view on a real server, with a new model and view for each test but one
// server and one folder tree for the whole run. Qt Test calls the slots in declaration order, and
// the folders "long" and "big" stay on the server after their tests, so a test that compares the
// whole top level has to come before those. Changes made straight on the server's disk reach a
// model when it lists again. Modal dialogs are answered by steps queued before the command that
// opens them.
class FileBrowserTreeViewTest final : public QObject
{
    Q_OBJECT

private slots:
    // Builds the tree the tests rely on: docs holds report.txt and sub/note.txt, music is empty,
    // .d is hidden, and a.txt and b.txt have 10 and 20 bytes. Several tests compare these names
    // and sizes, so a change here has to be followed there.
    void initTestCase()
    {
        initClientNetworking();
        // QSignalSpy keeps signal arguments as QVariants and needs their types registered;
        // pathsDropped carries the held keys as its second argument.
        qRegisterMetaType<Qt::KeyboardModifiers>();
        QVERIFY(mServer.start());
        mRoot = mServer.rootPath();
        QDir root(mRoot);
        // mkpath makes the parents too, so this one call creates both docs and docs/sub.
        QVERIFY(root.mkpath(QStringLiteral("docs/sub")));
        QVERIFY(root.mkpath(QStringLiteral("music")));
        QVERIFY(root.mkpath(QStringLiteral(".d")));
        writeRandomFile(mRoot + QStringLiteral("/docs/report.txt"), 2048);
        writeRandomFile(mRoot + QStringLiteral("/docs/sub/note.txt"), 5);
        writeRandomFile(mRoot + QStringLiteral("/a.txt"), 10);
        writeRandomFile(mRoot + QStringLiteral("/b.txt"), 20);
        // The target is relative, so it resolves from the link's own folder wherever the server's
        // root lies. The name falls between docs and music, which shows in the sort test that a
        // link to a folder is placed among the folders.
        QVERIFY(::symlink("docs", (mRoot + QStringLiteral("/linkc")).toUtf8().constData()) == 0);
    }

    // Runs once, after the last cleanup() has already destroyed the view and the model.
    void cleanupTestCase() { zv::tavrin::ApiSecurityContext::cleanup(); }

    // Gives each test its own login, model and view, already standing in the server's root. If a
    // check fails here, Qt Test skips the test function, so the tests can use mModel and mView
    // without testing them for null.
    void init()
    {
        mModel = makeModel();
        QVERIFY(mModel);
        mView = std::make_unique<FileBrowserTreeView>();
        // The view shows the model through its proxy. Row indexes for the view come from
        // proxyModel() or model(), while calls on mModel take the model's own indexes; the two
        // kinds cannot be mixed.
        mView->setModel(mModel.get());
        // The view keeps a connection state of its own, apart from the one set on the model, and
        // its overlay, shortcuts and menu go by it.
        mView->setConnectionState(Connection::Connected);
        mView->resize(900, 600);
        mView->show();
        // Row rectangles and synthetic mouse positions need a window that is really laid out and
        // shown.
        QVERIFY(QTest::qWaitForWindowExposed(mView.get()));
        // The one root is entered.
        mModel->jumpTo(path());
        QCOMPARE(mModel->currentPath(), path(mRoot.toStdString()));
    }

    // Runs even when a test returned early from a failed check. The view goes first, so it never
    // outlives the model it shows.
    void cleanup()
    {
        mView.reset();
        mModel.reset();
    }

    // Folders (and links to them) first, each group by name; descending the other way
    // round; other columns by their values alone.
    void theProxyPutsFoldersFirst()
    {
        // With hidden files on, .d takes part in the order and comes before docs.
        mModel->setShowHidden(true);
        mModel->refresh();
        // The link stands between docs and music, not among the files: links to folders are sorted
        // as folders.
        mView->sortByColumn(FileBrowserModel::PathColumn, Qt::AscendingOrder);
        QCOMPARE(rowNames(*mView->proxyModel()).join(','), QStringLiteral(".d,docs,linkc,music,a.txt,b.txt"));
        // The exact reverse of the list above, so the two groups change places as well as the
        // names inside them.
        mView->sortByColumn(FileBrowserModel::PathColumn, Qt::DescendingOrder);
        QCOMPARE(rowNames(*mView->proxyModel()).join(','), QStringLiteral("b.txt,a.txt,music,linkc,docs,.d"));
        // Folders have no size yet: by size alone they come after the files.
        mView->sortByColumn(FileBrowserModel::SizeColumn, Qt::AscendingOrder);
        // The first two rows are compared and no more, which leaves open how the folders without a
        // size are ordered among themselves.
        QCOMPARE(rowNames(*mView->proxyModel()).mid(0, 2).join(','), QStringLiteral("a.txt,b.txt"));
        // A folder's size, once worked out, shows in its Size cell and moves its row.
        const QModelIndex docs = rowNamed(*mModel, QStringLiteral("docs"));
        // Hands the model a worked-out size directly, without asking the server. The index is the
        // model's own, in the Size column. 15 lies between the 10 bytes of a.txt and the 20 of
        // b.txt, so the docs row has to move between them.
        mModel->onDirectorySize(QPersistentModelIndex(docs.sibling(docs.row(), FileBrowserModel::SizeColumn)), 15);
        QCOMPARE(rowNames(*mView->proxyModel()).mid(0, 3).join(','), QStringLiteral("a.txt,docs,b.txt"));
        // Row 1 is docs after the move; the expected text comes from the same formatting function
        // rather than from a fixed string.
        QCOMPARE(mView->proxyModel()->index(1, FileBrowserModel::SizeColumn).data().toString(), formatByteSize(15, 3));
    }

    // Goes through the overlay's texts one by one. With a connection, rows and no refresh waiting
    // there is no text at all.
    void theOverlayFollowsStateRowsAndRefresh()
    {
        QVERIFY(mView->overlayText().isEmpty());
        // The refresh is put off rather than done inside the call, so its text can be read before
        // the event loop runs. QTRY_VERIFY then runs the loop until the refresh is through.
        mView->refresh();
        QCOMPARE(mView->overlayText(), QStringLiteral("Refreshing..."));
        QTRY_VERIFY(!mView->refreshPending());
        QVERIFY(mView->overlayText().isEmpty());
        mView->setConnectionState(Connection::Waiting);
        QCOMPARE(mView->overlayText(), QStringLiteral("Connecting..."));
        mView->setConnectionState(Connection::NotConnected);
        QCOMPARE(mView->overlayText(), QStringLiteral("Not Connected"));
        mView->setConnectionState(Connection::Connected);
        // The music folder has no entries; connected but without rows gives the fourth text.
        mModel->jumpTo(path((mRoot + QStringLiteral("/music")).toStdString()));
        QCOMPARE(mView->overlayText(), QStringLiteral("No Files"));
    }

    // Rows dragged from another browser of the client: on a folder they go into it,
    // on a file into the file's folder, on empty space into the current folder.
    void droppedRowsGoIntoTheFolderUnderThePointer()
    {
        // Declared before the view that shows it, so it is destroyed after it.
        std::unique_ptr<FileBrowserModel> sourceModel = makeModel();
        FileBrowserTreeView source;
        source.setModel(sourceModel.get());
        source.setConnectionState(Connection::Connected);
        sourceModel->jumpTo(path());
        source.selectionModel()->select(rowNamed(*source.proxyModel(), QStringLiteral("a.txt")),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
        source.selectionModel()->select(rowNamed(*source.proxyModel(), QStringLiteral("docs")),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // The caller owns the returned data. The same object serves all the drags below.
        const std::unique_ptr<QMimeData> drag(source.dragData());
        QVERIFY(drag);
        QVERIFY(drag->hasFormat(QString::fromLatin1(FileDragText::kMimeType)));

        QSignalSpy dropped(mView.get(), &FileBrowserTreeView::pathsDropped);
        const QModelIndex music = rowNamed(*mView->proxyModel(), QStringLiteral("music"));
        // Control is held to show that the keys reach the receiver of the signal as they were at
        // the drop.
        const DragResult onFolder = dragOnto(*mView, *drag, mView->visualRect(music).center(), Qt::ControlModifier);
        QVERIFY(onFolder.entered && onFolder.moved && onFolder.dropped);
        QCOMPARE(dropped.count(), 1);
        const auto items = dropped.at(0).at(0).value<QList<FilesData>>();
        QCOMPARE(dropped.at(0).at(1).value<Qt::KeyboardModifiers>(), Qt::KeyboardModifiers(Qt::ControlModifier));
        QCOMPARE(items.size(), 2);
        const path musicPath = path(mRoot.toStdString()) / "music";
        // The order of the items is not assumed; each is told apart by its name. A target is the
        // drop folder plus the entry's own name, so a.txt becomes music/a.txt.
        for (const FilesData& item : items) {
            QCOMPARE(item.targetPath, musicPath / item.path.filename());
            if (item.path.filename() == "a.txt") {
                QCOMPARE(item.flags, std::uint16_t(FilesData::File));
                QCOMPARE(item.size, std::uint64_t(10));
                QCOMPARE(item.sizeStatus, std::uint32_t(FilesData::Known));
            } else {
                // A folder dragged without its size worked out is marked as having none available,
                // unlike the file, whose 10 bytes are known from the listing.
                QCOMPARE(item.path, path(mRoot.toStdString()) / "docs");
                QCOMPARE(item.flags, std::uint16_t(FilesData::Directory));
                QCOMPARE(item.sizeStatus, std::uint32_t(FilesData::Unavailable));
            }
            QCOMPARE(item.timeStatus, std::uint32_t(FilesData::Known));
        }

        // Over a file inside an open folder: the folder is marked, the file whitened.
        const QModelIndex docs = rowNamed(*mView->proxyModel(), QStringLiteral("docs"));
        // The rows of an opened folder may come later, so the test waits for report.txt before it
        // takes an index of it.
        mView->expand(docs);
        QTRY_VERIFY(rowNamed(*mView->proxyModel(), QStringLiteral("report.txt"), docs).isValid());
        const QModelIndex report = rowNamed(*mView->proxyModel(), QStringLiteral("report.txt"), docs);
        // The last argument leaves out the drop. The view stays in the middle of a drag, which is
        // the state in which its highlight can be read.
        const DragResult hovering = dragOnto(*mView, *drag, mView->visualRect(report).center(), {}, false);
        QVERIFY(hovering.moved);
        // The pointer is on report.txt, but the drop would go into docs: the row marked as target
        // and the item under the pointer are kept apart.
        QCOMPARE(mView->dropDelegate()->dropRow(), docs);
        QCOMPARE(mView->dropDelegate()->dropItem(), report);
        QCOMPARE(mView->dropPath(), path(mRoot.toStdString()) / "docs");
        // A drag that moves away sends a leave event and no drop, and both marks have to go then,
        // or the highlight would stay on the view.
        QDragLeaveEvent leave;
        QApplication::sendEvent(mView->viewport(), &leave);
        QVERIFY(!mView->dropDelegate()->dropRow().isValid());
        QVERIFY(!mView->dropDelegate()->dropItem().isValid());

        // Empty space: the current folder.
        dragOnto(*mView, *drag, QPoint(10, mView->viewport()->height() - 5));
        // The point is five pixels above the viewport's lower edge, below the few rows there are
        // in a view 600 pixels high.
        QCOMPARE(dropped.count(), 2);
        QCOMPARE(dropped.at(1).at(0).value<QList<FilesData>>().at(0).targetPath.parent_path(),
                 path(mRoot.toStdString()));
    }

    // Drag text comes only from the client's own views (or in its own MIME type), and
    // lines that do not describe an entry are refused.
    void foreignAndMalformedDragTextIsRefused()
    {
        QSignalSpy dropped(mView.get(), &FileBrowserTreeView::pathsDropped);
        QSignalSpy warnings(mView.get(), &FileBrowserTreeView::statusWarning);
        const QPoint emptySpace(10, mView->viewport()->height() - 5);

        QMimeData plain;
        // The line has the six tab-separated fields of a proper entry, so what gets it refused is
        // that it is plain text without one of the client's views as its source.
        plain.setText(QStringLiteral("/etc/shadow\t/etc/shadow\t4\t1\t1\t2\n"));
        const DragResult foreign = dragOnto(*mView, plain, emptySpace);
        // Refused at the enter already. The helper sends the drop all the same, so the second
        // check shows that the drop handler refuses it too.
        QVERIFY(!foreign.entered);
        QVERIFY(!foreign.dropped);
        QCOMPARE(dropped.count(), 0);

        const QString good = mRoot + QStringLiteral("/a.txt");
        // Seven lines, of which the first is good. The next two have four and seven fields instead
        // of six; the other four have the right number of fields but a path that cannot be taken.
        const QStringList lines {
            good + QStringLiteral("\t/a.txt\t4\t10\t5\t6"),
            good + QStringLiteral("\t/a.txt\t4\t10"), // too few fields
            good + QStringLiteral("\t/a.txt\t4\t10\t5\t6\textra"), // too many
            mRoot + QStringLiteral("/..\t/..\t2\t0\t5\t14"), // no name
            mRoot + QStringLiteral("/x\ry\t/x\ry\t4\t1\t5\t6"), // a control character
            mRoot + QStringLiteral("/dir/\t/dir/\t2\t0\t5\t14"), // ends in a separator
            good + QStringLiteral("\t/..\t4\t10\t5\t6"), // a relative path to the drop folder's parent
        };
        QMimeData own;
        // The newline after the last line must not count as an eighth, empty entry: the warning
        // below speaks of 6 items, not 7.
        own.setData(QString::fromLatin1(FileDragText::kMimeType), (lines.join(QLatin1Char('\n')) + "\n").toUtf8());
        const DragResult result = dragOnto(*mView, own, emptySpace);
        // Bad lines do not spoil the drop: it is accepted, the good entry goes on, and the refused
        // ones are counted together in one warning.
        QVERIFY(result.entered && result.dropped);
        QCOMPARE(dropped.count(), 1);
        const auto items = dropped.at(0).at(0).value<QList<FilesData>>();
        QCOMPARE(items.size(), 1);
        QCOMPARE(items.at(0).path, path(good.toStdString()));
        QCOMPARE(warnings.count(), 1);
        QVERIFY(warnings.at(0).at(0).value<StatusMessage>().text().startsWith(QStringLiteral("6 dropped item(s)")));

        // Nothing is taken while the model is not connected.
        mModel->setConnectionState(FileBrowserModel::NoConnection);
        QVERIFY(!dragOnto(*mView, own, emptySpace).dropped);
        QCOMPARE(dropped.count(), 1);
    }

    // Local files go into the folder they were dropped on, without the keys held;
    // the Local location's browser takes none.
    void localFilesDropIntoTheFolderUnderThePointer()
    {
        QTemporaryDir local;
        writeRandomFile(local.filePath(QStringLiteral("photo.jpg")), 33);
        QVERIFY(QDir(local.path()).mkpath(QStringLiteral("album")));
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(local.filePath(QStringLiteral("photo.jpg"))),
                      QUrl::fromLocalFile(local.filePath(QStringLiteral("album")))});
        QSignalSpy localDrops(mView.get(), &FileBrowserTreeView::localPathsDropped);
        QSignalSpy rowDrops(mView.get(), &FileBrowserTreeView::pathsDropped);
        // Worked out once for all the drops below; nothing in this test moves the rows.
        const QPoint music = mView->visualRect(rowNamed(*mView->proxyModel(), QStringLiteral("music"))).center();

        mView->setLocalLocation(true);
        // Refused at the enter, before there is a drop to handle.
        QVERIFY(!dragOnto(*mView, data, music).entered);
        QCOMPARE(localDrops.count(), 0);

        mView->setLocalLocation(false);
        // The keys are held, but localPathsDropped has to fire and pathsDropped must not: the keys
        // do not change which way local files take.
        QVERIFY(dragOnto(*mView, data, music, Qt::ControlModifier | Qt::ShiftModifier).dropped);
        QCOMPARE(localDrops.count(), 1);
        QCOMPARE(rowDrops.count(), 0);
        const auto items = localDrops.at(0).at(0).value<QList<FilesData>>();
        QCOMPARE(items.size(), 2);
        const path target = path(mRoot.toStdString()) / "music";
        // The items keep the order of the URLs, the file first and the folder second. The size of
        // 33 is read from the local file.
        QCOMPARE(items.at(0).path, path(local.filePath(QStringLiteral("photo.jpg")).toStdString()));
        QCOMPARE(items.at(0).targetPath, target / "photo.jpg");
        QCOMPARE(items.at(0).size, std::uint64_t(33));
        QCOMPARE(items.at(1).targetPath, target / "album");
        QCOMPARE(items.at(1).flags, std::uint16_t(FilesData::Directory));

        QSignalSpy messages(mView.get(), &FileBrowserTreeView::statusMessage);
        QMimeData missing;
        // The file does not exist. The drop then gives a status message and no signal, so the
        // count stays at one.
        missing.setUrls({QUrl::fromLocalFile(local.filePath(QStringLiteral("gone")))});
        dragOnto(*mView, missing, music);
        QCOMPARE(localDrops.count(), 1);
        QVERIFY(messages.last().at(0).value<StatusMessage>().text().startsWith(
            QStringLiteral("Error processing dropped paths: ")));
    }

    // New folder (its prompt escapes the parent's path), rename in place, delete with
    // its question; each acts on the server.
    void foldersAreCreatedRenamedAndDeleted()
    {
        QVERIFY(QDir(mRoot).mkpath(QStringLiteral("<b>odd&")));
        // The folder was made behind the model's back; without clearing the cache the refresh
        // could show the old listing.
        mModel->clearCache();
        mModel->refresh();
        QString prompt;
        ModalScript script;
        // Queued before the command, because the command opens its dialog modally and comes back
        // after it is closed. A failed check inside the lambda leaves just the lambda, not the
        // test.
        script.then("GetTextDialog", [&prompt](QDialog* dialog) {
            auto* text = static_cast<GetTextDialog*>(dialog);
            prompt = dialog->findChild<QLabel*>(QStringLiteral("message"))->text();
            QPushButton* ok = text->buttonBox()->button(QDialogButtonBox::Ok);
            // A name with a separator could lead out of the parent folder, so Ok is disabled for
            // it and enabled again for a plain name.
            text->lineEdit()->setText(QStringLiteral("../up"));
            QVERIFY(!ok->isEnabled());
            text->lineEdit()->setText(QStringLiteral("made"));
            QVERIFY(ok->isEnabled());
            ok->click();
        });
        const QModelIndex odd = rowNamed(*mView->proxyModel(), QStringLiteral("<b>odd&"));
        // The command takes its parent folder from this row, which is made both the current one
        // and the only selected one.
        mView->selectionModel()->setCurrentIndex(odd, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        mView->newFolderInSelection();
        // On failure the output lists the script's errors and the dialogs that were shown, as a
        // wrong dialog is otherwise hard to tell from none.
        QVERIFY2(
            script.done(),
            qPrintable(script.errors.join(QLatin1Char(',')) + QLatin1Char(';') + script.shown.join(QLatin1Char(','))));
        // The name looks like markup. In the prompt its brackets and its ampersand have to come
        // out as entities, or the label would read them as a bold tag.
        QVERIFY(prompt.contains(QStringLiteral("&lt;b&gt;odd&amp;")));
        QVERIFY(!prompt.contains(QStringLiteral("<b>")));
        QVERIFY(QDir(mRoot + QStringLiteral("/<b>odd&/made")).exists());

        ModalScript top;
        top.then("GetTextDialog", [](QDialog* dialog) {
            static_cast<GetTextDialog*>(dialog)->lineEdit()->setText(QStringLiteral("fresh"));
            dialog->accept();
        });
        // The odd folder is still selected, yet the new one is made in the root: this command goes
        // by the current folder, not by the selection.
        mView->newFolder();
        QVERIFY(top.done());
        QVERIFY(QDir(mRoot + QStringLiteral("/fresh")).exists());
        // Looked up without waiting: the new row is there when the command returns.
        const QModelIndex fresh = rowNamed(*mView->proxyModel(), QStringLiteral("fresh"));
        QVERIFY(fresh.isValid());

        // Rename in place.
        mView->selectionModel()->setCurrentIndex(fresh,
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        mView->renameCurrent();
        // An in-place editor is a child of the viewport, and no other line edit lives there.
        auto* editor = mView->viewport()->findChild<QLineEdit*>();
        QVERIFY(editor);
        QVERIFY(editor->validator());
        // Emptied, the box shows no old name through it: past the cursor at its left
        // it is all one colour, or two with a frame.
        editor->clear();
        // Grabs the viewport under the editor rather than the editor alone, so anything the row
        // paints behind it would be in the picture.
        const QImage box = mView->viewport()->grab(editor->geometry()).toImage();
        QSet<QRgb> colours;
        for (int y = 0; y < box.height(); ++y) {
            // Starts at the seventh pixel column to leave out the blinking cursor. Letters showing
            // through would add more colours by their smoothed edges.
            for (int x = 6; x < box.width(); ++x)
                colours.insert(box.pixel(x, y));
        }
        QVERIFY2(colours.size() <= 2, qPrintable(QString::number(colours.size())));
        editor->setText(QStringLiteral("renamed"));
        // Return commits the editor. The server's rename is waited for on disk, and the checks
        // after it then need no wait of their own.
        QTest::keyClick(editor, Qt::Key_Return);
        QTRY_VERIFY(QDir(mRoot + QStringLiteral("/renamed")).exists());
        QVERIFY(!QDir(mRoot + QStringLiteral("/fresh")).exists());
        QVERIFY(rowNamed(*mView->proxyModel(), QStringLiteral("renamed")).isValid());

        // Delete: kept when the question is answered No, gone when Yes.
        QSignalSpy messages(mView.get(), &FileBrowserTreeView::statusMessage);
        // Looked up again after the rename rather than reusing the index taken for the old name.
        const QModelIndex renamed = rowNamed(*mView->proxyModel(), QStringLiteral("renamed"));
        mView->selectionModel()->select(renamed, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        QString yesText;
        QString question;
        ModalScript keep;
        // Reads the texts while the dialog is open, since they are compared after it is gone, and
        // then rejects it, which counts as No.
        keep.then("MessageDialog", [&](QDialog* dialog) {
            auto* message = static_cast<MessageDialog*>(dialog);
            yesText = message->buttonBox()->button(QDialogButtonBox::Yes)->text();
            question = message->messageLabel()->text();
            dialog->reject();
        });
        mView->deleteSelected();
        QVERIFY(keep.done());
        // One item gives the singular on the button and in the question; the test of several files
        // below gets the plural.
        QCOMPARE(yesText, QStringLiteral("Delete Item"));
        QCOMPARE(question, QStringLiteral("<p>1 item will be deleted.</p><p>Continue?</p>"));
        QCOMPARE(messages.last().at(0).value<StatusMessage>().text(), QStringLiteral("No items removed."));
        QVERIFY(QDir(mRoot + QStringLiteral("/renamed")).exists());

        ModalScript remove;
        remove.then("MessageDialog", [](QDialog* dialog) { dialog->accept(); });
        // The selection is still the same after the refused question, so the command is simply
        // given again.
        mView->deleteSelected();
        QVERIFY(remove.done());
        QVERIFY(!QDir(mRoot + QStringLiteral("/renamed")).exists());
        QVERIFY(!rowNamed(*mView->proxyModel(), QStringLiteral("renamed")).isValid());
        QVERIFY(messages.last().at(0).value<StatusMessage>().text().startsWith(QStringLiteral("Path removed: ")));
        // Also removes the folder "made" inside it, so the later tests find the starting tree.
        QVERIFY(QDir(mRoot + QStringLiteral("/<b>odd&")).removeRecursively());
    }

    // A folder together with a file inside it is removed once; siblings go bottom up,
    // and the first failure stops the rest.
    void deletingStopsAtTheFirstFailure()
    {
        QVERIFY(QDir(mRoot).mkpath(QStringLiteral("three")));
        for (const char* name : {"x1", "x2", "x3"})
            writeRandomFile(mRoot + QStringLiteral("/three/") + QLatin1String(name), 1);
        // The folder is listed with x2 in it before the file is taken away on disk, so the view
        // still has a row to select and delete.
        mModel->jumpTo(path((mRoot + QStringLiteral("/three")).toStdString()));
        QCOMPARE(rowNames(*mView->proxyModel()), (QStringList {"x1", "x2", "x3"}));
        // x2 goes behind the browser's back: its removal fails.
        QVERIFY(QFile::remove(mRoot + QStringLiteral("/three/x2")));
        mView->selectAll();
        QSignalSpy warnings(mView.get(), &FileBrowserTreeView::statusWarning);
        QString noText;
        ModalScript script;
        script.then("MessageDialog", [&noText](QDialog* dialog) {
            noText = static_cast<MessageDialog*>(dialog)->buttonBox()->button(QDialogButtonBox::No)->text();
            dialog->accept();
        });
        mView->deleteSelected();
        QVERIFY(script.done());
        QCOMPARE(noText, QStringLiteral("Keep Items"));
        // From the bottom up x3 goes first, x2 fails, and x1 is never tried. From the top down it
        // would be x1 that is gone and x3 that is kept.
        QVERIFY(!QFile::exists(mRoot + QStringLiteral("/three/x3")));
        QVERIFY(QFile::exists(mRoot + QStringLiteral("/three/x1")));
        // The warning names the entry that stopped the deletion by its full path.
        QCOMPARE(warnings.last().at(0).value<StatusMessage>().text(),
                 mRoot + QStringLiteral("/three/x2: Cannot delete item."));
        QVERIFY(QDir(mRoot + QStringLiteral("/three")).removeRecursively());
    }

    // Checks the two static helpers on index lists, without a command or a dialog: one cuts a
    // selection down, the other sets an order.
    void reducingAndOrderingTheSelection()
    {
        const QModelIndex docs = rowNamed(*mView->proxyModel(), QStringLiteral("docs"));
        const QModelIndex a = rowNamed(*mView->proxyModel(), QStringLiteral("a.txt"));
        const QModelIndex b = rowNamed(*mView->proxyModel(), QStringLiteral("b.txt"));
        mView->expand(docs);
        const QModelIndex report = rowNamed(*mView->proxyModel(), QStringLiteral("report.txt"), docs);
        QVERIFY(report.isValid());

        QModelIndexList list {report, docs};
        // Without the flag an entry is dropped when a folder above it is in the list too, since
        // acting on docs covers report.txt.
        FileBrowserTreeView::reduceSelection(list, false);
        QCOMPARE(list, QModelIndexList {docs});
        list = {report};
        // With the flag a file stands for the folder that holds it, so report.txt alone becomes
        // docs.
        FileBrowserTreeView::reduceSelection(list, true);
        QCOMPARE(list, QModelIndexList {docs});
        list = {report, a};
        // The folder of a.txt is the current folder, which has no row. It covers docs as well, so
        // nothing is left, and an empty list stands for the current folder.
        FileBrowserTreeView::reduceSelection(list, true);
        QVERIFY(list.isEmpty());

        QModelIndexList order {a, report, b};
        // The deepest entries come first and, at the same depth, the lower row before the higher:
        // report.txt, then b.txt, then a.txt. Handling entries in this order leaves the parents
        // and the rows above in place until their turn.
        std::sort(order.begin(), order.end(), &FileBrowserTreeView::deeperFirst);
        QCOMPARE(order, (QModelIndexList {report, b, a}));
    }

    // A refresh relists the folders of the selection, one message each, and selects
    // the same names again.
    void refreshRelistsTheSelectedFolders()
    {
        const QModelIndex docs = rowNamed(*mView->proxyModel(), QStringLiteral("docs"));
        mView->expand(docs);
        QModelIndex report = rowNamed(*mView->proxyModel(), QStringLiteral("report.txt"), docs);
        mView->selectionModel()->setCurrentIndex(report,
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        // Written after docs was opened, so its row can come only from a new listing.
        writeRandomFile(mRoot + QStringLiteral("/docs/late.txt"), 3);
        QSignalSpy messages(mView.get(), &FileBrowserTreeView::statusMessage);
        mView->refreshSelected();
        // The command just plans the refresh; the work is done once the event loop runs.
        QVERIFY(mView->refreshPending());
        QTRY_VERIFY(!mView->refreshPending());
        QCOMPARE(messages.count(), 1);
        QVERIFY(messages.at(0).at(0).value<StatusMessage>().text().endsWith(
            QStringLiteral("Refreshed '%1/docs'").arg(mRoot)));
        // The listing replaces the rows inside docs, so every index is looked up again by name
        // before the open state and the selection are checked.
        const QModelIndex docsAgain = rowNamed(*mView->proxyModel(), QStringLiteral("docs"));
        QVERIFY(mView->isExpanded(docsAgain));
        QVERIFY(rowNamed(*mView->proxyModel(), QStringLiteral("late.txt"), docsAgain).isValid());
        report = rowNamed(*mView->proxyModel(), QStringLiteral("report.txt"), docsAgain);
        QVERIFY(mView->selectionModel()->isRowSelected(report.row(), report.parent()));

        // Nothing selected: the current folder.
        mView->clearSelection();
        // An empty selection is not an error for this command; it falls back to the root, and the
        // message names that path.
        mView->refreshSelected();
        QTRY_VERIFY(!mView->refreshPending());
        QVERIFY(
            messages.last().at(0).value<StatusMessage>().text().endsWith(QStringLiteral("Refreshed '%1'").arg(mRoot)));
        // Puts docs back to its starting content for the tests that follow.
        QFile::remove(mRoot + QStringLiteral("/docs/late.txt"));
    }

    // The toggle changes the rows at once, with no wait before the checks. That docs stays open is
    // the point: a new listing that forgot the expanded rows would close it.
    void showingHiddenFilesKeepsFoldersOpen()
    {
        const QModelIndex docs = rowNamed(*mView->proxyModel(), QStringLiteral("docs"));
        mView->expand(docs);
        QVERIFY(!rowNamed(*mView->proxyModel(), QStringLiteral(".d")).isValid());
        mView->toggleHiddenFiles();
        QVERIFY(rowNamed(*mView->proxyModel(), QStringLiteral(".d")).isValid());
        QVERIFY(mView->isExpanded(rowNamed(*mView->proxyModel(), QStringLiteral("docs"))));
        mView->toggleHiddenFiles();
    }

    // The shortcuts and the context menu follow the connection, the selection and what
    // the server offers.
    void shortcutsAndMenuFollowTheSelection()
    {
        using V = FileBrowserTreeView;
        mView->setLocalLocation(false);
        mView->setConnectionState(Connection::NotConnected);
        // Without a connection there is no menu at all, rather than one with its entries disabled.
        QVERIFY(!mView->buildContextMenu());
        for (const V::Command command : {V::RefreshCommand, V::NewFolderCommand, V::RenameCommand, V::DeleteCommand})
            QVERIFY(!mView->shortcut(command)->isEnabled());

        mView->setConnectionState(Connection::Connected);
        mView->setRenameAndDeleteAvailable(false);
        // With nothing selected, a refresh still has the current folder to act on, while entering
        // a folder and making one in the selection need a row.
        mView->clearSelection();
        QVERIFY(mView->shortcut(V::RefreshCommand)->isEnabled());
        QVERIFY(!mView->shortcut(V::NewFolderInSelectionCommand)->isEnabled());
        QVERIFY(!mView->shortcut(V::EnterFolderCommand)->isEnabled());

        // A plain folder and a file.
        const QModelIndex docs = rowNamed(*mView->proxyModel(), QStringLiteral("docs"));
        const QModelIndex a = rowNamed(*mView->proxyModel(), QStringLiteral("a.txt"));
        // Added to the selection, not replacing it: a folder and a file together still allow the
        // folder commands.
        mView->selectionModel()->select(docs, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        mView->selectionModel()->select(a, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QVERIFY(mView->shortcut(V::NewFolderInSelectionCommand)->isEnabled());
        QVERIFY(mView->shortcut(V::EnterFolderCommand)->isEnabled());
        QVERIFY(mView->shortcut(V::DirectorySizeCommand)->isEnabled());
        // The selection would allow renaming; it is the server's missing support that keeps it
        // off. Setting the support updates the shortcuts at once, without a change of the
        // selection.
        QVERIFY(!mView->shortcut(V::RenameCommand)->isEnabled());
        mView->setRenameAndDeleteAvailable(true);
        QVERIFY(mView->shortcut(V::RenameCommand)->isEnabled());
        QVERIFY(mView->shortcut(V::DeleteBackspaceCommand)->isEnabled());

        std::unique_ptr<QMenu> menu = mView->buildContextMenu();
        QVERIFY(menu);
        QVERIFY(menu->property("contextStyle").toBool());
        // The full list with its separators, so an entry added, moved or put into another group
        // has to be changed here too.
        QCOMPARE(menuTexts(*menu),
                 (QStringList {"Refresh", "|", "New folder...", "New folder in selection...", "|", "Forward", "Back",
                               "Enter folder", "Go to folder...", "Go to root (drives)", "|", "Directory size",
                               "Rename", "Delete", "|", "Show hidden files", "|", "Create download link..."}));
        QCOMPARE(menuAction(*menu, QStringLiteral("Delete"))->shortcut(), QKeySequence(Qt::Key_Backspace));
        // The entry is in the menu even while the server offers no links, just disabled.
        QVERIFY(!menuAction(*menu, QStringLiteral("Create download link..."))->isEnabled());
        QVERIFY(menuAction(*menu, QStringLiteral("Show hidden files"))->isCheckable());
        QVERIFY(!menuAction(*menu, QStringLiteral("Show hidden files"))->isChecked());

        // A link to a folder alone: neither entering nor sizing, and links when the
        // server offers them.
        mView->clearSelection();
        mView->selectionModel()->select(rowNamed(*mView->proxyModel(), QStringLiteral("linkc")),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QVERIFY(!mView->shortcut(V::EnterFolderCommand)->isEnabled());
        QVERIFY(!mView->shortcut(V::DirectorySizeCommand)->isEnabled());
        mView->setSharedLinksAvailable(true);
        mView->setLocalLocation(true);
        // Built again, because the earlier menu was made before the two settings changed.
        menu = mView->buildContextMenu();
        QVERIFY(menuAction(*menu, QStringLiteral("Create download link..."))->isEnabled());
        QVERIFY(menuAction(*menu, QStringLiteral("Go to home folder")));

        // The link request: the selected rows with their own paths as targets.
        QSignalSpy links(mView.get(), &FileBrowserTreeView::sharedLinkRequested);
        // The file is selected after the menu was built for the link alone. Two items in the
        // signal show that the entry reads the selection when it is triggered, not when the menu
        // is made.
        mView->selectionModel()->select(a, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        menuAction(*menu, QStringLiteral("Create download link..."))->trigger();
        QCOMPARE(links.count(), 1);
        const auto items = links.at(0).at(0).value<QList<FilesData>>();
        QCOMPARE(items.size(), 2);
        // Nothing is copied for a link, so each item names its own path as its target.
        for (const FilesData& item : items)
            QCOMPARE(item.targetPath, item.path);
    }

    // The drag image names at most twenty entries, then how many more there are.
    void theDragImageListsTwentyNames()
    {
        QVERIFY(QDir(mRoot).mkpath(QStringLiteral("many")));
        // Two digits with a leading zero, f00 to f24, give 25 names in all.
        for (int i = 0; i < 25; ++i)
            writeRandomFile(mRoot + QStringLiteral("/many/f%1").arg(i, 2, 10, QLatin1Char('0')), 1);
        mModel->jumpTo(path((mRoot + QStringLiteral("/many")).toStdString()));
        mView->selectAll();
        QCOMPARE(mView->selectionModel()->selectedRows().size(), 25);
        const QPoint first = mView->visualRect(mView->proxyModel()->index(0, 0)).center();
        // Presses and releases on a row of the selection, with all 25 rows selected at the press,
        // so the image can be read without running a real drag.
        QTest::mousePress(mView->viewport(), Qt::LeftButton, Qt::NoModifier, first);
        QTest::mouseRelease(mView->viewport(), Qt::LeftButton, Qt::NoModifier, first);
        const QFontMetrics metrics(mView->font());
        const qreal ratio = mView->dragPixmap().devicePixelRatio();
        // The pixmap's height is in device pixels, so it is divided by the ratio first; on a
        // screen with a ratio of 2 the count would otherwise come out about twice too high.
        const int lines = qRound((mView->dragPixmap().height() / ratio - 24) / metrics.lineSpacing());
        // Twenty names and one more line for the five left over.
        QCOMPARE(lines, 21);
        QVERIFY(QDir(mRoot + QStringLiteral("/many")).removeRecursively());
    }

    // A drag starts only from a press the view received itself, held since: a press
    // that landed while the view was disabled (a start running, say) leaves the
    // selection of the drag before, and a move then must not send that again.
    void aDragStartsOnlyFromAPressTheViewSaw()
    {
        // The events go to the window, not to the view, so Qt's usual delivery applies and a
        // disabled view gets no press.
        QWindow* window = mView->windowHandle();
        QVERIFY(window);
        QStringList dragged;
        // Takes the place of running the drag, which would wait for the window system. It records
        // the text, so the number of entries is the number of drags started.
        mView->setDragRunner([&dragged](QDrag& drag) { dragged << drag.mimeData()->text(); });
        // Finds the row's middle anew on each call and carries it from the viewport to the window,
        // since the window's coordinates are what the events use.
        const auto at = [&](const QString& name) {
            return window->mapFromGlobal(
                mView->viewport()->mapToGlobal(mView->visualRect(rowNamed(*mView->model(), name)).center()));
        };
        // Further than the distance Qt asks for before a move with the button held counts as a
        // drag.
        const QPoint away(QApplication::startDragDistance() + 20, 0);
        const struct
        {
            const char* name;
            std::function<void()> meanwhile; // between the press on a.txt and the move
            bool drags;
        } cases[] = {
            {"held", [] {}, true},
            {"disabled and enabled again", [&] {
                 // Disabling has to forget the press, and enabling must not bring it back,
                 // although the button was never let go.
                 mView->setEnabled(false);
                 mView->setEnabled(true);
             }, false},
            {"hidden and shown again", [&] {
                 mView->hide();
                 mView->show();
                 QVERIFY(QTest::qWaitForWindowExposed(mView.get()));
             }, false},
            {"released, then pressed on b.txt while disabled", [&] {
                 // The press on a.txt ends properly and leaves its row selected. The second press
                 // falls on a disabled view, so a move that went by the selection alone would drag
                 // a.txt, which nobody is holding.
                 QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, at(QStringLiteral("a.txt")));
                 mView->setEnabled(false);
                 QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, at(QStringLiteral("b.txt")));
                 mView->setEnabled(true);
             }, false},
        };
        for (const auto& c : cases) {
            dragged.clear();
            mView->clearSelection();
            // Taken again for each case, after the earlier one may have hidden and shown the
            // window.
            const QPoint press = at(QStringLiteral("a.txt"));
            QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, press);
            QVERIFY2(mView->dragArmed(), c.name);
            c.meanwhile();
            QTest::mouseMove(window, press + away);
            QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, press + away);
            QVERIFY2(!mView->dragArmed(), c.name);
            // The check is on the count, so a case that must not drag fails on any drag, whatever
            // it carried.
            QCOMPARE(dragged.size(), c.drags ? 1 : 0);
            if (c.drags)
                QVERIFY2(dragged.first().contains(QStringLiteral("/a.txt\t")), qPrintable(dragged.first()));
        }
    }

    // A server that does not answer: the exchange is announced after a moment, input
    // waits meanwhile, a second exchange waits its turn, and Cancel ends the first
    // as given up (its connection is made again by the registry), not as lost.
    // The rows of a long listing that come in batches after the first are laid out
    // together rather than one batch at a time: once the listing is in, the view
    // shows every row in order, scrolls to the last, and kept the selection made
    // while it loaded.
    void aLongListingIsShownWholeOnceItIsIn()
    {
        // Three whole batches and a part of one: several batches follow the first, and the last is
        // not full.
        const int count = 3 * FileBrowserModel::kRowBatch + 5;
        QVERIFY(QDir(mRoot).mkpath(QStringLiteral("long")));
        // Empty files are enough, as just the names matter. Five digits with leading zeros make
        // the order by name the same as the order by number.
        for (int i = 0; i < count; ++i) {
            QFile file(mRoot + QStringLiteral("/long/f%1").arg(i, 5, 10, QLatin1Char('0')));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        mView->sortByColumn(FileBrowserModel::PathColumn, Qt::DescendingOrder);
        mModel->jumpTo(path((mRoot + QStringLiteral("/long")).toStdString()));
        // The jump returns with part of the rows in place while the others are still to come.
        QVERIFY(mModel->isLoading());
        const QAbstractItemModel* rows = mView->model();
        const QModelIndex first = rows->index(0, 0);
        // In descending order the highest number is first, and it is there from the first batch
        // on. Later rows go below it, so row 0 is the same row when it is compared at the end.
        QCOMPARE(first.data().toString(), QStringLiteral("f%1").arg(count - 1, 5, 10, QLatin1Char('0')));
        mView->setCurrentIndex(first);

        QTRY_VERIFY_WITH_TIMEOUT(!mModel->isLoading(), kWaitMs);
        QCOMPARE(rows->rowCount(), count);
        const QModelIndex last = rows->index(count - 1, 0);
        QCOMPARE(last.data().toString(), QStringLiteral("f00000"));
        // Layout follows the loading after a moment, so the rectangle is waited for.
        QTRY_VERIFY(mView->visualRect(last).isValid());
        mView->scrollTo(last);
        // Asks the other way round: the point in the middle of the last row has to lead back to
        // that row. A layout that missed a batch would give another index or none.
        QCOMPARE(mView->indexAt(mView->visualRect(last).center()), last);
        QCOMPARE(mView->indexBelow(rows->index(count - 2, 0)), last);
        QCOMPARE(mView->selectionModel()->selectedRows(), QModelIndexList{first});

        // Left for the folder above, with a sub-folder of it expanded: its rows go all
        // at once (and are freed elsewhere), the view holds the new folder's rows alone
        // and nothing of the old ones, and the sub-folder's rows went with them.
        QVERIFY(QDir(mRoot).mkpath(QStringLiteral("long/zsub/deeper")));
        // The new sub-folder was made on disk, so the folder has to be listed afresh to show it.
        mModel->clearCache();
        mModel->refresh();
        QTRY_VERIFY_WITH_TIMEOUT(!mModel->isLoading(), kWaitMs);
        const QPersistentModelIndex sub = rowNamed(*rows, QStringLiteral("zsub"));
        QVERIFY(sub.isValid());
        mView->expand(sub);
        QCOMPARE(rows->rowCount(sub), 1);
        // With the descending order the files come before zsub, so row count - 1 is f00000, the
        // last file. Persistent indexes turn invalid when their rows go, which makes them the
        // proof below.
        const QPersistentModelIndex kept(rows->index(count - 1, 0));
        QSignalSpy reset(mModel.get(), &QAbstractItemModel::modelReset);
        mModel->jumpTo(path(mRoot.toStdString()));
        // One reset, not a removal for each batch or row.
        QCOMPARE(reset.count(), 1);
        QVERIFY(!kept.isValid());
        QVERIFY(!sub.isValid());
        // The proxy and the model have to agree, or rows of the old folder would still be in the
        // proxy.
        QCOMPARE(rows->rowCount(), mModel->rowCount());
        QVERIFY(rowNamed(*rows, QStringLiteral("long")).isValid());
        QVERIFY(mView->selectionModel()->selectedRows().isEmpty());
        const QModelIndex top = rows->index(0, 0);
        QTRY_VERIFY(mView->visualRect(top).isValid());
        QCOMPARE(mView->indexAt(mView->visualRect(top).center()), top);
        // Nothing comes after the last row; an index here would be a left-over from the longer
        // folder.
        QVERIFY(!mView->indexBelow(rows->index(rows->rowCount() - 1, 0)).isValid());
    }

    // An expanded folder of many rows, refreshed: its rows leave in one removal (the
    // items freed elsewhere), and it comes back whole and laid out (its later batches
    // are laid out together), still open, with the folder open inside it open again
    // and the selected row selected.
    void aBigExpandedFolderRefreshesInOneRemoval()
    {
        // Just over one batch, so part of the rows comes in after the first.
        const int count = FileBrowserModel::kRowBatch + 5;
        QVERIFY(QDir(mRoot).mkpath(QStringLiteral("big/inner")));
        writeRandomFile(mRoot + QStringLiteral("/big/inner/deep.txt"), 1);
        for (int i = 0; i < count; ++i) {
            QFile file(mRoot + QStringLiteral("/big/f%1").arg(i, 5, 10, QLatin1Char('0')));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        mModel->clearCache();
        mModel->refresh();
        const QAbstractItemModel* rows = mView->model();
        mView->expand(rowNamed(*rows, QStringLiteral("big")));
        QTRY_VERIFY_WITH_TIMEOUT(!mModel->isLoading(), kWaitMs);
        QPersistentModelIndex big = rowNamed(*rows, QStringLiteral("big"));
        // The files and the folder "inner".
        QCOMPARE(rows->rowCount(big), count + 1);
        mView->expand(rowNamed(*rows, QStringLiteral("inner"), big));
        const QString lastName = QStringLiteral("f%1").arg(count - 1, 5, 10, QLatin1Char('0'));
        mView->selectionModel()->setCurrentIndex(rowNamed(*rows, lastName, big),
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);

        writeRandomFile(mRoot + QStringLiteral("/big/late.txt"), 1);
        // Watches the model, not the proxy, so the parent in the signal is one of the model's own
        // indexes.
        QSignalSpy removed(mModel.get(), &QAbstractItemModel::rowsRemoved);
        mView->refreshLater({big});
        // Both have to be over: the refresh can be through while later batches are still coming
        // in.
        QTRY_VERIFY_WITH_TIMEOUT(!mView->refreshPending() && !mModel->isLoading(), kWaitMs);
        const QModelIndex bigSource = rowNamed(*mModel, QStringLiteral("big"));
        int removals = 0;
        for (const QList<QVariant>& removal : removed) {
            // Other parents are passed over. The arguments are parent, first and last, and last -
            // first + 1 has to be every row the folder had before the refresh.
            if (removal.at(0).value<QModelIndex>() == bigSource) {
                ++removals;
                QCOMPARE(removal.at(2).toInt() - removal.at(1).toInt() + 1, count + 1);
            }
        }
        QCOMPARE(removals, 1);

        big = rowNamed(*rows, QStringLiteral("big"));
        QVERIFY(mView->isExpanded(big));
        // One more than before, for late.txt.
        QCOMPARE(rows->rowCount(big), count + 2);
        QVERIFY(rowNamed(*rows, QStringLiteral("late.txt"), big).isValid());
        const QModelIndex inner = rowNamed(*rows, QStringLiteral("inner"), big);
        QVERIFY(mView->isExpanded(inner));
        QCOMPARE(rowNames(*rows, inner), QStringList{QStringLiteral("deep.txt")});
        const QModelIndex last = rowNamed(*rows, lastName, big);
        QCOMPARE(mView->selectionModel()->selectedRows(), QModelIndexList{last});
        mView->scrollTo(last);
        QTRY_VERIFY(mView->visualRect(last).isValid());
        QCOMPARE(mView->indexAt(mView->visualRect(last).center()), last);
        // Laid out whole: below the folder's last row comes the next folder.
        const QModelIndex bigLast = rows->index(rows->rowCount(big) - 1, 0, big);
        QCOMPARE(mView->indexBelow(bigLast), rowNamed(*rows, QStringLiteral("docs")));
    }

    // Stops the first server, then asks it for a listing. The jump waits inside its own event
    // loop, where the timer starts a second listing on another server and the busy signal tries a
    // key and then cancels. The jump returns after that, so its results can be checked in plain
    // order.
    void aStalledServerCanBeCancelled()
    {
        // A second connection to another server for the exchange that has to wait.
        StandaloneServer other;
        QVERIFY(other.start());
        QVERIFY(QDir(other.rootPath()).mkpath(QStringLiteral("there")));
        std::unique_ptr<FileBrowserModel> otherModel = makeModel(other.port());
        QVERIFY(otherModel);
        otherModel->jumpTo(path());

        QSignalSpy busy(mModel.get(), &FileBrowserModel::busyChanged);
        QSignalSpy disconnected(mModel.get(), &FileBrowserModel::apiDisconnected);
        QSignalSpy givenUp(mModel.get(), &FileBrowserModel::exchangeGivenUp);
        // A stopped process keeps its connections open but answers nothing, which makes it a
        // stalled server rather than a lost one.
        QVERIFY(::kill(static_cast<pid_t>(mServer.processId()), SIGSTOP) == 0);
        // Lets the server go on even when a check below returns early; a server left stopped would
        // be there for the cleanup.
        const auto resume = qScopeGuard([this] { ::kill(static_cast<pid_t>(mServer.processId()), SIGCONT); });

        bool keyTaken = false;
        bool otherListed = false;
        bool otherWaited = false;
        // Fires while the jump below is waiting, as that wait runs the event loop.
        QTimer::singleShot(100, [&] {
            // Queued while the listing below waits: this one has to wait its turn.
            otherModel->clearCache();
            otherListed = otherModel->refresh();
            // Read after the refresh has returned: by then the first exchange had been announced
            // and none was running any more.
            otherWaited = busy.count() >= 1 && !ServerExchange::running();
        });
        // Acts on the announcement and ignores the signal that ends it. F5 would plan a refresh if
        // it got through, so refreshPending() tells whether input was held back.
        connect(mModel.get(), &FileBrowserModel::busyChanged, this, [&](bool on) {
            if (!on)
                return;
            QTest::keyClick(mView.get(), Qt::Key_F5);
            keyTaken = mView->refreshPending();
            QVERIFY(ServerExchange::cancellable());
            ServerExchange::cancel();
        });
        mModel->jumpTo(path((mRoot + QStringLiteral("/docs")).toStdString()));

        // On once and off once: the second exchange, on another model, adds nothing here.
        QCOMPARE(busy.count(), 2);
        QVERIFY(busy.at(0).at(0).toBool());
        QVERIFY(!busy.at(1).at(0).toBool());
        QVERIFY(!keyTaken);
        // A cancel must not look like a lost connection, so exactly one of the two signals may
        // fire.
        QCOMPARE(disconnected.count(), 0);
        QCOMPARE(givenUp.count(), 1);
        // Reported as a cancel, not as a failure.
        QCOMPARE(givenUp.at(0).at(0).toString(), QStringLiteral("Listing of '%1/docs' cancelled.").arg(mRoot));
        QVERIFY(givenUp.at(0).at(1).toBool());
        QVERIFY(otherListed);
        QVERIFY(otherWaited);
        QVERIFY(!ServerExchange::running());
    }

private:
    // Logs in and gives the model that connection; each call makes a login of its own. Port 0
    // stands for the shared server. Null when the login fails or the model does not take the
    // connection, which callers check before use.
    std::unique_ptr<FileBrowserModel> makeModel(std::uint16_t port = 0)
    {
        auto model = std::make_unique<FileBrowserModel>();
        model->setShowInaccessible(true);
        const SharedApi api = logIn(port ? port : mServer.port());
        if (!api || !model->setApi(api))
            return nullptr;
        return model;
    }

    // Members are destroyed in reverse order, so the view goes before the model and both before
    // the server they talk to.
    StandaloneServer mServer;
    QString mRoot;
    std::unique_ptr<FileBrowserModel> mModel;
    std::unique_ptr<FileBrowserTreeView> mView;
};

// The test class is declared in a source file, not in a header, so its moc output has to be
// included after it.
QTEST_MAIN(FileBrowserTreeViewTest)
#include "filebrowsertreeview_qtest.moc"
