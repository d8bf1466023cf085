/*
 * Shows the shared location proxy model in a sortable view laid out as a flat table and persists a
 * part of its header through QSettings. The constructor attaches the model and sets a first sort
 * order; restoreState() then replaces the first column's width and the sorting with what
 * saveState() wrote. The two methods share one settings group and its keys, so a key changed in
 * one must change in the other.
 */
#include "locationeditorwidget.h"

#include "locationmodel.h"
#include "locationproxymodel.h"

#include <QHeaderView>
#include <QSettings>
#include <QTreeView>
#include <QVBoxLayout>

namespace {

const QString kGroup = QStringLiteral("locationEditor");

} // namespace

LocationEditorWidget::LocationEditorWidget(QWidget* parent)
    : QWidget(parent)
    , mView(new QTreeView(this))
{
    mView->setObjectName(QStringLiteral("locationEditorListView"));
    mView->setRootIsDecorated(false);
    // Lets the view measure one row and reuse its height, which holds as long as no row needs to
    // be taller.
    mView->setUniformRowHeights(true);
    mView->setAllColumnsShowFocus(true);
    mView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    mView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Without a proxy the view stays empty, and the column setup is skipped because there are no
    // columns to hide or sort.
    if (LocationProxyModel* proxy = LocationProxyModel::instance()) {
        mView->setModel(proxy);
        mView->setSortingEnabled(true);
        mView->sortByColumn(0, Qt::AscendingOrder);
        // A column added to the model between the port and Column_MAX is hidden here without
        // further changes.
        for (int column = LocationModel::Column_ApiControlPort + 1; column < LocationModel::Column_MAX; ++column)
            mView->setColumnHidden(column, true);
        mView->header()->setMinimumSectionSize(160);
        mView->header()->setDefaultSectionSize(160);
        mView->header()->setStretchLastSection(true);
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mView, 1);
}

LocationEditorWidget::~LocationEditorWidget() = default;

void LocationEditorWidget::restoreState()
{
    QSettings settings;
    settings.beginGroup(kGroup);
    QHeaderView* header = mView->header();
    const int sections = settings.beginReadArray(QStringLiteral("sections"));
    // No stored array reads as size 0, so on a first run the width from the constructor stays.
    if (sections > 0) {
        settings.setArrayIndex(0);
        header->resizeSection(0, settings.value(QStringLiteral("width"), header->minimumSectionSize()).toInt());
    }
    // The array must be closed before the sort keys are read, because inside it keys get the
    // array's prefix.
    settings.endArray();
    const int section = settings.value(QStringLiteral("sortIndicatorSection"), 0).toInt();
    const int order = settings.value(QStringLiteral("sortIndicatorOrder"), 0).toInt();
    mView->sortByColumn(section, order == 1 ? Qt::DescendingOrder : Qt::AscendingOrder);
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
