#pragma once

namespace zv::tavrin::server {

// The bits of a transfer's "transferFlags". Without ReadSources the sending
// server streams zeros in place of its files (a connection test); without
// WriteTargets the receiving server counts the data and drops it.
enum TransferFlags : int {
    ReadSources = 1,
    WriteTargets = 2,
    AllTransferFlags = ReadSources | WriteTargets,
};

} // namespace zv::tavrin::server
