#include "transfersmodel.h"

#include "core/location.h"
#include "locations/locationmodel.h"
#include "transferitem.h"
#include "transfersmonitor.h"
#include "plaintext.h"

#include <QSignalBlocker>

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace {

struct Header {
    const char* text;
    Qt::Alignment alignment;
};

const Header kHeaders[TransfersModel::Column_MAX] = {
    {nullptr, Qt::Alignment()},
    {QT_TRANSLATE_NOOP("QStandardItemModel", "Status"), Qt::AlignLeft},
    {QT_TRANSLATE_NOOP("QStandardItemModel", "Owner"), Qt::AlignLeft},
    {QT_TRANSLATE_NOOP("QStandardItemModel", "Origin"), Qt::AlignLeft},
    {QT_TRANSLATE_NOOP("QStandardItemModel", "Destination"), Qt::AlignLeft},
    {QT_TRANSLATE_NOOP("QStandardItemModel", "Progress"), Qt::AlignCenter},
    {"%", Qt::AlignCenter},
    {QT_TRANSLATE_NOOP("QStandardItemModel", "Size"), Qt::AlignLeft},
    {QT_TRANSLATE_NOOP("QStandardItemModel", "Rate"), Qt::AlignLeft},
    {QT_TRANSLATE_NOOP("QStandardItemModel", "Priority"), Qt::AlignLeft},
    {QT_TRANSLATE_NOOP("QStandardItemModel", "Elapsed"), Qt::AlignLeft},
    {QT_TRANSLATE_NOOP("QStandardItemModel", "ETA"), Qt::AlignLeft},
    {QT_TRANSLATE_NOOP("QStandardItemModel", "Start"), Qt::AlignLeft},
};

constexpr int kPercentDecimals = 1;
constexpr int kColumnSizeDecimals = 1;

const Location* findLocation(const Location::ID& id)
{
    return id.isNull() ? nullptr : LocationModel::instance()->find(id);
}

// The sending location, or the host the transfer was polled from.
QString originText(const monitor::Transfer& transfer, const Location::ID& sendId)
{
    return locationText(findLocation(sendId), QString::fromStdString(transfer.server.host));
}

// The receiving location, or the destination's address (and IP when they differ).
QString transferDestinationText(const monitor::Transfer& transfer, const Location::ID& recvId)
{
    const monitor::Destination& destination = transfer.destination;
    const QString address = QString::fromStdString(destination.destinationAddress);
    const QString fallback = destination.destinationAddress == destination.destinationIP
                                 ? address
                                 : QStringLiteral("%1 (%2)").arg(address, QString::fromStdString(destination.destinationIP));
    return locationText(findLocation(recvId), fallback);
}

QString statusWord(monitor::Status status)
{
    return QString::fromStdString(monitor::statusText(status));
}

// The runs of adjacent numbers among `rows`, as (first, last), in ascending order.
std::vector<std::pair<int, int>> runsOf(std::vector<int> rows)
{
    std::sort(rows.begin(), rows.end());
    std::vector<std::pair<int, int>> runs;
    for (const int row : rows) {
        if (!runs.empty() && runs.back().second + 1 == row)
            runs.back().second = row;
        else
            runs.emplace_back(row, row);
    }
    return runs;
}

} // namespace

QString locationText(const Location* location, const QString& fallback)
{
    if (!location)
        return fallback;
    return QStringLiteral("%1 (%2)").arg(location->name(), location->address());
}

TransfersModel::TransfersModel(QObject* parent)
    : QStandardItemModel(0, Column_MAX, parent)
{
    for (int column = 0; column < Column_MAX; ++column) {
        const Header& header = kHeaders[column];
        auto* item = new QStandardItem();
        if (header.text) {
            item->setText(column == Column_Percent ? QString::fromLatin1(header.text)
                                                   : QStandardItemModel::tr(header.text));
            item->setTextAlignment(header.alignment);
        }
        setHorizontalHeaderItem(column, item);
    }
    setSortRole(SortRole);
}

TransfersModel::~TransfersModel() = default;

void TransfersModel::sort(int column, Qt::SortOrder order)
{
    if (column == Column_Button)
        return;
    QStandardItemModel::sort(column, order);
}

QPersistentModelIndex TransfersModel::rowIndex(const QString& transferId) const
{
    return rowIndex(transferId.toStdString());
}

QPersistentModelIndex TransfersModel::rowIndex(const std::string& transferId) const
{
    const auto it = mRows.find(transferId);
    return it == mRows.end() ? QPersistentModelIndex() : it->second.index;
}

TransfersModel::RowValues TransfersModel::valuesOf(const monitor::Transfer& transfer)
{
    RowValues values;
    values.status = transfer.status;
    values.progress = transfer.metrics.progress;
    values.rate = transfer.metrics.currentRate;
    values.priority = transfer.priority;
    values.elapsed = transfer.metrics.elapsed;
    values.eta = transfer.metrics.eta;
    return values;
}

void TransfersModel::refresh(const TransfersMonitor& monitor)
{
    const quint64 refresh = ++mRefreshCount;
    // New transfers with their request times, which order their rows.
    std::vector<std::pair<uint64_t, const monitor::Transfer*>> added;
    std::vector<int> changed;
    {
        // Written silently, announced below once per run of rows: one signal per cell
        // would make every proxy re-sort and re-filter once per cell.
        const QSignalBlocker silence(this);
        const TransfersMonitor::TransferTable& table = monitor.transferTable();
        std::vector<RowEntry*> walk;
        walk.reserve(table.size());
        for (const auto& entry : table) {
            RowEntry* const row = walkedRow(walk.size(), entry.first);
            walk.push_back(row);
            const monitor::Transfer& transfer = *entry.second;
            if (!row) {
                added.emplace_back(transfer.requestTime, &transfer);
                continue;
            }
            row->second.refreshed = refresh;
            if (updateRow(row->second, transfer))
                changed.push_back(row->second.index.row());
        }
        // Every row in it was met, so none of them is removed below.
        mWalk = std::move(walk);
    }
    bool rowsChanged = !changed.empty() || !added.empty();
    notifyChangedRows(std::move(changed));
    // Every row was met unless the monitor holds fewer of them than the model.
    if (monitor.transferTable().size() - added.size() < mRows.size()) {
        // The memory of thousands of rows and records that went (a server that
        // listed many finished transfers and deleted them) goes back to the system:
        // freed, it would stay with the process for good.
        if (removeRowsNotIn(refresh) >= kRowsPerBatch)
            malloc_trim(0);
        rowsChanged = true;
    }
    // Unsigned, so an unset time counts as the latest. The times lie beside the
    // records: a sort that looked into the records would wait on memory for each.
    std::sort(added.begin(), added.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Thousands of new rows (a server's first poll) are built a batch per call, the
    // oldest first so that the newest still come last, and the window keeps
    // answering in between.
    mRowsPending = added.size() > kRowsPerBatch;
    if (mRowsPending)
        added.resize(kRowsPerBatch);
    insertNewRows(added, monitor, refresh);
    // A poll that changed no row (an idle client's every poll) leaves the counts and
    // filters over the rows as they are.
    if (rowsChanged)
        emit refreshed();
}

TransfersModel::RowEntry* TransfersModel::walkedRow(std::size_t position, const std::string& transferId)
{
    if (position < mWalk.size()) {
        RowEntry* const walked = mWalk[position];
        if (walked && walked->first == transferId)
            return walked;
    }
    const auto row = mRows.find(transferId);
    return row == mRows.end() ? nullptr : &*row;
}

QList<QStandardItem*> TransfersModel::makeRow(const monitor::Transfer& transfer, const TransfersMonitor& monitor,
                                              const RowValues& values) const
{
    const auto locations = monitor.transferLocations(transfer.id);
    const QString owner = QString::fromStdString(transfer.owner);
    const QString destination = transferDestinationText(transfer, locations.second);

    QList<QStandardItem*> items;
    items.reserve(Column_MAX);
    auto* button = new QStandardItem();
    button->setData(QString::fromStdString(transfer.id), SortRole);
    items << button;

    auto* status = new TransferItem(statusWord(values.status));
    status->setData(static_cast<int>(values.status), StatusRole);
    items << status;

    auto* ownerItem = new TransferItem(owner);
    ownerItem->setData(QString::fromStdString(transfer.server.userName), PollingUserRole);
    items << ownerItem;
    items << new TransferItem(originText(transfer, locations.first));
    items << new TransferItem(destination);

    auto* progress = new QStandardItem();
    setProgressCell(*progress, values, owner, destination);
    items << progress;
    items << new TransferItem(values.progress * 100.0, TransferItem::Number, kPercentDecimals);
    items << new TransferItem(QVariant::fromValue<quint64>(transfer.totalBytes), TransferItem::ByteSize, kColumnSizeDecimals);
    items << new TransferItem(values.rate, TransferItem::Rate, 0);
    items << new TransferItem(values.priority, TransferItem::Integer, 0);
    items << new TransferItem(values.elapsed, TransferItem::Duration, 0);
    items << new TransferItem(values.eta, TransferItem::Duration, 0);
    items << new TransferItem(monitor::dateTimeFromUsec(transfer.requestTime), TransferItem::DateTime, 0);
    return items;
}

void TransfersModel::setProgressCell(QStandardItem& item, const RowValues& values, const QString& owner,
                                     const QString& destination) const
{
    item.setData(values.progress, SortRole);
    item.setData(static_cast<int>(values.status), StatusRole);
    item.setToolTip(zv::plainToolTip(tr("%1%; owner:%2; destination: %3")
                                         .arg(QString::number(values.progress * 100.0, 'f', 0), owner, destination)));
}

bool TransfersModel::updateRow(Row& row, const monitor::Transfer& transfer)
{
    const RowValues values = valuesOf(transfer);
    RowValues& shown = row.values;
    if (values == shown)
        return false;
    const int r = row.index.row();
    bool changed = false;

    if (values.status != shown.status || values.progress != shown.progress) {
        QStandardItem* progress = item(r, Column_Progress);
        setProgressCell(*progress, values, item(r, Column_Owner)->data(SortRole).toString(),
                        item(r, Column_Destination)->data(SortRole).toString());
        changed = true;
    }
    if (values.progress != shown.progress)
        item(r, Column_Percent)->setData(values.progress * 100.0, SortRole);
    if (values.status != shown.status) {
        QStandardItem* status = item(r, Column_Status);
        status->setData(statusWord(values.status), SortRole);
        status->setData(static_cast<int>(values.status), StatusRole);
    }
    if (values.rate != shown.rate) {
        item(r, Column_Rate)->setData(values.rate, SortRole);
        changed = true;
    }
    if (values.priority != shown.priority) {
        item(r, Column_Priority)->setData(values.priority, SortRole);
        changed = true;
    }
    if (values.elapsed != shown.elapsed) {
        item(r, Column_Elapsed)->setData(values.elapsed, SortRole);
        changed = true;
    }
    if (values.eta != shown.eta) {
        item(r, Column_ETA)->setData(values.eta, SortRole);
        changed = true;
    }
    shown = values;
    return changed;
}

void TransfersModel::notifyChangedRows(std::vector<int> rows)
{
    for (const auto& [first, last] : runsOf(std::move(rows)))
        emit dataChanged(index(first, Column_Status), index(last, Column_ETA));
}

std::size_t TransfersModel::removeRowsNotIn(quint64 refresh)
{
    std::vector<int> gone;
    for (auto it = mRows.begin(); it != mRows.end();) {
        if (it->second.refreshed != refresh) {
            gone.push_back(it->second.index.row());
            it = mRows.erase(it);
        } else {
            ++it;
        }
    }
    const std::size_t removed = gone.size();
    const std::vector<std::pair<int, int>> runs = runsOf(std::move(gone));
    if (removed * 2 > static_cast<std::size_t>(rowCount()))
        removeRunsInReset(runs);
    else
        removeRuns(runs);
    return removed;
}

void TransfersModel::removeRuns(const std::vector<std::pair<int, int>>& runs)
{
    // From the bottom up, so that the rows still to remove keep their numbers.
    for (auto run = runs.rbegin(); run != runs.rend(); ++run)
        removeRows(run->first, run->second - run->first + 1);
}

void TransfersModel::removeRunsInReset(const std::vector<std::pair<int, int>>& runs)
{
    // Most rows go (a server that stops listing its records): the views and proxies
    // drop all theirs at once and read those left afresh, where following the removal
    // costs each of them work on every row, for seconds at ten thousand rows.
    beginResetModel();
    {
        const QSignalBlocker silence(this);
        removeRuns(runs);
    }
    // The reset lets go of every persistent index: the rows left take new ones.
    std::vector<std::pair<Row*, int>> left;
    left.reserve(mRows.size());
    for (auto& entry : mRows)
        left.emplace_back(&entry.second, entry.second.index.row());
    endResetModel();
    for (const auto& [row, number] : left)
        row->index = QPersistentModelIndex(index(number, Column_Button));
}

void TransfersModel::insertNewRows(const std::vector<std::pair<uint64_t, const monitor::Transfer*>>& added,
                                   const TransfersMonitor& monitor, quint64 refresh)
{
    if (added.empty())
        return;
    const int count = static_cast<int>(added.size());
    // A batch larger than the rows already there (a first poll) is announced as a
    // change of layout: the proxies then sort and filter every row afresh, once, where
    // a change of data over the whole batch makes a sorting proxy take each of its rows
    // out and put it back, which costs a first poll of 50,000 rows a quarter of its time.
    const bool relayout = count > rowCount();
    // One insertion of empty rows, filled silently and announced as one change: the
    // proxies place the whole batch at once instead of once per row.
    // At the end, `added` in its order (the latest last): rows inserted above others
    // would leave each of those to be searched for when it goes, which made the removal
    // of thousands of rows take minutes.
    const int first = rowCount();
    insertRows(first, count);
    if (relayout)
        emit layoutAboutToBeChanged();
    {
        const QSignalBlocker silence(this);
        for (int i = 0; i < count; ++i) {
            const monitor::Transfer& transfer = *added[static_cast<std::size_t>(i)].second;
            const RowValues values = valuesOf(transfer);
            const QList<QStandardItem*> items = makeRow(transfer, monitor, values);
            const int row = first + i;
            for (int column = 0; column < Column_MAX; ++column)
                setItem(row, column, items[column]);
            mRows.insert_or_assign(transfer.id, Row{QPersistentModelIndex(index(row, 0)), values, refresh});
        }
    }
    if (relayout)
        emit layoutChanged();
    else
        emit dataChanged(index(first, 0), index(first + count - 1, Column_MAX - 1));
}
