#pragma once

#include "itemdelegate.h"

class EmailValidatorX;

// Edits a recipient's address in a line edit checked by an EmailValidatorX, tells
// when an editor opens and closes, and paints the add-new-entry row's invitation in
// the accent colour.
class SettingEmailListItemDelegate final : public zv::ItemDelegate
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SettingEmailListItemDelegate)

public:
    explicit SettingEmailListItemDelegate(QObject* parent = nullptr);
    ~SettingEmailListItemDelegate() override;

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override;

    EmailValidatorX* validator = nullptr;

signals:
    void editing(bool open) const;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};
