/*
 * Exercises the location list panel on top of its model: shortcuts, double clicks, deletion,
 * duplication, the context menu, export and import, and the saved header state. init() builds the
 * model, the proxy and the panel in that order and adds five remote locations beside Local. A
 * typical test selects rows by id, triggers an action that opens a modal dialog, lets a
 * ModalScript queued beforehand answer it, and reads the outcome from the source model. Shortcuts
 * need the focus on the view, so it is regained after a dialog has closed.
 */
#include "app/featuredialogentries.h"
#include "core/guihelpers.h"
#include "core/metatypes.h"
#include "diagnostics/connectiontestdialog.h"
#include "kit/decoratedlineedit.h"
#include "kit/dialogbanner.h"
#include "kit/exportsettingsdialog.h"
#include "kit/messagedialog.h"
#include "kit/scrollablepropertywidget.h"
#include "kit/validatedlineeditwidget.h"
#include "locations/locationeditorlistview.h"
#include "locations/locationeditorwidget.h"
#include "locations/locationmodel.h"
#include "locations/locationproxymodel.h"
#include "modalscript.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QtTest>

#include <memory>

namespace {

Location remote(const QString& name, const QString& host)
{
    Location l;
    l.mName = name;
    l.mAddress = host;
    l.mLogin = LoginCredentials("ann", PrivateString::fromStdString("pw"));
    return l;
}

// Handles validated fields only, which covers the name and address used here.
QLineEdit* field(QWidget* dialog, const char* name)
{
    return dialog->findChild<ValidatedLineEditWidget*>(QLatin1String(name))->lineEdit();
}

void retype(QLineEdit* edit, const QString& text)
{
    edit->selectAll();
    edit->del();
    edit->insert(text);
}

// Compares the whole text, including the dots of entries such as "Edit...", and looks at the
// menu's own entries, not at submenus. Returns null when nothing matches.
QAction* action(QMenu* menu, const QString& text)
{
    for (QAction* a : menu->actions()) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

// What a delete confirmation showed.
struct Confirmation
{
    // Taken from the banner inside the dialog, not from the window title.
    QString title;
    QString text;
    QString yes;
    QString no;
};

// Builds a step that records the question and then answers it. The step keeps a reference to seen,
// so that object must outlive the script; the answer is captured by value.
ModalScript::Step answerDelete(Confirmation& seen, bool yes)
{
    return [&seen, yes](QDialog* d) {
        auto* dialog = qobject_cast<MessageDialog*>(d);
        seen.title = dialog->scrollableWidget()->banner()->titleLabel()->text();
        seen.text = dialog->messageLabel()->text();
        seen.yes = dialog->buttonBox()->button(QDialogButtonBox::Yes)->text();
        seen.no = dialog->buttonBox()->button(QDialogButtonBox::No)->text();
        // The texts are read before this line, while the dialog is still open.
        yes ? d->accept() : d->reject();
    };
}

} // namespace

class LocationEditorTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void addEditAndDuplicate();
    void deleteConfirmation_data();
    void deleteConfirmation();
    void deleteRemovesExactlyTheChosenRows();
    void localIsNeverDeleted();
    void contextMenuFollowsSelection();
    void exportAndImportFiles();
    void headerStateSurvivesRestart();

private:
    void select(const QList<QUuid>& ids);
    QUuid idOf(const QString& name) const;

    std::unique_ptr<LocationModel> mModel;
    // Passed to LocationProxyModel::create(). The proxy itself is reached through instance().
    std::unique_ptr<QObject> mProxyOwner;
    std::unique_ptr<LocationEditorWidget> mPanel;
    // Shared by all tests of the run and deleted with its contents when the test object goes.
    QTemporaryDir mDir;
};

void LocationEditorTest::initTestCase()
{
    QVERIFY(QDir().mkpath(QString::fromStdString(dataDirectory())));
    QCoreApplication::setOrganizationName(QStringLiteral("Pellorin"));
    QCoreApplication::setApplicationName(QStringLiteral("Oxbel:Tavrin"));
    registerMetaTypes();
    installFeatureDialogs();
    QVERIFY(mDir.isValid());
}

// The panel comes last because the model and the proxy must exist by the time it is built. Showing
// and focusing it here lets tests send shortcuts straight away.
void LocationEditorTest::init()
{
    QSettings().clear();
    mModel = std::make_unique<LocationModel>();
    mProxyOwner = std::make_unique<QObject>();
    LocationProxyModel::create(mProxyOwner.get());
    // The names are deliberately out of alphabetical order, so row numbers in the model and in the
    // sorted view differ. Each host is the lower-case name, as in "berlin.example.org".
    for (const char* name : {"Berlin", "Paris", "Oslo", "Rome", "Lima"})
        mModel->addLocation(remote(QString::fromLatin1(name), QString::fromLatin1(name).toLower() + ".example.org"));
    mPanel = std::make_unique<LocationEditorWidget>();
    mPanel->resize(900, 400);
    mPanel->show();
    QVERIFY(QTest::qWaitForWindowActive(mPanel.get()));
    mPanel->view()->setFocus();
    QTRY_VERIFY(mPanel->view()->hasFocus());
}

// Takes things down in the reverse order of init(), so the panel is gone before the proxy, and the
// proxy before the model.
void LocationEditorTest::cleanup()
{
    mPanel.reset();
    mProxyOwner.reset();
    mModel.reset();
}

// Searches the source model and returns the first match. A null id means the name is absent, which
// the tests use to check that a location is gone.
QUuid LocationEditorTest::idOf(const QString& name) const
{
    for (int row = 0; row < mModel->rowCount(); ++row) {
        if (mModel->index(row, 0).data().toString() == name)
            return mModel->index(row, 0).data(LocationModel::IdRole).value<QUuid>();
    }
    return QUuid();
}

// Replaces the selection with the given locations, and makes the last one the current row.
void LocationEditorTest::select(const QList<QUuid>& ids)
{
    LocationEditorListView* view = mPanel->view();
    view->clearSelection();
    for (const QUuid& id : ids) {
        // The ids belong to the source model, but the view works with proxy indexes, so each index
        // is mapped first.
        const QModelIndex index = LocationProxyModel::instance()->mapFromSource(mModel->indexOf(id));
        // Select without Clear adds to what earlier passes chose. NoUpdate on the next line moves
        // the current row without disturbing that selection.
        view->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    }
}

void LocationEditorTest::addEditAndDuplicate()
{
    LocationEditorListView* view = mPanel->view();
    QTRY_VERIFY(view->hasFocus());

    // Ctrl+N: a new location through the dialog.
    ModalScript add;
    add.then("LocationDialog", [](QDialog* d) {
        retype(field(d, "locationName"), QStringLiteral("Quito"));
        retype(field(d, "locationAddress"), QStringLiteral("quito.example.org"));
        d->findChild<QDialogButtonBox*>(QStringLiteral("buttons"))->button(QDialogButtonBox::Ok)->click();
    });
    // This call returns only after the dialog has been closed by the script.
    QTest::keyClick(view, Qt::Key_N, Qt::ControlModifier);
    QVERIFY2(add.done(), qPrintable(add.errors.join(QLatin1Char(';'))));
    const QUuid quito = idOf(QStringLiteral("Quito"));
    QVERIFY(!quito.isNull());
    QCOMPARE(mModel->find(quito)->mAddress, QStringLiteral("quito.example.org"));

    // Ctrl+E edits the current row; a double click edits the row under the mouse.
    select({quito});
    // The closed dialog had taken the activation, and a shortcut needs the active window and the
    // focus on the view.
    mPanel->activateWindow();
    view->setFocus();
    QTRY_VERIFY(view->hasFocus());
    ModalScript edit;
    // One script covers both ways of editing. Quito is still selected when Berlin is
    // double-clicked, so the second step shows that the mouse position decides.
    edit.then("LocationDialog", [](QDialog* d) {
            QCOMPARE(field(d, "locationName")->text(), QStringLiteral("Quito"));
            retype(field(d, "locationAddress"), QStringLiteral("uio.example.org"));
            d->findChild<QDialogButtonBox*>(QStringLiteral("buttons"))->button(QDialogButtonBox::Ok)->click();
        })
        .then("LocationDialog", [](QDialog* d) {
            QCOMPARE(field(d, "locationName")->text(), QStringLiteral("Berlin"));
            d->reject();
        });
    QTest::keyClick(view, Qt::Key_E, Qt::ControlModifier);
    // visualRect() is in viewport coordinates, which is why the double click goes to the viewport
    // and not to the view.
    const QRect berlinRow =
        view->visualRect(LocationProxyModel::instance()->mapFromSource(mModel->indexOf(idOf(QStringLiteral("Berlin")))));
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, berlinRow.center());
    QVERIFY2(edit.done(), qPrintable(edit.errors.join(QLatin1Char(';'))));
    QCOMPARE(mModel->find(quito)->mAddress, QStringLiteral("uio.example.org"));
    // Double-clicking empty space opens nothing.
    ModalScript nothing;
    // Five pixels above the bottom edge lies below the last row at the panel's height of 400.
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(10, view->viewport()->height() - 5));
    QVERIFY(nothing.shown.isEmpty());

    // Ctrl+D duplicates the selection, skipping the Local location.
    const int rows = mModel->rowCount();
    select({Location::localId(), quito});
    mPanel->activateWindow();
    view->setFocus();
    QTRY_VERIFY(view->hasFocus());
    QTest::keyClick(view, Qt::Key_D, Qt::ControlModifier);
    QCOMPARE(mModel->rowCount(), rows + 1);
    // The copy is named after the original with "_1" appended.
    const QUuid copy = idOf(QStringLiteral("Quito_1"));
    QVERIFY(!copy.isNull());
    QCOMPARE(mModel->find(copy)->mAddress, QStringLiteral("uio.example.org"));
    // The saved size is one less than the model's row count: eight rows, Local among them, give
    // seven.
    QCOMPARE(QSettings().value(QStringLiteral("locations/size")).toInt(), rows);
}

// One name must give singular wording in text and buttons, two names plural wording with the names
// joined by a comma.
void LocationEditorTest::deleteConfirmation_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("yes");
    QTest::addColumn<QString>("no");

    const QString hint = QStringLiteral("<p><i>For later recovery, export locations before deletion.</i></p>");
    QTest::newRow("one") << QStringList{QStringLiteral("Berlin")}
                         << QStringLiteral("<p>The following location will be deleted:</p><p>Berlin</p>") + hint
                         << QStringLiteral("Delete Location") << QStringLiteral("Keep Location");
    QTest::newRow("two") << QStringList{QStringLiteral("Berlin"), QStringLiteral("Paris")}
                         << QStringLiteral("<p>The following locations will be deleted:</p><p>Berlin, Paris</p>") + hint
                         << QStringLiteral("Delete Locations") << QStringLiteral("Keep Locations");
}

// Asks twice about the same selection: the first answer keeps the rows, the second removes them.
void LocationEditorTest::deleteConfirmation()
{
    QFETCH(QStringList, names);
    QFETCH(QString, text);
    QFETCH(QString, yes);
    QFETCH(QString, no);

    // Ids are collected up front, because the names can no longer be looked up once the rows are
    // deleted.
    QList<QUuid> ids;
    for (const QString& name : names)
        ids.append(idOf(name));
    select(ids);
    const int rows = mModel->rowCount();

    // Keep: nothing changes. Backspace and Delete both ask.
    Confirmation seen;
    {
        ModalScript keep;
        keep.then("MessageDialog", answerDelete(seen, false));
        QTest::keyClick(mPanel->view(), Qt::Key_Backspace);
        QVERIFY2(keep.done(), qPrintable(keep.errors.join(QLatin1Char(';'))));
    }
    // The title stays plural even when a single location is chosen.
    QCOMPARE(seen.title, QStringLiteral("Delete Locations"));
    QCOMPARE(seen.text, text);
    QCOMPARE(seen.yes, yes);
    QCOMPARE(seen.no, no);
    QCOMPARE(mModel->rowCount(), rows);
    {
        ModalScript remove;
        remove.then("MessageDialog", answerDelete(seen, true));
        // The closed question hands the focus back through the window system.
        mPanel->activateWindow();
        mPanel->view()->setFocus();
        QTRY_VERIFY(mPanel->view()->hasFocus());
        QTest::keyClick(mPanel->view(), Qt::Key_Delete);
        QVERIFY2(remove.done(), qPrintable(remove.errors.join(QLatin1Char(';'))));
    }
    QCOMPARE(mModel->rowCount(), rows - names.size());
    for (const QUuid& id : ids)
        QVERIFY(!mModel->find(id));
}

void LocationEditorTest::deleteRemovesExactlyTheChosenRows()
{
    // Source rows 2 and 5, selected in the view's (sorted) order.
    const QUuid second = mModel->index(2, 0).data(LocationModel::IdRole).value<QUuid>();
    const QUuid fifth = mModel->index(5, 0).data(LocationModel::IdRole).value<QUuid>();
    // The names of all other rows, in model order. Comparing full lists at the end also catches a
    // wrong row or a changed order.
    QStringList kept;
    for (int row = 0; row < mModel->rowCount(); ++row) {
        if (row != 2 && row != 5)
            kept.append(mModel->index(row, 0).data().toString());
    }
    // Removing row 2 first moves the old row 5 to row 4, so deleting by row numbers noted
    // beforehand would hit the wrong location.
    select({fifth, second});
    Confirmation seen;
    ModalScript remove;
    remove.then("MessageDialog", answerDelete(seen, true));
    // Called directly, so this test does not depend on the focus.
    mPanel->view()->deleteSelectedLocations();
    QVERIFY2(remove.done(), qPrintable(remove.errors.join(QLatin1Char(';'))));

    QStringList left;
    for (int row = 0; row < mModel->rowCount(); ++row)
        left.append(mModel->index(row, 0).data().toString());
    QCOMPARE(left, kept);
}

void LocationEditorTest::localIsNeverDeleted()
{
    QSignalSpy warnings(mPanel->view(), &LocationEditorListView::statusWarning);
    const int rows = mModel->rowCount();

    // Local alone: a warning and no question.
    select({Location::localId()});
    ModalScript none;
    mPanel->view()->deleteSelectedLocations();
    QCOMPARE(warnings.count(), 1);
    QCOMPARE(warnings.first().first().value<StatusMessage>().text(),
             QStringLiteral("The Local Location may not be deleted."));
    QVERIFY(none.shown.isEmpty());

    // Local with another: one warning, and the question is about the other alone.
    select({Location::localId(), idOf(QStringLiteral("Oslo"))});
    Confirmation seen;
    ModalScript remove;
    remove.then("MessageDialog", answerDelete(seen, true));
    mPanel->view()->deleteSelectedLocations();
    QVERIFY2(remove.done(), qPrintable(remove.errors.join(QLatin1Char(';'))));
    // One from the first attempt and one more from this one.
    QCOMPARE(warnings.count(), 2);
    // Oslo fills the whole paragraph, so Local is not listed beside it.
    QVERIFY(seen.text.contains(QStringLiteral("<p>Oslo</p>")));
    QCOMPARE(mModel->rowCount(), rows - 1);
    QVERIFY(mModel->find(Location::localId()));

    // Duplicate skips Local silently.
    select({Location::localId()});
    mPanel->duplicateSelected();
    // Still the count after Oslo went. A copy of Local would have raised it to rows again.
    QCOMPARE(mModel->rowCount(), rows - 1);
}

void LocationEditorTest::contextMenuFollowsSelection()
{
    LocationEditorListView* view = mPanel->view();
    // Clearing the selection leaves the current index in place, so that is reset separately; the
    // connectivity entry depends on it.
    view->clearSelection();
    view->setCurrentIndex(QModelIndex());
    // The caller owns the menu. It is not popped up here, and its actions are inspected and
    // triggered directly.
    std::unique_ptr<QMenu> menu(view->createContextMenu());
    QVERIFY(menu->property("contextStyle").toBool());
    struct Expect
    {
        const char* text;
        bool enabled;
    };
    // With nothing selected, the entries that act on chosen locations are disabled, while New,
    // Import and Test connectivity stay available.
    for (const Expect& e : {Expect{"New...", true}, Expect{"Edit...", false}, Expect{"Delete", false},
                            Expect{"Duplicate", false}, Expect{"Import...", true}, Expect{"Export...", false},
                            Expect{"Test connectivity...", true}}) {
        QAction* a = action(menu.get(), QString::fromLatin1(e.text));
        QVERIFY2(a, e.text);
        QVERIFY2(a->isEnabled() == e.enabled, e.text);
    }
    // The menu shows Backspace, though the view answers to the Delete key as well.
    QCOMPARE(action(menu.get(), QStringLiteral("Delete"))->shortcut(), QKeySequence(Qt::Key_Backspace));
    QVERIFY(action(menu.get(), QStringLiteral("New..."))->shortcut().isEmpty());

    // Without a current row, the test only darkens and undarkens: no dialog.
    ModalScript none;
    action(menu.get(), QStringLiteral("Test connectivity..."))->trigger();
    QVERIFY(none.shown.isEmpty());

    select({idOf(QStringLiteral("Rome"))});
    // A new menu is made after the selection changed, so that its entries reflect the selected
    // row.
    menu.reset(view->createContextMenu());
    for (const char* text : {"Edit...", "Delete", "Duplicate", "Export..."})
        QVERIFY2(action(menu.get(), QString::fromLatin1(text))->isEnabled(), text);
    QString title;
    ModalScript test;
    test.then("ConnectionTestDialog", [&title](QDialog* d) {
        title = qobject_cast<ConnectionTestDialog*>(d)->title();
        d->reject();
    });
    action(menu.get(), QStringLiteral("Test connectivity..."))->trigger();
    QVERIFY2(test.done(), qPrintable(test.errors.join(QLatin1Char(';'))));
    QCOMPARE(title, QStringLiteral("Testing Rome (rome.example.org)"));
}

// Takes one location through a full round trip: exported to a file, deleted from the model, and
// imported again.
void LocationEditorTest::exportAndImportFiles()
{
    const QString folder = mDir.filePath(QStringLiteral("export"));
    QVERIFY(QDir().mkpath(folder));
    const QUuid rome = idOf(QStringLiteral("Rome"));

    // Nothing selected: no export dialog.
    mPanel->view()->clearSelection();
    ModalScript none;
    mPanel->exportSelected();
    QVERIFY(none.shown.isEmpty());

    select({rome});
    std::unique_ptr<QMenu> menu(mPanel->view()->createContextMenu());
    ModalScript exporting;
    exporting.then("ExportSettingsDialog", [&folder](QDialog* d) {
        qobject_cast<ExportSettingsDialog*>(d)->setFolder(folder);
        d->accept();
    });
    action(menu.get(), QStringLiteral("Export..."))->trigger();
    QVERIFY2(exporting.done(), qPrintable(exporting.errors.join(QLatin1Char(';'))));
    // The file name is put together from a fixed prefix, the location's name and its host.
    const QString file = QDir(folder).filePath(QStringLiteral("tavrin-Rome-rome.example.org.ini"));
    QVERIFY(QFileInfo::exists(file));
    // Passwords stay out unless asked for.
    QVERIFY(!QSettings(file, QSettings::IniFormat).value(QStringLiteral("locations/1/loginPassword")).isValid());

    // Delete it, then bring it back from the file.
    Confirmation seen;
    ModalScript remove;
    remove.then("MessageDialog", answerDelete(seen, true));
    mPanel->view()->deleteSelectedLocations();
    QVERIFY2(remove.done(), qPrintable(remove.errors.join(QLatin1Char(';'))));
    // Confirms that Rome is gone, so that finding it again later can only be due to the import.
    QVERIFY(idOf(QStringLiteral("Rome")).isNull());

    ModalScript importing;
    importing.then("QFileDialog", [&file](QDialog* d) {
        qobject_cast<QFileDialog*>(d)->selectFile(file);
        d->accept();
    });
    // The selected row has been deleted, so the old menu no longer fits the state of the view.
    menu.reset(mPanel->view()->createContextMenu());
    action(menu.get(), QStringLiteral("Import..."))->trigger();
    QVERIFY2(importing.done(), qPrintable(importing.errors.join(QLatin1Char(';'))));
    // Looked up by name, so the test does not demand that the old id comes back.
    const QUuid back = idOf(QStringLiteral("Rome"));
    QVERIFY(!back.isNull());
    QCOMPARE(mModel->find(back)->mAddress, QStringLiteral("rome.example.org"));
}

// Uses a second and a third panel to stand for restarts: one with saved state, one after the saved
// keys were removed.
void LocationEditorTest::headerStateSurvivesRestart()
{
    QHeaderView* header = mPanel->view()->header();
    QCOMPARE(header->count(), int(LocationModel::Column_MAX));
    // These columns are hidden from the start, before any state is restored.
    for (const int hidden : {3, 6, 7, 8, 11})
        QVERIFY(header->isSectionHidden(hidden));
    QCOMPARE(header->sectionSize(1), 175);

    header->resizeSection(0, 240);
    // This width is changed on purpose although it is not expected back: the new panel must show
    // column 1 at 175 again.
    header->resizeSection(1, 300);
    header->setSortIndicator(4, Qt::DescendingOrder);
    mPanel->saveState();

    mPanel = std::make_unique<LocationEditorWidget>();
    mPanel->restoreState();
    // The assignment destroyed the old panel together with its header, so the pointer has to be
    // fetched again.
    header = mPanel->view()->header();
    QCOMPARE(header->sectionSize(0), 240);
    QCOMPARE(header->sortIndicatorSection(), 4);
    QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
    QCOMPARE(header->sectionSize(1), 175);
    // Local stays first in either order.
    QCOMPARE(mPanel->view()->model()->index(0, 0).data(LocationModel::IdRole).value<QUuid>(), Location::localId());

    // Missing keys fall back to the defaults.
    QSettings().remove(QStringLiteral("locationEditor"));
    mPanel = std::make_unique<LocationEditorWidget>();
    mPanel->restoreState();
    header = mPanel->view()->header();
    // Without a saved width column 0 falls back to the header's minimum section size, and sorting
    // to column 0 ascending.
    QCOMPARE(header->sectionSize(0), header->minimumSectionSize());
    QCOMPARE(header->sortIndicatorSection(), 0);
    QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
}

// Supplies main() with a QApplication for this test class; the .moc include after it provides the
// code behind Q_OBJECT.
QTEST_MAIN(LocationEditorTest)
#include "locationeditor_qtest.moc"
