#pragma once
// The commands on a selection of transfers, shared by the transfer manager panel and
// the tray popup so that both offer the same commands under the same rules and with
// the same confirmations.

#include <QList>

#include <string>

class QWidget;

// Which commands apply to a selection.
struct TransferActionFlags
{
    bool open = false; // a selected transfer arrives at the Local location
    bool resume = false; // a selected transfer is suspended
    bool suspend = false; // a selected transfer is sending or pending
    bool remove = false; // anything is selected
    bool cancel = false; // a selected transfer is sending, pending or suspended
};

using TransferIds = QList<std::string>;

TransferActionFlags transferActionStates(const TransferIds& ids);
// Suspends the selected transfers that are sending or pending.
void suspendTransfers(const TransferIds& ids);
// Resumes the selected transfers that are suspended.
void resumeTransfers(const TransferIds& ids);
// Ask first ("Delete Transfers", "Cancel Transfers"); on Yes the command goes to the
// monitor for every id, which decides by each transfer's status. True when confirmed.
bool confirmDeleteTransfers(QWidget* parent, const TransferIds& ids);
bool confirmCancelTransfers(QWidget* parent, const TransferIds& ids);
