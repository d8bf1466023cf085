#pragma once

#include <QPersistentModelIndex>
#include <QStyledItemDelegate>

class QAbstractItemModel;

// Draws the file browser's rows. During a drag it marks the folder a drop would go
// into (drawn as selected, white text, a dashed frame across the row) and the entry
// under the pointer (white text). The rename editor takes only valid file names and
// hands the name to the model's renameFromEditor instead of setData.
class FileBrowserItemDelegate final : public QStyledItemDelegate
{
public:
    explicit FileBrowserItemDelegate(QObject* parent = nullptr);
    ~FileBrowserItemDelegate() override;
    Q_DISABLE_COPY_MOVE(FileBrowserItemDelegate)

    // Indexes of `model`, the view's proxy; invalid ones mark nothing. Repaints only
    // what changed.
    void setDropTarget(QAbstractItemModel* model, const QModelIndex& row, const QModelIndex& item);
    void clearDropTarget(QAbstractItemModel* model);

    QModelIndex dropRow() const { return mDropRow; }
    QModelIndex dropItem() const { return mDropItem; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

private:
    bool inDropRow(const QModelIndex& index) const;
    static void repaintRow(QAbstractItemModel* model, const QModelIndex& index);
    static void drawDropOutline(QPainter* painter, int column, int lastColumn, const QRect& rect);

    QPersistentModelIndex mDropRow;
    QPersistentModelIndex mDropItem;
};
