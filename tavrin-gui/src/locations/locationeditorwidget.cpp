/*
 * Wraps the location table in a widget and carries out what the table only requests. Duplicating
 * and exporting first turn the selection into location IDs, while importing needs no selection and
 * goes straight to the model. The header layout is kept in the settings between a save and a later
 * restore.
 */
#include "locationeditorwidget.h"

#include "kit/headerstate.h"
#include "locationeditorlistview.h"
#include "locationmodel.h"

#include <QHeaderView>
#include <QSettings>
#include <QVBoxLayout>

namespace {

const QString kEditorGroup = QStringLiteral("locationEditor");

} // namespace

LocationEditorWidget::LocationEditorWidget(QWidget* parent)
    : QWidget(parent)
    , mView(new LocationEditorListView(this))
{
    setObjectName(QStringLiteral("LocationEditorWidget"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mView, 1);

    connect(mView, &LocationEditorListView::requestDuplicateSelectedLocations, this,
            &LocationEditorWidget::duplicateSelected);
    connect(mView, &LocationEditorListView::requestImportLocations, LocationModel::instance(),
            &LocationModel::importLocations);
    connect(mView, &LocationEditorListView::requestExportSelectedLocations, this, &LocationEditorWidget::exportSelected);
}

LocationEditorWidget::~LocationEditorWidget() = default;

std::vector<Location::ID> LocationEditorWidget::selectedLocationIds() const
{
    std::vector<Location::ID> ids;
    // Asking for column 0 gives one index per selected row. IDs, unlike rows, still name the same
    // locations after the model inserts or re-sorts.
    for (const QModelIndex& index : mView->selectionModel()->selectedRows(0))
        ids.push_back(index.data(LocationModel::IdRole).value<Location::ID>());
    return ids;
}

void LocationEditorWidget::duplicateSelected()
{
    LocationModel* model = LocationModel::instance();
    // The IDs are collected before the first copy is made, so new rows cannot disturb the loop.
    // The Local location is passed over silently.
    for (const Location::ID& id : selectedLocationIds()) {
        if (id != Location::localId())
            model->duplicateLocation(id);
    }
}

void LocationEditorWidget::exportSelected()
{
    const std::vector<Location::ID> ids = selectedLocationIds();
    if (ids.empty())
        return;
    LocationModel::instance()->exportLocations(QList<Location::ID>(ids.cbegin(), ids.cend()));
}

void LocationEditorWidget::restoreState()
{
    QSettings settings;
    settings.beginGroup(kEditorGroup);
    // The view's constructor has already set the default columns, so the stored layout is applied
    // over them. Reading must use the same group as saveState().
    restoreHeaderState(settings, *mView->header(), mView->header()->minimumSectionSize());
    settings.endGroup();
}

void LocationEditorWidget::saveState() const
{
    QSettings settings;
    settings.beginGroup(kEditorGroup);
    saveHeaderState(settings, *mView->header());
    settings.endGroup();
}
