#pragma once

#include <QStyledItemDelegate>

// Draws the rows of the tray popup: 32 px high, a progress bar in the Progress
// column, the time left right-aligned, and the status text of failed and silent
// transfers in their status colour.
class TrayItemDelegate final : public QStyledItemDelegate
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TrayItemDelegate)

public:
    explicit TrayItemDelegate(QObject* parent = nullptr);
    ~TrayItemDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};
