#pragma once

#include "core/monitor.h"

#include <QAbstractItemModel>

// The events of one transfer as a flat list: time (column 0), event (column 1) and
// details (column 2, rich text). It holds the log it was given, which nobody changes
// any more, and never copies it.
class EventLogModel final : public QAbstractItemModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EventLogModel)

public:
    enum Column : int {
        TimeColumn = 0,
        EventColumn = 1,
        DetailsColumn = 2,
    };

    explicit EventLogModel(QObject* parent = nullptr);
    ~EventLogModel() override;

    // Replaces the whole log in one reset; null shows nothing.
    void setEventLog(monitor::EventLogRef log);
    const monitor::EventLogRef& eventLog() const { return mLog; }

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    monitor::EventLogRef mLog;
};
