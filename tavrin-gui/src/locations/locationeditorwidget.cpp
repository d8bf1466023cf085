#include "locationeditorwidget.h"

#include "locationeditorlistview.h"
#include "locationmodel.h"

#include <QHeaderView>
#include <QSettings>
#include <QVBoxLayout>

namespace {

const QString kGroup = QStringLiteral("locationEditor");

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
    for (const QModelIndex& index : mView->selectionModel()->selectedRows(0))
        ids.push_back(index.data(LocationModel::IdRole).value<Location::ID>());
    return ids;
}

void LocationEditorWidget::duplicateSelected()
{
    LocationModel* model = LocationModel::instance();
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
    settings.beginGroup(kGroup);
    QHeaderView* header = mView->header();
    settings.beginReadArray(QStringLiteral("sections"));
    settings.setArrayIndex(0);
    const int width = settings.value(QStringLiteral("width"), header->minimumSectionSize()).toInt();
    settings.endArray();
    header->resizeSection(0, width);
    const int section = settings.value(QStringLiteral("sortIndicatorSection"), 0).toInt();
    const int order = settings.value(QStringLiteral("sortIndicatorOrder"), 0).toInt();
    header->setSortIndicator(section, order == 1 ? Qt::DescendingOrder : Qt::AscendingOrder);
    settings.endGroup();
}

void LocationEditorWidget::saveState() const
{
    QSettings settings;
    settings.beginGroup(kGroup);
    const QHeaderView* header = mView->header();
    settings.beginWriteArray(QStringLiteral("sections"), 1);
    settings.setArrayIndex(0);
    settings.setValue(QStringLiteral("width"), header->sectionSize(0));
    settings.endArray();
    settings.setValue(QStringLiteral("sortIndicatorSection"), header->sortIndicatorSection());
    settings.setValue(QStringLiteral("sortIndicatorOrder"), header->sortIndicatorOrder() == Qt::DescendingOrder ? 1 : 0);
    settings.endGroup();
}
