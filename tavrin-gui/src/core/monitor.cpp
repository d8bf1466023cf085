#include "monitor.h"

namespace monitor {

std::string statusText(Status status)
{
    switch (status) {
    case Status::Complete: return "complete";
    case Status::Error: return "error";
    case Status::Sending: return "in progress";
    case Status::Stalled: return "stalled";
    case Status::Suspended: return "suspended";
    case Status::Pending: return "pending";
    case Status::Resuming: return "resuming";
    case Status::NotResponding: return "not responding";
    case Status::Unknown: break;
    }
    return "unknown";
}

} // namespace monitor
