#pragma once
// The portable socket error. The socket layer leaves the system's error (errno) for
// the caller, who turns it into a NetError or a text through these functions.

#include <string>

namespace zv {

enum class NetError : int {
    Interrupted = 1,
    BadHandle = 2,
    AccessDenied = 3,
    WouldBlock = 4,
    InProgress = 5,
    AlreadyInProgress = 6,
    AddressInUse = 7,
    AddressNotAvailable = 8,
    NetworkDown = 9,
    NetworkUnreachable = 10,
    NetworkReset = 11,
    ConnectionAborted = 12,
    ConnectionReset = 13,
    NoBufferSpace = 14,
    AlreadyConnected = 15,
    NotConnected = 16,
    TimedOut = 17,
    ConnectionRefused = 18,
    HostDown = 19,
    HostUnreachable = 20,
    Invalid = 21,
    Other = 22,
};

// The calling thread's last socket error (errno).
int lastNetErrorCode();

// Maps an errno value to its NetError; unknown codes give Other.
NetError toNetError(int systemCode);

// The NetError of the calling thread's last socket error.
NetError lastNetError();

// Sets the calling thread's socket error to the first system code of `error`'s row
// (Invalid and Other both give EINVAL), so that a caller can report an invalid
// socket or address as if the system had failed.
void setNetError(NetError error);

// "(Error code 0x%x) " and the system's text of the code.
std::string netErrorText(int systemCode);

}  // namespace zv
