#include "takenrows.h"

#include <QStandardItem>
#include <QThreadPool>

#include <memory>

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
    mItems.reserve(static_cast<std::size_t>(rows) * static_cast<std::size_t>(parent.columnCount()));
    for (int row = rows - 1; row >= 0; --row) {
        for (QStandardItem* cell : parent.takeRow(row)) {
            if (cell)
                mItems.push_back(cell);
        }
    }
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
