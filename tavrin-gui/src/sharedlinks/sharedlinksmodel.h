#pragma once

#include "core/location.h"
#include "core/sharedlinkinfo.h"

#include <QStandardItemModel>

#include <vector>

// The links of the shared links manager: one top-level row per server connection
// (column 0: the location's name, with its id and the host name of its links), and
// below it one row per link with its values in columns 1 to 10.
class SharedLinksModel final : public QStandardItemModel
{
public:
    enum Role { ValueRole = Qt::UserRole + 1, LocationIdRole = Qt::UserRole + 2, HostNameRole = Qt::UserRole + 3 };

    enum Column {
        LocationColumn = 0,
        ValidColumn,
        LinkColumn,
        OwnerColumn,
        PassphraseColumn,
        CreatedColumn,
        ExpiryColumn,
        DownloadsColumn,
        LimitColumn,
        SizeColumn,
        DescriptionColumn,
        ColumnCount
    };

    explicit SharedLinksModel(QObject* parent = nullptr);

    // Inserts a server's row with its links at the top; returns its item.
    QStandardItem* insertServer(const QString& locationName, const Location::ID& locationId, const QString& hostName,
                                const std::vector<SharedLinkInfo>& links);
};
