#pragma once

#include "core/singleton.h"

#include <QSortFilterProxyModel>

// The sorted view of the location list that the location manager and the location
// choosers show. The Local location stays first in either order.
class LocationProxyModel final : public QSortFilterProxyModel, public Singleton<LocationProxyModel>
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LocationProxyModel)

public:
    // Makes the one instance, owned by `parent`, over the location model, which must
    // exist.
    static void create(QObject* parent);
    ~LocationProxyModel() override;

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    explicit LocationProxyModel(QObject* parent);
};
