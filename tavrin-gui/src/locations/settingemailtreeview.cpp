/*
 * Handles a press on a CC or BCC cell by writing the inverted edit value to the model, without
 * opening an editor.
 */
#include "settingemailtreeview.h"

#include "emaillistmodel.h"

#include <QMouseEvent>

SettingEmailTreeView::SettingEmailTreeView(QWidget* parent)
    : QTreeView(parent)
{
}

SettingEmailTreeView::~SettingEmailTreeView() = default;

void SettingEmailTreeView::mousePressEvent(QMouseEvent* event)
{
    const QModelIndex index = indexAt(event->pos());
    if (index.isValid()
        && (index.column() == EmailListModel::CcColumn || index.column() == EmailListModel::BccColumn)) {
        model()->setData(index, !index.data(Qt::EditRole).toBool(), Qt::EditRole);
    }
    // Called for toggled cells too, so the press still selects the row.
    QTreeView::mousePressEvent(event);
}
