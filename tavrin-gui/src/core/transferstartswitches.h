#pragma once
// The process-wide switches of a transfer start, shared by the send and receive page,
// the transfer start request and the settings dialog. GUI thread only; a request
// copies them when it is prepared.

// A drop starts the transfer without the start dialog; the page keeps it in
// "sendReceive/startTransferImmediately" across runs.
extern bool startTransferImmediately;

// Troubleshooting switches, false in every run and never stored: the sender does not
// read file data, the receiver does not write it, the transfer keeps no checkpoints.
extern bool disableReads;
extern bool disableWrites;
extern bool disableCheckpoints;
