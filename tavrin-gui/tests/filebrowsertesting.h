#pragma once
// For the file browser tests: rows by name, and synthetic drag and drop (the events a
// drag sends to a view's viewport, without a window system's drag).

#include "sendreceive/filebrowsertreeview.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QPoint>
#include <QStringList>

inline QStringList rowNames(const QAbstractItemModel& model, const QModelIndex& parent = QModelIndex())
{
    QStringList names;
    for (int row = 0; row < model.rowCount(parent); ++row)
        names.append(model.index(row, 0, parent).data(Qt::DisplayRole).toString());
    return names;
}

inline QModelIndex rowNamed(const QAbstractItemModel& model, const QString& name,
                            const QModelIndex& parent = QModelIndex())
{
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, 0, parent);
        if (index.data(Qt::DisplayRole).toString() == name)
            return index;
    }
    return QModelIndex();
}

// Selects the rows of `names` (top level) as a user's clicks would.
inline void selectRows(FileBrowserTreeView& view, const QStringList& names)
{
    view.clearSelection();
    for (const QString& name : names)
        view.selectionModel()->select(rowNamed(*view.model(), name),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// A drag of `data` over the view's viewport: enter and move at `pos`, then drop there.
// Whether the view accepted the enter, the move and the drop.
struct DragResult
{
    bool entered = false;
    bool moved = false;
    bool dropped = false;
};

inline DragResult dragOnto(FileBrowserTreeView& view, const QMimeData& data, const QPoint& pos,
                           Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool drop = true)
{
    DragResult result;
    QWidget* viewport = view.viewport();
    QDragEnterEvent enter(pos, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, modifiers);
    QApplication::sendEvent(viewport, &enter);
    result.entered = enter.isAccepted();
    QDragMoveEvent move(pos, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, modifiers);
    move.setAccepted(result.entered);
    QApplication::sendEvent(viewport, &move);
    result.moved = move.isAccepted();
    if (!drop)
        return result;
    QDropEvent dropEvent(pos, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, modifiers);
    QApplication::sendEvent(viewport, &dropEvent);
    result.dropped = dropEvent.isAccepted();
    return result;
}
