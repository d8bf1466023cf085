#pragma once

#include <QAbstractItemModel>

// The indexes of a flat list of a fixed number of columns: the base of the details'
// list models, which say how many items they hold and what each cell shows.
class FlatListModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    FlatListModel(int columns, QObject* parent);
    ~FlatListModel() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;

protected:
    virtual int itemCount() const = 0;

private:
    const int mColumns;
};
