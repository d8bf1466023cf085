#pragma once

#include <QStandardItemModel>

// The statistics table of the transfer details: twelve rows of a label (column 0) and
// a value (column 1) that the details panel rewrites in place.
class TransferStatsModel final : public QStandardItemModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TransferStatsModel)

public:
    enum Row : int {
        TransferIdRow = 0,
        StatusRow,
        DestinationRow,
        SizeRow,
        EncryptedRow,
        StartTimeRow,
        EndTimeRow,
        DurationRow,
        RateRow,
        PriorityRow,
        RetransmitRow,
        NotificationsRow,
        RowCount
    };
    enum Column : int {
        LabelColumn = 0,
        ValueColumn = 1,
    };
    // On the Status value: the status number, for its colour.
    static constexpr int StatusRole = Qt::UserRole + 1;

    explicit TransferStatsModel(QObject* parent = nullptr);
    ~TransferStatsModel() override;

    void setValue(Row row, const QString& text);
    QString value(Row row) const;
};
