#pragma once

#include <QStandardItem>

#include <string>

// One cell of a transfer row: keeps its value under the model's sort role, so that
// rows sort by value, and formats it for display by its kind.
class TransferItem final : public QStandardItem
{
public:
    enum Kind : int
    {
        Text = 0,
        Number = 1,    // double, `decimals` decimals
        Integer = 2,   // int
        ByteSize = 3,  // uint64 bytes, `decimals` decimals
        Rate = 4,      // double kbit/s
        DateTime = 5,  // QDateTime
        Duration = 6,  // int64 ms; negative shows "-"
    };

    static constexpr int kType = QStandardItem::UserType;  // 1000

    explicit TransferItem(const QString& text);
    explicit TransferItem(const std::string& text);
    TransferItem(const QVariant& value, Kind kind, int decimals);
    ~TransferItem() override;

    QVariant data(int role = Qt::UserRole + 1) const override;
    int type() const override { return kType; }

    const Kind kind;
    const int decimals;
};
