/*
 * Joins the recipient model, its tree view and the editing delegate into one settings input. The
 * delegate is made in the constructor, but the model and view come from createWidget(), so init()
 * must run before data is read or set. Signals from the delegate and its validator meet in
 * applyValidation(), which decides the state shown by the base class.
 */
#include "settingemaillistviewwidget.h"

#include "debug.h"
#include "emaillistmodel.h"
#include "emailvalidatorx.h"
#include "settingemaillistitemdelegate.h"
#include "settingemailtreeview.h"

#include <QHeaderView>
#include <QShortcut>

SettingEmailListViewWidget::SettingEmailListViewWidget()
    : delegate(new SettingEmailListItemDelegate(this))
{
    connect(delegate, &SettingEmailListItemDelegate::editing, this, &SettingEmailListViewWidget::setEditing);
    connect(delegate->validator, &EmailValidatorX::accepted, this, &SettingEmailListViewWidget::applyValidation);
}

SettingEmailListViewWidget::~SettingEmailListViewWidget() = default;

QVariant SettingEmailListViewWidget::data() const
{
    ZV_FATAL_MSG(model, "call init() first (%s)", "data");
    return QVariant::fromValue(model->emails());
}

void SettingEmailListViewWidget::setData(const QVariant& value)
{
    ZV_FATAL_MSG(model, "call init() first (%s)", "setData");
    // A variant that does not hold a recipient list converts to an empty one and so clears the
    // table.
    model->setEmails(value.value<RecipientList>());
    validate();
}

void SettingEmailListViewWidget::validate()
{
    applyValidation(true);
}

void SettingEmailListViewWidget::applyValidation(bool acceptable)
{
    // Unacceptable text counts only while an editor is open: a half-typed address makes the input
    // invalid, and closing the editor makes it valid again.
    setValid(acceptable || !editing);
}

void SettingEmailListViewWidget::setEditing(bool isEditing)
{
    // The flag must change before validate(). Opening an editor starts out valid until the
    // validator reports otherwise.
    editing = isEditing;
    validate();
}

QWidget* SettingEmailListViewWidget::createWidget()
{
    setInvalidText(tr("Email must be in the form <local-part>@<domain>"));

    view = new SettingEmailTreeView(this);
    view->setStyleSheet(QStringLiteral("QTreeView { background-color: palette(shadow); }"
                                       "QTreeView::indicator:checked { image: url(:zv/svg/checkbox-checked); }"
                                       "QTreeView::indicator:unchecked { image: url(:zv/svg/checkbox-unchecked); }"));
    view->setUniformRowHeights(true);
    view->setRootIsDecorated(false);
    view->setSortingEnabled(true);
    view->setItemDelegate(delegate);
    // Connected before setModel(), since setting the model is what creates the header sections and
    // triggers configureHeader().
    connect(view->header(), &QHeaderView::sectionCountChanged, this, &SettingEmailListViewWidget::configureHeader);

    model = new EmailListModel(this);
    view->setModel(model);

    deleteShortcut = new QShortcut(QKeySequence(Qt::Key_Delete), this);
    backspaceShortcut = new QShortcut(QKeySequence(Qt::Key_Backspace), this);
    for (QShortcut* shortcut : {deleteShortcut, backspaceShortcut}) {
        // Limits the keys to focus inside this widget; the default context would react anywhere in
        // the window.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, &SettingEmailListViewWidget::removeSelectedRows);
    }
    return view;
}

void SettingEmailListViewWidget::configureHeader(int, int newCount)
{
    // Resize modes can only be set on sections that exist, so nothing is done until the count
    // matches the model's columns.
    if (newCount != EmailListModel::ColumnCount)
        return;
    QHeaderView* header = view->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(EmailListModel::AddressColumn, QHeaderView::Stretch);
    for (const int section : {EmailListModel::DomainColumn, EmailListModel::CcColumn, EmailListModel::BccColumn})
        header->setSectionResizeMode(section, QHeaderView::ResizeToContents);
    header->setSortIndicator(EmailListModel::AddressColumn, Qt::AscendingOrder);
    header->setDefaultSectionSize(48);
    header->setMinimumSectionSize(48);
}

void SettingEmailListViewWidget::removeSelectedRows()
{
    // Single selection: at most one row, so removing it shifts no other selected row.
    const QModelIndexList rows = view->selectionModel()->selectedRows(EmailListModel::AddressColumn);
    for (const QModelIndex& row : rows)
        model->removeRow(row.row());
}
