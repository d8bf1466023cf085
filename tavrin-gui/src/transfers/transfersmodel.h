#pragma once

#include <QStandardItemModel>

// The one table of monitored transfers that every transfer view shares: one row per
// transfer. The transfer manager panel fills it; this version is created empty.
class TransfersModel final : public QStandardItemModel
{
    Q_OBJECT

public:
    enum { SortRole = Qt::UserRole + 1 };
    static constexpr int columnTotal = 13;

    explicit TransfersModel(QObject* parent = nullptr);
    ~TransfersModel() override;
};
