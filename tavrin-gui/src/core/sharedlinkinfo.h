#pragma once

#include <QMetaType>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One download link as its server lists it. The fields carry the names of the keys
// of the server's token objects; an absent key leaves its default.
struct SharedLinkInfo final
{
    std::string token;
    std::string description;
    std::string owner;
    uint64_t creationTime = 0; // microseconds since the epoch
    uint64_t expiryTime = 0; // microseconds since the epoch; 0: never expires
    uint32_t downloadCount = 0;
    uint32_t downloadLimit = 0; // 0: unlimited
    std::string manifestId;
    uint64_t totalSize = 0; // bytes, from the link's manifest
    bool passwordRequired = false;

    // Whether the link can still be used, judged from the record alone: not used up
    // and, when it expires, not expired at the current time.
    bool isValid() const;
    // The same at `nowMilliseconds` since the epoch.
    bool isValidAt(uint64_t nowMilliseconds) const;
};

// A server's links handed from a request thread to the GUI thread; null: none.
using SharedLinksRef = std::shared_ptr<std::vector<SharedLinkInfo>>;
// Number of one shared-link request (the connection key of its server).
using IdType = qulonglong;

Q_DECLARE_METATYPE(SharedLinksRef)
