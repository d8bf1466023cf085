#pragma once

#include "api.h"

#include <QString>

#include <cstdint>
#include <string>

// Route discovery finds the public address and UDP port at which one server (the
// prober) is seen by another (the listener), through any address translation on the
// way, and opens that path. The client sends no packet itself: it asks the listener
// to wait for a discovery packet and the prober to send them, both over API
// connections that are connected and logged in.
//
// Runs on a worker thread and blocks. Not interruptible by itself: an owner that
// stops it interrupts the connection the thread waits on, which ends the exchange
// through its failure path. The exchange is bounded: it gives up when the listener
// has not finished within kListenTimeoutSeconds plus kGraceSeconds.

// The outcome of one exchange.
struct DiscoveryResult final
{
    static constexpr float kListenTimeoutSeconds = 10.0f;
    static constexpr int kGraceSeconds = 5;
    static constexpr int kStatusPollPauseMs = 500;

    // Asks `prober` to send one discovery packet of this exchange to the address and
    // port; its answer whether the packet went out. Throws zv::tavrin::APIError when a
    // connection breaks.
    bool sendDiscoverPacket(const std::string& destinationAddress, std::uint16_t destinationPort,
                            zv::tavrin::API& prober) const;

    bool success = false;
    QString message; // why it failed; empty on success
    std::string address; // the prober as the listener saw it
    std::uint16_t port = 0;
    std::uint16_t receiverPort = 0; // the listener's, 0 when it reports none
    std::uint64_t discoverId = 0;
    std::int32_t attempts = 0;
    std::int32_t packetsSent = 0;
    double elapsedMs = 0.0;
};

// One exchange; never throws.
DiscoveryResult runRouteDiscovery(zv::tavrin::API& listener, const std::string& listenerAddress,
                                  zv::tavrin::API& prober);

// runRouteDiscovery, timed into elapsedMs.
DiscoveryResult discoverNetworkRoute(zv::tavrin::API& listener, const std::string& listenerAddress,
                                     zv::tavrin::API& prober);

// discoverNetworkRoute, with its summary appended to an HTML report: "`label` N ms,
// S/A discovery packets sent. ", then the route line (also left in `message`) or why
// no address was found. Values that come from the servers are escaped.
DiscoveryResult reportRouteDiscovery(zv::tavrin::API& listener, const std::string& listenerAddress,
                                     zv::tavrin::API& prober, QString& report, const QString& label);
