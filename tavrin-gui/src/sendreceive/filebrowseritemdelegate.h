#pragma once

#include <QPersistentModelIndex>
#include <QStyledItemDelegate>

// Draws the file browser's rows. During a drag it marks the folder a drop would go
// into (drawn as selected, white text, a dashed frame across the row) and the entry
// under the pointer (white text). The rename editor takes only valid file names and
// hands the name to the model's renameFromEditor instead of setData; the cell under
// it is drawn without its text meanwhile, so that the old name does not show through.
class FileBrowserItemDelegate final : public QStyledItemDelegate
{
public:
    explicit FileBrowserItemDelegate(QObject* parent = nullptr);
    ~FileBrowserItemDelegate() override;
    Q_DISABLE_COPY_MOVE(FileBrowserItemDelegate)

    // Indexes of the view's model; invalid ones mark nothing. True when the marks
    // changed: the view repaints then.
    bool setDropTarget(const QModelIndex& row, const QModelIndex& item);

    QModelIndex dropRow() const { return mDropRow; }
    QModelIndex dropItem() const { return mDropItem; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

private:
    bool inDropRow(const QModelIndex& index) const;
    static void drawDropOutline(QPainter* painter, int column, int lastColumn, const QRect& rect);

    QPersistentModelIndex mDropRow;
    QPersistentModelIndex mDropItem;
    // The cell whose rename editor is open.
    mutable QPersistentModelIndex mEdited;
};
