#pragma once

#include "core/monitor.h"
#include "flatlistmodel.h"

// The events of one transfer as a flat list: time (column 0), event (column 1) and
// details (column 2, rich text). It holds the log it was given, which nobody changes
// any more, and never copies it.
class EventLogModel final : public FlatListModel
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

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

protected:
    int itemCount() const override;

private:
    monitor::EventLogRef mLog;
};
