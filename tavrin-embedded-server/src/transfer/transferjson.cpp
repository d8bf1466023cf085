/*
 * Turns in-memory records into new JSON objects, keeping no state between calls. The transfer
 * record and its checkpoint both walk forEachTransferField and pick fields by their use tag, so
 * the two share their keys and a field added to that list needs no change here. Both pass values
 * through storedValue, which turns the status into its word. The other builders set their keys by
 * hand.
 */
#include "transferjson.h"

#include "util/jsonbuild.h"

#include <algorithm>
#include <type_traits>

namespace zv::tavrin::server::transferjson {

namespace {

// A record field as JSON holds it: the status as its word, the rest as they are.
template <typename T> const T& storedValue(const T& value)
{
    return value;
}

// Being no template, this overload wins over the one above for a TransferStatus, so the enum's
// number never reaches the JSON.
const char* storedValue(TransferStatus status)
{
    return transferStatusWord(status);
}

} // namespace

double kbit(double bytesPerSecond)
{
    // Bytes to bits, then to thousands of bits: 125000 bytes/s gives 1000 kbit/s.
    return bytesPerSecond * 8.0 / 1000.0;
}

JsonNode destination(const Destination& d, uint64_t snapshotTime)
{
    JsonNode o = json::object();
    json::set(o, "destinationId", d.destinationId);
    json::set(o, "destinationAddress", d.address);
    json::set(o, "destinationIP", d.ip);
    json::set(o, "destinationPort", static_cast<unsigned>(d.port));
    json::set(o, "lastDestinationServerId", d.lastDestinationServerId);
    json::set(o, "snapshotTime", snapshotTime);
    // A receive or send stamped after the snapshot was taken is reported as of it.
    json::set(o, "lastSendTime", std::min(d.lastSendTime, snapshotTime));
    // With a snapshot at 500, a receive stamped 510 reads 500 and one stamped 480 stays 480.
    json::set(o, "lastRecvTime", std::min(d.lastRecvTime, snapshotTime));
    json::set(o, "sendRateAverage", d.sendRateAverage);
    json::set(o, "encryptionEnabled", d.encryptionEnabled);
    JsonNode lanes = json::object();
    for (const auto& lane : DestinationStore::priorityLanes()) {
        json::set(lanes, lane.first, lane.second);
    }
    json::set(o, "priorityLanes", std::move(lanes));
    return o;
}

JsonNode manifest(const Manifest& m)
{
    JsonNode o = json::object();
    json::set(o, "manifestId", m.manifestId);
    json::set(o, "totalFiles", m.totalFiles);
    json::set(o, "totalSize", m.totalSize);
    // Any state other than Ready or Failed reads as "building".
    json::set(o, "state",
              m.state == ManifestState::Ready        ? "ready"
                  : m.state == ManifestState::Failed ? "failed"
                                                     : "building");
    return o;
}

JsonNode transfer(const TransferRecord& t, uint64_t snapshotTime)
{
    JsonNode o = json::object();
    forEachTransferField(t, [&o](const char* key, const auto& value, TransferFieldUse use) {
        // A startTime of 0 arrives tagged Checkpoint, so it matches neither branch and its key is
        // absent.
        if (use == TransferFieldUse::Both) {
            json::set(o, key, storedValue(value));
        } else if constexpr (std::is_same_v<std::decay_t<decltype(value)>, double>) {
            if (use == TransferFieldUse::RecordRate) {
                json::set(o, key, kbit(value));
            }
        }
    });
    json::set(o, "snapshotTime", snapshotTime);
    return o;
}

JsonNode checkpoint(const TransferRecord& t)
{
    JsonNode o = json::object();
    forEachTransferField(t, [&o](const char* key, const auto& value, TransferFieldUse use) {
        // Rates are skipped, while unknown times are written as 0.
        if (use == TransferFieldUse::Both || use == TransferFieldUse::Checkpoint) {
            json::set(o, key, storedValue(value));
        }
    });
    return o;
}

JsonNode event(const Event& e)
{
    JsonNode o = json::object();
    json::set(o, "_event", e.name);
    json::set(o, "_timestamp", e.timestamp);
    json::set(o, "transferId", e.transferId);
    for (const auto& member : e.members) {
        // The visitor passes each member on in the type it holds, with no unit conversion.
        std::visit([&](const auto& value) { json::set(o, member.first, value); }, member.second);
    }
    return o;
}

JsonNode link(const SharedLink& l, uint64_t totalSize)
{
    JsonNode o = json::object();
    json::set(o, "token", l.token);
    json::set(o, "description", l.description);
    json::set(o, "owner", l.owner);
    json::set(o, "creationTime", l.creationTime);
    json::set(o, "expiryTime", l.expiryTime);
    json::set(o, "downloadCount", static_cast<unsigned>(l.downloadCount));
    json::set(o, "downloadLimit", static_cast<unsigned>(l.downloadLimit));
    json::set(o, "passwordRequired", l.passwordRequired);
    json::set(o, "manifestId", l.manifestId);
    json::set(o, "totalSize", totalSize);
    return o;
}

} // namespace zv::tavrin::server::transferjson
