#include "transferlistpool.h"

TransferListPool::TransferListPool()
    : mSpare(std::make_shared<Spare>())
{
}

TransferListPool::~TransferListPool() = default;

monitor::TransfersRef TransferListPool::take(std::size_t count)
{
    std::unique_ptr<std::vector<monitor::Transfer>> list;
    {
        const std::lock_guard<std::mutex> lock(mSpare->mutex);
        list = std::move(mSpare->list);
    }
    // A spare much larger than needed (the server's list has shrunk) would hold its
    // memory for good.
    if (!list || list->capacity() > 2 * count)
        list = std::make_unique<std::vector<monitor::Transfer>>();
    list->resize(count);
    // The deleter holds the spare slot, not the pool: a list may outlive its pool.
    return monitor::TransfersRef(list.release(), [spare = mSpare](std::vector<monitor::Transfer>* done) {
        std::unique_ptr<std::vector<monitor::Transfer>> returned(done);
        const std::lock_guard<std::mutex> lock(spare->mutex);
        if (!spare->list)
            spare->list = std::move(returned);
        // Else the one already kept stays, and this one is freed after the lock goes.
    });
}
