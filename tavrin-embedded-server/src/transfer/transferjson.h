#pragma once

// The records of destinations, manifests, transfers, events and links as the
// client reads them: keys, JSON types and units (records in kbit/s, events in
// bytes/s, times in µs, unknown times left out rather than sent as null); and a
// transfer's checkpoint as the state folder keeps it.

#include "jsonnode.h"
#include "state/destinationstore.h"
#include "state/eventlog.h"
#include "state/manifeststore.h"
#include "state/sharedlinkstore.h"
#include "transferengine.h"

namespace zv::tavrin::server::transferjson {

JsonNode destination(const Destination& d, uint64_t snapshotTime);
JsonNode manifest(const Manifest& m);
JsonNode transfer(const TransferRecord& t, uint64_t snapshotTime);
// The fields a transfer's checkpoint keeps in the state folder (all times, no rates).
JsonNode checkpoint(const TransferRecord& t);
JsonNode event(const Event& e);
JsonNode link(const SharedLink& l, uint64_t totalSize);

// kbit/s from bytes/s.
double kbit(double bytesPerSecond);

} // namespace zv::tavrin::server::transferjson
