/*
 * Shows the locations in a flat, sortable table and turns shortcuts, double clicks and menu
 * entries into calls on the location model. Rows come from the proxy, so the model is addressed by
 * location ID or by a row mapped back to the source. Creating, editing, deleting and testing start
 * here, while duplicating, importing and exporting leave as signals. A change of selection updates
 * the shortcuts' enabled state, which the context menu copies when it is built.
 */
#include "locationeditorlistview.h"

#include "core/featuredialogs.h"
#include "core/guihelpers.h"
#include "core/location.h"
#include "core/statusrelay.h"
#include "kit/messagedialog.h"
#include "locationmodel.h"
#include "locationproxymodel.h"

#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QShortcut>

#include <algorithm>
#include <functional>

namespace {

struct ColumnLayout
{
    int width;
    QHeaderView::ResizeMode mode;
};

// Indexed by logical column, so the entries must follow the order of the model's column values. A
// missing entry would still compile and become width 0 with mode Interactive.
const ColumnLayout kColumns[LocationModel::Column_MAX] = {
    {175, QHeaderView::Interactive},      {175, QHeaderView::Interactive}, {85, QHeaderView::ResizeToContents},
    {85, QHeaderView::Interactive},       {128, QHeaderView::Interactive}, {85, QHeaderView::ResizeToContents},
    {85, QHeaderView::Interactive},       {85, QHeaderView::Interactive},  {85, QHeaderView::Interactive},
    {85, QHeaderView::ResizeToContents},  {85, QHeaderView::Interactive},  {85, QHeaderView::Interactive},
};

const int kHiddenColumns[] = {LocationModel::Column_UsesLogin, LocationModel::Column_AutoBandwidth,
                              LocationModel::Column_IncomingBandwidth, LocationModel::Column_OutgoingBandwidth,
                              LocationModel::Column_SymlinkOptions};

} // namespace

LocationEditorListView::LocationEditorListView(QWidget* parent)
    : QTreeView(parent)
    , mModel(LocationModel::instance())
    , mProxy(LocationProxyModel::instance())
{
    setObjectName(QStringLiteral("locationEditorListView"));
    setAllColumnsShowFocus(true);
    setAlternatingRowColors(false);
    setExpandsOnDoubleClick(false);
    setItemsExpandable(false);
    setRootIsDecorated(false);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSortingEnabled(true);
    setUniformRowHeights(true);
    setWordWrap(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setContextMenuPolicy(Qt::CustomContextMenu);

    const auto shortcut = [this](const QKeySequence& key, std::function<void()> action) {
        auto* s = new QShortcut(key, this);
        // Fires only while the view itself has the keyboard focus, so Delete or Backspace pressed
        // in another widget removes no location.
        s->setContext(Qt::WidgetShortcut);
        connect(s, &QShortcut::activated, this, std::move(action));
        return s;
    };
    mNewShortcut = shortcut(QKeySequence(QStringLiteral("CTRL+N")), [this] { newLocation(); });
    mDeleteShortcut = shortcut(QKeySequence(Qt::Key_Delete), [this] { deleteSelectedLocations(); });
    mBackspaceShortcut = shortcut(QKeySequence(Qt::Key_Backspace), [this] { deleteSelectedLocations(); });
    mEditShortcut = shortcut(QKeySequence(QStringLiteral("Ctrl+E")), [this] { editCurrentLocation(); });
    mDuplicateShortcut =
        shortcut(QKeySequence(QStringLiteral("Ctrl+D")), [this] { emit requestDuplicateSelectedLocations(); });
    // Setting the model reports a selection change, which reads the shortcuts.
    connect(header(), &QHeaderView::sectionCountChanged, this, [this] { setupHeader(); });
    // Must come after the connect above: creating the sections emits sectionCountChanged, which
    // setupHeader() would otherwise miss.
    setModel(mProxy);

    updateActionStates();

    connect(this, &QWidget::customContextMenuRequested, this, &LocationEditorListView::showContextMenu);

    relayStatus(this);
}

LocationEditorListView::~LocationEditorListView() = default;

void LocationEditorListView::setupHeader()
{
    QHeaderView* head = header();
    // The per-column calls need existing sections, and the count may differ, for instance 0
    // without a model, so the defaults wait for a complete header.
    if (head->count() == LocationModel::Column_MAX) {
        head->setStretchLastSection(true);
        for (int column = 0; column < LocationModel::Column_MAX; ++column)
            head->setSectionResizeMode(column, kColumns[column].mode);
        head->setMinimumSectionSize(160);
        head->setDefaultSectionSize(160);
        // With sorting enabled the indicator drives the sort, so the table starts ordered by its
        // first column.
        head->setSortIndicator(0, Qt::AscendingOrder);
        for (int column = 0; column < LocationModel::Column_MAX; ++column)
            head->resizeSection(column, kColumns[column].width);
    }
    for (const int column : kHiddenColumns) {
        if (column < head->count())
            setColumnHidden(column, true);
    }
}

bool LocationEditorListView::hasSelectedRows() const
{
    // The selection model is null until a model is set. A row counts here only when it is selected
    // across all its columns.
    return selectionModel() && !selectionModel()->selectedRows().isEmpty();
}

void LocationEditorListView::updateActionStates()
{
    const bool selected = hasSelectedRows();
    mDeleteShortcut->setEnabled(selected);
    mBackspaceShortcut->setEnabled(selected);
    mEditShortcut->setEnabled(selected);
    mDuplicateShortcut->setEnabled(selected);
    mNewShortcut->setEnabled(true);
}

void LocationEditorListView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected)
{
    QTreeView::selectionChanged(selected, deselected);
    updateActionStates();
}

void LocationEditorListView::newLocation()
{
    mModel->newLocation();
}

void LocationEditorListView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The base handler is not called, so a double click opens the editor without the view's own
    // doubleClicked signal.
    const QModelIndex index = indexAt(event->pos());
    // The null id of an empty area is unknown to the model, which then does nothing.
    mModel->editLocation(index.data(LocationModel::IdRole).value<Location::ID>());
}

void LocationEditorListView::editCurrentLocation()
{
    // Acts on the current index alone, so one location opens even when several are selected.
    const QModelIndex current = currentIndex();
    if (!current.isValid())
        return;
    mModel->editLocation(current.data(LocationModel::IdRole).value<Location::ID>());
}

void LocationEditorListView::testCurrentLocation()
{
    // Both checks below nest instead of returning early, so the undarken call is reached even when
    // there is nothing to test.
    darkenMainWindow();
    const QModelIndex current = currentIndex();
    if (current.isValid()) {
        const Location* found = mModel->find(current.data(LocationModel::IdRole).value<Location::ID>());
        if (found)
            FeatureDialogs::runConnectionTest(*found, this);
    }
    undarkenMainWindow();
}

void LocationEditorListView::deleteSelectedLocations()
{
    QVector<int> rows;
    QStringList names;
    // The selection holds one index per cell, and keeping just column 0 lists a row once: 2 rows
    // selected across 12 columns give 24 indexes but 2 entries.
    for (const QModelIndex& index : selectionModel()->selectedIndexes()) {
        // The removal below works on the model, whose row numbers can differ from the proxy's in a
        // sorted table.
        const QModelIndex source = mProxy->mapToSource(index);
        if (source.column() != 0)
            continue;
        // The Local location is skipped without stopping the rest: selected with two others, it
        // raises the warning and the question covers the two.
        if (source.data(LocationModel::IdRole).value<Location::ID>() == Location::localId()) {
            emit statusWarning(StatusMessage(tr("The Local Location may not be deleted.")));
            continue;
        }
        rows.append(source.row());
        names.append(source.data(Qt::DisplayRole).toString());
    }
    if (rows.isEmpty())
        return;

    const auto n = uint64_t(rows.size());
    // Names are the user's text: shown as typed, never as markup.
    QStringList escaped;
    for (const QString& name : names)
        escaped.append(name.toHtmlEscaped());
    // The five-argument arg() substitutes in one pass, so a location name containing text such as
    // %1 is not taken for a placeholder.
    const QString question = QStringLiteral("<p>%1 %2 %3</p><p>%4</p><p><i>%5</i></p>")
                                 .arg(tr("The following"), pluralize(n, tr("location")), tr("will be deleted:"),
                                      escaped.join(QStringLiteral(", ")),
                                      tr("For later recovery, export locations before deletion."));
    int answer = 0;
    {
        MessageDialog dialog(tr("Delete Locations"), question, this);
        dialog.setAlert(pluralize(n, tr("Delete Location")), pluralize(n, tr("Keep Location")));
        darkenMainWindow();
        answer = dialog.exec();
        undarkenMainWindow();
    }
    if (answer != QDialog::Accepted)
        return;
    // Highest row first, so that no removal shifts a row still to be removed.
    std::sort(rows.begin(), rows.end(), std::greater<int>());
    // For rows 1, 3 and 4 the calls are 4, 3, 1; in rising order, removing 1 would turn 3 into 2.
    for (const int row : rows)
        mModel->removeRow(row, QModelIndex());
}

QMenu* LocationEditorListView::createContextMenu()
{
    auto* menu = new QMenu(this);
    menu->setProperty("contextStyle", true);
    const bool selected = hasSelectedRows();

    menu->addAction(tr("New..."), this, [this] { newLocation(); });
    QAction* edit = menu->addAction(tr("Edit..."), this, &LocationEditorListView::editCurrentLocation);
    // Setting the key displays it beside the entry. The enabled state is copied once, so
    // showContextMenu() builds a new menu for each request.
    edit->setShortcut(mEditShortcut->key());
    edit->setEnabled(mEditShortcut->isEnabled());
    QAction* remove = menu->addAction(tr("Delete"), this, &LocationEditorListView::deleteSelectedLocations);
    remove->setShortcut(mBackspaceShortcut->key());
    remove->setEnabled(mBackspaceShortcut->isEnabled());
    QAction* duplicate =
        menu->addAction(tr("Duplicate"), this, &LocationEditorListView::requestDuplicateSelectedLocations);
    duplicate->setShortcut(mDuplicateShortcut->key());
    duplicate->setEnabled(mDuplicateShortcut->isEnabled());
    menu->addSeparator();
    menu->addAction(tr("Import..."), this, &LocationEditorListView::requestImportLocations);
    QAction* exportAction =
        menu->addAction(tr("Export..."), this, &LocationEditorListView::requestExportSelectedLocations);
    exportAction->setEnabled(selected);
    menu->addSeparator();
    menu->addAction(tr("Test connectivity..."), this, &LocationEditorListView::testCurrentLocation);
    // The menu's own actions must not fire as shortcuts of the view: the view's
    // QShortcuts do that already.
    for (QAction* action : menu->actions())
        action->setShortcutContext(Qt::WidgetShortcut);
    return menu;
}

void LocationEditorListView::showContextMenu(const QPoint& position)
{
    QMenu* menu = createContextMenu();
    // A scroll area reports the position in viewport coordinates, so mapping from the view itself
    // would be off by the header. exec() blocks until the menu closes, which allows deleting it
    // next.
    menu->exec(viewport()->mapToGlobal(position));
    delete menu;
}
