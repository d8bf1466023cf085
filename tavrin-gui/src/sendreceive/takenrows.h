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
    // Takes every row below `parent`, from the last up, so that no row moves. The
    // model hears of each row that goes: a caller that takes many brackets this in a
    // reset of the model with its signals blocked.
    explicit TakenRows(QStandardItem& parent);
    // Frees what freeInBackground has not handed on.
    ~TakenRows();

    // Frees the items on a helper thread; nothing is left here.
    void freeInBackground();

private:
    std::vector<QStandardItem*> mItems;
};
