#include "eventlogmodel.h"

#include <utility>

EventLogModel::EventLogModel(QObject* parent)
    : QAbstractItemModel(parent)
{
}

EventLogModel::~EventLogModel() = default;

void EventLogModel::setEventLog(monitor::EventLogRef log)
{
    beginResetModel();
    mLog.swap(log);
    endResetModel();
}

QModelIndex EventLogModel::index(int row, int column, const QModelIndex& parent) const
{
    if (parent.isValid() || row < 0 || row >= rowCount() || column < 0 || column >= columnCount())
        return QModelIndex();
    return createIndex(row, column);
}

QModelIndex EventLogModel::parent(const QModelIndex&) const
{
    return QModelIndex();
}

int EventLogModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() || !mLog ? 0 : static_cast<int>(mLog->entries.size());
}

int EventLogModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 3;
}

QVariant EventLogModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount())
        return QVariant();
    const monitor::EventLogEntry& entry = mLog->entries[static_cast<std::size_t>(index.row())];
    switch (index.column()) {
    case TimeColumn: return monitor::dateTimeFromUsec(entry.timestamp).toString(QStringLiteral("dd-MMM-yyyy HH:mm:ss"));
    case EventColumn: return entry.event;
    case DetailsColumn: return entry.details;
    default: return QVariant();
    }
}
