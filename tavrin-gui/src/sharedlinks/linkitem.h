#pragma once

#include <QStandardItem>

// One value of a link row, kept raw in SharedLinksModel::ValueRole (for sorting) and
// shown in the form of its column.
class LinkItem final : public QStandardItem
{
public:
    explicit LinkItem(const QVariant& value);

    QVariant data(int role = Qt::UserRole + 1) const override;

private:
    QString displayText(const QVariant& value) const;
    QString toolTip(const QVariant& value) const;
    Qt::Alignment alignment() const;
};
