#pragma once

#include <string>

namespace zv::tavrin {
class API;
}

// What one stage of the connection test made on a sending server (a destination, a
// manifest, a transfer), removed again on every way out of the stage: the stage fills
// in each id as soon as the server reported it, and the destructor deletes whatever
// is named. Removal is best effort: refusals are ignored, and a broken connection
// ends it quietly.
class TransferTestObjects final
{
public:
    explicit TransferTestObjects(zv::tavrin::API& api);
    ~TransferTestObjects();
    TransferTestObjects(const TransferTestObjects&) = delete;
    TransferTestObjects& operator=(const TransferTestObjects&) = delete;

    // Suspends and deletes the transfer, then deletes the manifest and the
    // destination; the ids are cleared, so a second call sends nothing.
    void removeAll() noexcept;

    std::string destinationId;
    std::string manifestId;
    std::string transferId;

private:
    zv::tavrin::API& mApi;
};
