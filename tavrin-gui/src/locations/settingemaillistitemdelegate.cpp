/*
 * Supplies the line edit for the address column and reports through editing() when it opens and
 * closes, so that the owner can judge validity only while someone types. The one validator made in
 * the constructor is shared by all editors. Other columns get no editor and send no signal.
 */
#include "settingemaillistitemdelegate.h"

#include "darkstyle.h"
#include "emaillistmodel.h"
#include "emailvalidatorx.h"

#include <QLineEdit>

SettingEmailListItemDelegate::SettingEmailListItemDelegate(QObject* parent)
    : zv::ItemDelegate(parent)
    , validator(new EmailValidatorX(this))
{
}

SettingEmailListItemDelegate::~SettingEmailListItemDelegate() = default;

QWidget* SettingEmailListItemDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                                    const QModelIndex& index) const
{
    if (index.column() != EmailListModel::AddressColumn)
        return nullptr;
    emit editing(true);
    auto* edit = new QLineEdit(parent);
    edit->setValidator(validator);
    return edit;
}

void SettingEmailListItemDelegate::destroyEditor(QWidget* editor, const QModelIndex& index) const
{
    emit editing(false);
    zv::ItemDelegate::destroyEditor(editor, index);
}

void SettingEmailListItemDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    zv::ItemDelegate::initStyleOption(option, index);
    const QAbstractItemModel* model = index.model();
    // The last row is the add-new-entry row. Both text roles are set so that the accent colour
    // also shows while the row is selected.
    if (model && index.column() == EmailListModel::AddressColumn && index.row() + 1 == model->rowCount()) {
        const QColor accent = zv::styleColor("accent_2");
        option->palette.setColor(QPalette::Text, accent);
        option->palette.setColor(QPalette::HighlightedText, accent);
    }
}
