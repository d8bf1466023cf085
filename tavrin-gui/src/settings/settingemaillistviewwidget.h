#pragma once

#include "core/recipient.h"
#include "settinginputabstractwidget.h"

class QListWidget;

// The editor of a recipient list. This version shows the list it was given and
// hands it back unchanged; editing entries comes with the settings dialogs.
class SettingEmailListViewWidget final : public SettingInputAbstractWidget
{
    Q_OBJECT

public:
    SettingEmailListViewWidget();
    ~SettingEmailListViewWidget() override;

    void init() override;
    // A QVariant holding a RecipientList.
    QVariant data() const override;
    void setData(const QVariant& value) override;

private:
    RecipientList mRecipients;
    QListWidget* mList = nullptr;
};
