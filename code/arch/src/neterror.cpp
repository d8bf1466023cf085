#include "neterror.h"

#include "debug.h"

#include <cerrno>

namespace zv {

namespace {

struct ErrorRow {
    int code;
    NetError error;
};

// The first row of each NetError is the code setNetError() sets.
constexpr ErrorRow kErrorTable[] = {
    {EINTR, NetError::Interrupted},
    {EBADF, NetError::BadHandle},
    {EACCES, NetError::AccessDenied},
    {EWOULDBLOCK, NetError::WouldBlock},
    {EAGAIN, NetError::WouldBlock},
    {EINPROGRESS, NetError::InProgress},
    {EALREADY, NetError::AlreadyInProgress},
    {EADDRINUSE, NetError::AddressInUse},
    {EADDRNOTAVAIL, NetError::AddressNotAvailable},
    {ENETDOWN, NetError::NetworkDown},
    {ENETUNREACH, NetError::NetworkUnreachable},
    {ENETRESET, NetError::NetworkReset},
    {ECONNABORTED, NetError::ConnectionAborted},
    {ECONNRESET, NetError::ConnectionReset},
    // Sending to a peer that has gone: Linux says EPIPE where the connection reset
    // is reported elsewhere, so both read as the same error.
    {EPIPE, NetError::ConnectionReset},
    {ENOBUFS, NetError::NoBufferSpace},
    {EISCONN, NetError::AlreadyConnected},
    {ENOTCONN, NetError::NotConnected},
    {ETIMEDOUT, NetError::TimedOut},
    {ECONNREFUSED, NetError::ConnectionRefused},
    {EHOSTDOWN, NetError::HostDown},
    {EHOSTUNREACH, NetError::HostUnreachable},
    {EINVAL, NetError::Invalid},
    {EFAULT, NetError::Invalid},
    {ENOTSOCK, NetError::Invalid},
};

}  // namespace

int lastNetErrorCode()
{
    return errno;
}

NetError toNetError(int systemCode)
{
    for (const ErrorRow& row : kErrorTable) {
        if (row.code == systemCode)
            return row.error;
    }
    return NetError::Other;
}

NetError lastNetError()
{
    return toNetError(errno);
}

void setNetError(NetError error)
{
    for (const ErrorRow& row : kErrorTable) {
        if (row.error == error) {
            errno = row.code;
            return;
        }
    }
    errno = EINVAL;  // Other
}

std::string netErrorText(int systemCode)
{
    return netSystemErrorText(systemCode);
}

}  // namespace zv
