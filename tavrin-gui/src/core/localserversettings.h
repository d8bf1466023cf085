#pragma once

#include <cstdint>

class QSettings;

// The Local server's options in the settings store (the "server/" keys). Start-up
// reads them when it launches the Local server, so a change takes effect at the next
// start.
struct LocalServerSettings final
{
    enum NatTraversal : int {
        NatDisabled = 0,
        NatEnabled = 1,
    };

    // Absent keys give the defaults below; a port is taken as its low 16 bits, and a
    // NAT type other than 0 or 1 counts as the default.
    void load(const QSettings& settings);
    // Writes all five keys.
    void save(QSettings& settings) const;

    bool operator==(const LocalServerSettings& other) const;
    bool operator!=(const LocalServerSettings& other) const { return !(*this == other); }

    int natTraversalType = NatDisabled;
    uint16_t receivePort = 0;  // 0: the Local server picks a free port
    bool telemetryEnabled = false;
    bool saveSessionLogs = false;
    bool tracePackets = false;
};
