/*
 * Serves the held event log to a view cell by cell; a new log is swapped in between the two calls
 * of a model reset, so views drop their old indexes.
 */
#include "eventlogmodel.h"

#include <utility>

EventLogModel::EventLogModel(QObject* parent)
    : FlatListModel(3, parent)
{
}

EventLogModel::~EventLogModel() = default;

void EventLogModel::setEventLog(monitor::EventLogRef log)
{
    beginResetModel();
    mLog.swap(log);
    endResetModel();
}

int EventLogModel::itemCount() const
{
    return mLog ? static_cast<int>(mLog->entries.size()) : 0;
}

QVariant EventLogModel::data(const QModelIndex& index, int role) const
{
    // Without a log rowCount() is 0, so every row is refused here before mLog is dereferenced.
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount())
        return QVariant();
    const monitor::EventLogEntry& entry = mLog->entries[static_cast<std::size_t>(index.row())];
    switch (index.column()) {
    // Held in UTC; shown in local time like every other time of the client.
    case TimeColumn: return monitor::dateTimeFromUsec(entry.timestamp).toLocalTime().toString(QStringLiteral("dd-MMM-yyyy HH:mm:ss"));
    case EventColumn: return entry.event;
    case DetailsColumn: return entry.details;
    default: return QVariant();
    }
}
