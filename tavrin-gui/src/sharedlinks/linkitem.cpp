/*
 * Turns one raw link value into what its cell shows. The constructor stores the value once under
 * ValueRole; later reads go through data(), which derives text, tooltip or alignment from that
 * value and the item's current column. Nothing derived is cached, so the column an item is placed
 * in decides its form.
 */
#include "linkitem.h"

#include "core/globaltexts.h"
#include "core/tavrinurl.h"
#include "sharedlinksmodel.h"

#include <QCoreApplication>

namespace {

constexpr int kUnusableHelpId = 26;
constexpr int kUsableHelpId = 27;
constexpr int kLinkSizeDecimals = 3;
const QString kCheck = QStringLiteral("\u2713");
const QString kCross = QStringLiteral("\u2715");

} // namespace

LinkItem::LinkItem(const QVariant& value)
{
    setEditable(false);
    setData(value, SharedLinksModel::ValueRole);
}

// Roles other than the three derived ones, ValueRole among them, return what is stored, so sorting
// sees the value and not its display text.
QVariant LinkItem::data(int role) const
{
    switch (role) {
    case Qt::DisplayRole: return displayText(QStandardItem::data(SharedLinksModel::ValueRole));
    case Qt::ToolTipRole: return toolTip(QStandardItem::data(SharedLinksModel::ValueRole));
    case Qt::TextAlignmentRole: return int(alignment());
    default: return QStandardItem::data(role);
    }
}

QString LinkItem::displayText(const QVariant& value) const
{
    using Model = SharedLinksModel;
    switch (column()) {
    case Model::ValidColumn: return value.toBool() ? kCheck : kCross;
    // The cross is kept for validity; a link without a passphrase gets a blank cell.
    case Model::PassphraseColumn: return value.toBool() ? kCheck : QString();
    // linkRow has already divided by 1000 once: a creationTime of 5000000 is stored as 5000 and
    // formatted here as 5.
    case Model::CreatedColumn:
    case Model::ExpiryColumn:
        // formatDateTime gives nothing for 0: a link without expiry.
        return formatDateTime(static_cast<int64_t>(value.toULongLong() / 1000));
    case Model::DownloadsColumn: return QString::number(value.toUInt());
    case Model::LimitColumn: return value.toUInt() == 0 ? QStringLiteral("-") : QString::number(value.toUInt());
    case Model::SizeColumn: return formatByteSize(value.toULongLong(), kLinkSizeDecimals);
    default: return value.toString();
    }
}

QString LinkItem::toolTip(const QVariant& value) const
{
    using Model = SharedLinksModel;
    if (column() == Model::ValidColumn)
        return toolTipText(value.toBool() ? kUsableHelpId : kUnusableHelpId);
    // Since a restart the server lists a link whose token it holds only as a hash
    // under a stand-in, until the link is used again.
    if (column() == Model::LinkColumn && !TavrinUrl::tokenPattern.match(value.toString()).hasMatch()) {
        // LinkItem is no QObject and has no tr(); the text is looked up under this context name,
        // so changing the name loses its translations.
        return QCoreApplication::translate(
            "SharedLinksWidget",
            "<p>The server keeps only a hash of this link's token. The link shows again once "
            "it is used; it can be deleted meanwhile.</p>");
    }
    return QString();
}

Qt::Alignment LinkItem::alignment() const
{
    using Model = SharedLinksModel;
    switch (column()) {
    case Model::ValidColumn:
    case Model::PassphraseColumn: return Qt::AlignCenter;
    case Model::DownloadsColumn:
    case Model::LimitColumn:
    case Model::SizeColumn: return Qt::AlignRight | Qt::AlignVCenter;
    default: return Qt::AlignLeft | Qt::AlignVCenter;
    }
}
