#pragma once

// The process-wide switches of a transfer start, read and written on the GUI thread
// only. The send and receive page loads and stores the first; the other three are
// troubleshooting switches of the settings dialog that last until the program exits.
// A transfer start request copies them when it is prepared, so a change applies to
// the transfers prepared afterwards.

// A drop starts the transfer without the start dialog.
inline bool startTransferImmediately = false;
// The sending server reads no file data (bit 0 of the transfer flags cleared).
inline bool disableReads = false;
// The receiving server writes no file data (bit 1 of the transfer flags cleared).
inline bool disableWrites = false;
// Transfers are created without checkpoints.
inline bool disableCheckpoints = false;
