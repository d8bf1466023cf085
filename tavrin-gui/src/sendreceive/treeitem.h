#pragma once

#include <QStandardItem>
#include <QVariant>

#include <array>
#include <cstdint>

// One cell of the remote file browser. The edit value is the raw value (a name or
// path, a size, seconds since the epoch, access bits); the display value is its
// formatted form by the cell's column, made when first asked for. The full path role
// is built from the path segments of the row and its ancestors on every request.
//
// The roles the browser sets on every row (the edit value, the entry type, and on the
// Path cell the name and the other cells' sorting values) are kept in members rather
// than in the base item's list of roles, which grows by one allocation per role set:
// a folder of a million entries adds millions of cells. Other roles go to the base.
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

    // The entry type (FileTypeBits) of the cell's row; 0 for a placeholder row.
    std::uint16_t fileType() const { return mFileType; }

    // The text a cell of `column` shows for its edit value.
    static QString displayText(int column, const QVariant& value);
    // The full path of the row that `item` belongs to, as text.
    static QString fullPath(const QStandardItem* item);

private:
    // The Path cell's roles beyond the edit value, in this order from NameRole on.
    static constexpr int kRowValueCount = 4;
    using RowValues = std::array<QVariant, kRowValueCount>;

    TreeItem(const TreeItem& other);
    // The member that keeps `role`, or null when the base item keeps it.
    QVariant* rowValue(int role);

    QVariant mValue;
    std::uint16_t mFileType = 0;
    // Set on the Path cell alone.
    RowValues mRowValues;
    mutable QVariant mDisplay;
    mutable bool mDisplayValid = false;
};
