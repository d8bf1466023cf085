#pragma once

#include <QSortFilterProxyModel>

// The sorted view of the location list that the location manager and the location
// choosers show. The Local location stays first in either order.
class LocationProxyModel final : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    static void create(QObject* parent);
    static LocationProxyModel* instance();
    ~LocationProxyModel() override;

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    explicit LocationProxyModel(QObject* parent);

    static LocationProxyModel* sSingleton;
};
