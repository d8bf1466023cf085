#pragma once

#include "core/monitor.h"

#include <QtGlobal>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

// The memory of polled lists, handed from one poll to the next. A list of tens of
// thousands of records is one block of tens of megabytes, which the allocator gives
// back to the system when it is freed and faults in again page by page when the next
// poll makes one; and each record holds a dozen strings and map nodes, which cost an
// allocation each when made and a free each when destroyed. Together that costs more
// than reading the records. A list made here returns to the pool when its last holder
// lets go, without its records being destroyed there (the GUI thread lets go of them);
// the next `take`, in the polling thread, hands it out again with its records, which
// the poll overwrites in the memory they already have.
//
// One spare list is kept; the pool and the lists it made may be let go of in any
// order and on any thread.
class TransferListPool final
{
    Q_DISABLE_COPY_MOVE(TransferListPool)

public:
    TransferListPool();
    ~TransferListPool();

    // A list of `count` records, each either default or left over from an earlier
    // list: the caller overwrites every one.
    monitor::TransfersRef take(std::size_t count);

private:
    struct Spare
    {
        std::mutex mutex;
        std::unique_ptr<std::vector<monitor::Transfer>> list; // under mutex
    };

    std::shared_ptr<Spare> mSpare;
};
