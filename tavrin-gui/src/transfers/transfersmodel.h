#pragma once

#include "core/monitor.h"

#include <QPersistentModelIndex>
#include <QStandardItemModel>
#include <QString>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class Location;
class TransfersMonitor;

// The one table of monitored transfers that every transfer view shares: one row per
// transfer, thirteen columns, each cell keeping its value under SortRole. `refresh`
// writes the rows from the monitor: existing rows are updated in place (only the cells
// that change), new rows are inserted in one batch at the end (in the order of their
// request times, the latest last), and the views hear of the changed cells once per
// run of rows, so that a refresh of thousands of rows costs the proxies one pass. When
// most rows go at once the model is reset instead. Views look at it through
// TransfersProxyModel, which shows the latest first where it sorts by no column.
class TransfersModel final : public QStandardItemModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TransfersModel)

public:
    enum Column : int
    {
        Column_Button = 0,
        Column_Status,
        Column_Owner,
        Column_Origin,
        Column_Destination,
        Column_Progress,
        Column_Percent,
        Column_Size,
        Column_Rate,
        Column_Priority,
        Column_Elapsed,
        Column_ETA,
        Column_Start,
        Column_MAX
    };

    enum Role : int
    {
        SortRole = Qt::UserRole + 1,
        // The status number, on the Status and Progress cells.
        StatusRole = Qt::UserRole + 2,
        // On the Owner cell: the user as which the transfer's server is polled.
        PollingUserRole = Qt::UserRole + 3,
    };

    // The most rows one refresh adds; see rowsPending.
    static constexpr std::size_t kRowsPerBatch = 500;

    explicit TransfersModel(QObject* parent = nullptr);
    ~TransfersModel() override;

    // Column 0 (the row buttons) keeps the order.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    // Brings the rows in line with the monitor's transfers: new ones at the end by
    // request time (the latest last), the others updated where they are; rows of
    // transfers the monitor no longer holds go.
    void refresh(const TransfersMonitor& monitor);
    // The last refresh left transfers without rows (it adds kRowsPerBatch at most):
    // the owner refreshes again once the window has had its turn.
    bool rowsPending() const { return mRowsPending; }

    // The column-0 index of the transfer's row; invalid when it has none.
    QPersistentModelIndex rowIndex(const QString& transferId) const;
    QPersistentModelIndex rowIndex(const std::string& transferId) const;

signals:
    // Once at the end of every refresh that added, changed or removed a row: the place
    // for counts and filters over all rows.
    void refreshed();

private:
    // What the changing cells of a row show, to write only what changed.
    struct RowValues {
        monitor::Status status = monitor::Status::Unknown;
        double progress = 0.0;
        double rate = 0.0;
        int priority = 0;
        qint64 elapsed = 0;
        qint64 eta = -1;

        bool operator==(const RowValues& other) const
        {
            return status == other.status && progress == other.progress && rate == other.rate
                   && priority == other.priority && elapsed == other.elapsed && eta == other.eta;
        }
    };
    struct Row {
        QPersistentModelIndex index;
        RowValues values;
        quint64 refreshed = 0;
    };

    using RowEntry = std::pair<const std::string, Row>;

    static RowValues valuesOf(const monitor::Transfer& transfer);
    // The row of the transfer met at `position` of the monitor's table: the one met
    // there by the last refresh when it is the transfer's, else looked up; null
    // when the transfer has none.
    RowEntry* walkedRow(std::size_t position, const std::string& transferId);
    QList<QStandardItem*> makeRow(const monitor::Transfer& transfer, const TransfersMonitor& monitor,
                                  const RowValues& values) const;
    // False when nothing shown changed.
    bool updateRow(Row& row, const monitor::Transfer& transfer);
    void setProgressCell(QStandardItem& item, const RowValues& values, const QString& owner,
                         const QString& destination) const;
    void notifyChangedRows(std::vector<int> rows);
    // The number of rows removed.
    std::size_t removeRowsNotIn(quint64 refresh);
    // Runs of adjacent rows (first, last), in ascending order.
    void removeRuns(const std::vector<std::pair<int, int>>& runs);
    // The same as one reset of the model.
    void removeRunsInReset(const std::vector<std::pair<int, int>>& runs);
    // `added` with their request times, in ascending order: the latest goes last.
    void insertNewRows(const std::vector<std::pair<uint64_t, const monitor::Transfer*>>& added,
                       const TransfersMonitor& monitor, quint64 refresh);

    std::unordered_map<std::string, Row> mRows;
    // The rows by the last refresh's walk through the monitor's table (null for a
    // transfer that had none then). The table keeps its order while no transfer comes
    // or goes, so the next walk mostly finds its rows here in the order it needs them:
    // a look-up in mRows waits on memory several times, one after the other.
    std::vector<RowEntry*> mWalk;
    quint64 mRefreshCount = 0;
    bool mRowsPending = false;
};

// "%1 (%2)" with the location's name and address; `fallback` without a location.
QString locationText(const Location* location, const QString& fallback);
