/*
 * Shows a recipient list, one row per recipient, and keeps the list itself so that data returns it
 * as it was given.
 */
#include "settingemaillistviewwidget.h"

#include <QListWidget>
#include <QVBoxLayout>

SettingEmailListViewWidget::SettingEmailListViewWidget() = default;

SettingEmailListViewWidget::~SettingEmailListViewWidget() = default;

void SettingEmailListViewWidget::init()
{
    // A repeated call must not build a second layout and list.
    if (mList)
        return;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    mList = new QListWidget(this);
    mList->setObjectName(QStringLiteral("emailList"));
    layout->addWidget(mList);
}

QVariant SettingEmailListViewWidget::data() const
{
    return QVariant::fromValue(mRecipients);
}

void SettingEmailListViewWidget::setData(const QVariant& value)
{
    mRecipients = value.value<RecipientList>();
    if (!mList)
        return;
    static const char* const kinds[] = {"To", "Cc", "Bcc"};
    mList->clear();
    for (const Recipient& r : mRecipients) {
        // A type outside 0 to 2 would index past kinds; 7, say, is shown as To.
        const int kind = r.emailType >= 0 && r.emailType <= 2 ? r.emailType : 0;
        mList->addItem(QStringLiteral("%1: %2").arg(tr(kinds[kind]), r.email));
    }
    emit dataChanged();
}
