#include "takenrows.h"

#include <QSignalBlocker>
#include <QStandardItem>
#include <QStandardItemModel>
#include <QThreadPool>

#include <memory>
#include <optional>

namespace {

void freeItems(std::vector<QStandardItem*>& items)
{
    for (QStandardItem* item : items)
        delete item;
    items.clear();
}

} // namespace

TakenRows::TakenRows(QStandardItem& parent)
{
    const int rows = parent.rowCount();
    const int columns = parent.columnCount();
    // The rows of a listing have one item each.
    mItems.reserve(static_cast<std::size_t>(rows));
    {
        // A cell taken alone leaves an empty cell and tells of a change to it: nobody
        // is to see that, only the removal of the emptied rows below.
        std::optional<QSignalBlocker> silence;
        if (parent.model())
            silence.emplace(parent.model());
        for (int row = 0; row < rows; ++row) {
            for (int column = 0; column < columns; ++column) {
                if (QStandardItem* cell = parent.takeChild(row, column))
                    mItems.push_back(cell);
            }
        }
    }
    parent.removeRows(0, rows);
}

TakenRows::~TakenRows()
{
    freeItems(mItems);
}

void TakenRows::freeInBackground()
{
    if (mItems.empty())
        return;
    // Taken items belong to no model and nothing else holds them: from here on the
    // helper thread is their one user. The pool waits for its tasks at exit.
    auto items = std::make_shared<std::vector<QStandardItem*>>(std::move(mItems));
    mItems.clear();
    QThreadPool::globalInstance()->start([items] { freeItems(*items); });
}
