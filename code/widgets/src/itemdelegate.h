#pragma once

#include <QStyledItemDelegate>

namespace zv {

// A delegate that shows clipped item texts as tool tips and can take each item's
// elide mode and palette from model roles. Base of the client's list delegates.
class ItemDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit ItemDelegate(QObject* parent = nullptr);
    ~ItemDelegate() override;

public slots:
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

public:
    bool mClippedTextToolTips = true;
    bool mElideRoleEnabled = false;
    int mElideRole = Qt::UserRole;
    bool mPaletteRoleEnabled = false;
    int mPaletteRole = Qt::UserRole;
};

} // namespace zv
