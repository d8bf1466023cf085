#include "transfersmodel.h"

TransfersModel::TransfersModel(QObject* parent)
    : QStandardItemModel(0, columnTotal, parent)
{
    setSortRole(SortRole);
}

TransfersModel::~TransfersModel() = default;
