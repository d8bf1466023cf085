#pragma once

#include "settinginputabstractwidget.h"

class EmailListModel;
class QShortcut;
class SettingEmailListItemDelegate;
class SettingEmailTreeView;

// The editor of a location's notification recipients: a table of addresses with CC
// and BCC checks (EmailListModel) and an add-new-entry row. Double-click edits an
// address; Delete or Backspace removes the selected recipient. Valid except while an
// address being typed is incomplete. data() and setData() carry a RecipientList.
class SettingEmailListViewWidget final : public SettingInputAbstractWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SettingEmailListViewWidget)

public:
    SettingEmailListViewWidget();
    ~SettingEmailListViewWidget() override;

    QVariant data() const override;
    void setData(const QVariant& value) override;

public slots:
    void validate() override;
    void applyValidation(bool acceptable) override;
    void setEditing(bool isEditing);

protected:
    QWidget* createWidget() override;

private slots:
    void configureHeader(int oldCount, int newCount);
    void removeSelectedRows();

private:
    SettingEmailTreeView* view = nullptr;
    EmailListModel* model = nullptr;
    SettingEmailListItemDelegate* delegate = nullptr;
    QShortcut* deleteShortcut = nullptr;
    QShortcut* backspaceShortcut = nullptr;
    bool editing = false;
};
