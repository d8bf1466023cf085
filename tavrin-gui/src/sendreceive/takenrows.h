#pragma once

#include <QtGlobal>

#include <vector>

class QStandardItem;

// Rows taken out of a QStandardItemModel whole and freed on a helper thread: a folder
// of a million entries takes half a second to free, which the window would otherwise
// wait through when the folder is left.
class TakenRows final
{
    Q_DISABLE_COPY_MOVE(TakenRows)

public:
    // Takes every row below `parent`. The model's views hear of one removal of all the
    // rows (a caller that takes many at the top level brackets this in a reset of the
    // model with its signals blocked); the items are taken cell by cell before it, in
    // silence, which costs a fraction of taking row by row.
    explicit TakenRows(QStandardItem& parent);
    // Frees what freeInBackground has not handed on.
    ~TakenRows();

    // Frees the items on a helper thread; nothing is left here.
    void freeInBackground();

private:
    std::vector<QStandardItem*> mItems;
};
