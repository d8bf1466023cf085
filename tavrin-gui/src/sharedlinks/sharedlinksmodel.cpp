/*
 * Builds the two-level tree the panel shows. A server item carries its location id and host name
 * in roles of their own, which the widget reads to delete links and the view reads to build
 * download links; the link rows below it hold LinkItems, one per value.
 */
#include "sharedlinksmodel.h"

#include "linkitem.h"

namespace {

// The order must follow the Column enum, because a LinkItem picks its format from the column it
// lands in.
QList<QStandardItem*> linkRow(const SharedLinkInfo& link)
{
    using Model = SharedLinksModel;
    QList<QStandardItem*> row;
    row.reserve(Model::ColumnCount);
    // Column 0 belongs to the server rows; the empty place keeps the link values starting at
    // column 1.
    row << nullptr;
    row << new LinkItem(link.isValid());
    row << new LinkItem(QString::fromStdString(link.token));
    row << new LinkItem(QString::fromStdString(link.owner));
    row << new LinkItem(link.passwordRequired);
    row << new LinkItem(qulonglong(link.creationTime / 1000));
    row << new LinkItem(qulonglong(link.expiryTime / 1000));
    row << new LinkItem(uint(link.downloadCount));
    row << new LinkItem(uint(link.downloadLimit));
    row << new LinkItem(qulonglong(link.totalSize));
    row << new LinkItem(QString::fromStdString(link.description));
    return row;
}

} // namespace

SharedLinksModel::SharedLinksModel(QObject* parent)
    : QStandardItemModel(0, ColumnCount, parent)
{
    const QStringList headers {tr("Location"),   QStringLiteral(" "), tr("Link"),        tr("Owner"),
                               tr("Passphrase"), tr("Created"),       tr("Expiry Date"), tr("Downloads"),
                               tr("Limit"),      tr("Size"),          tr("Description")};
    setHorizontalHeaderLabels(headers);
    for (const int column : {ValidColumn, PassphraseColumn})
        setHeaderData(column, Qt::Horizontal, int(Qt::AlignCenter), Qt::TextAlignmentRole);
    for (const int column : {DownloadsColumn, LimitColumn, SizeColumn})
        setHeaderData(column, Qt::Horizontal, int(Qt::AlignRight | Qt::AlignVCenter), Qt::TextAlignmentRole);
}

QStandardItem* SharedLinksModel::insertServer(const QString& locationName, const Location::ID& locationId,
                                              const QString& hostName, const std::vector<SharedLinkInfo>& links)
{
    auto* server = new QStandardItem(locationName);
    server->setEditable(false);
    server->setData(QVariant::fromValue(locationId), LocationIdRole);
    server->setData(hostName, HostNameRole);
    // The links are attached before the server enters the model, so views receive the row
    // complete. From insertRow on the model owns the item, and the returned pointer dies with its
    // row.
    for (const SharedLinkInfo& link : links)
        server->appendRow(linkRow(link));
    insertRow(0, server);
    return server;
}
