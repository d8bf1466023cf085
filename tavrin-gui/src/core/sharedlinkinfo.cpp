/*
 * Judges a link from its own counters and expiry time, with the clock passed in so that a fixed
 * time can be tested.
 */
#include "sharedlinkinfo.h"

#include <QDateTime>

bool SharedLinkInfo::isValid() const
{
    return isValidAt(static_cast<uint64_t>(QDateTime::currentMSecsSinceEpoch()));
}

bool SharedLinkInfo::isValidAt(uint64_t nowMilliseconds) const
{
    const bool usedUp = downloadLimit != 0 && downloadCount >= downloadLimit;
    if (expiryTime == 0)
        return !usedUp;
    // The expiry is cut down to whole milliseconds: 1,999 microseconds becomes 1, so the link is
    // already expired at 1.
    return !usedUp && nowMilliseconds < expiryTime / 1000;
}
