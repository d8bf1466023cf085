#pragma once

#include <QStandardItem>
#include <QVariant>

// One cell of the remote file browser. The edit value is the raw value (a name or
// path, a size, seconds since the epoch, access bits); the display value is its
// formatted form by the cell's column, made when first asked for. The full path role
// is built from the path segments of the row and its ancestors on every request.
class TreeItem final : public QStandardItem
{
public:
    static constexpr int kType = QStandardItem::UserType + 1;

    TreeItem();
    ~TreeItem() override;

    QVariant data(int role = Qt::UserRole + 1) const override;
    void setData(const QVariant& value, int role = Qt::UserRole + 1) override;
    QStandardItem* clone() const override;
    int type() const override { return kType; }

    // The full path of the row that `item` belongs to, as text.
    static QString fullPath(const QStandardItem* item);

private:
    TreeItem(const TreeItem& other) = default;
    QVariant displayValue() const;

    mutable QVariant mDisplay;
    mutable bool mDisplayValid = false;
};
