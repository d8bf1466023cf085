/*
 * Copies the five options between the struct and the settings store; load and save share one set
 * of key constants, so both address the same entries. Load normalises the NAT type and the port as
 * it reads them, so the struct can differ from the store until save writes it back.
 */
#include "localserversettings.h"

#include <QSettings>

namespace {

const QString kNatTraversalKey = QStringLiteral("server/natTraversalType");
const QString kReceivePortKey = QStringLiteral("server/receivePort");
const QString kTelemetryKey = QStringLiteral("server/telemetryEnabled");
const QString kSessionLogsKey = QStringLiteral("server/saveSessionLogs");
const QString kTracePacketsKey = QStringLiteral("server/tracePackets");

} // namespace

void LocalServerSettings::load(const QSettings& settings)
{
    const int nat = settings.value(kNatTraversalKey, 0).toInt();
    natTraversalType = nat == NatEnabled ? NatEnabled : NatDisabled;
    // Wraps modulo 65536: a stored 70000 becomes 4464 and -1 becomes 65535; text that is not a
    // number gives 0.
    receivePort = static_cast<uint16_t>(static_cast<unsigned int>(settings.value(kReceivePortKey, 0).toInt()));
    telemetryEnabled = settings.value(kTelemetryKey, false).toBool();
    saveSessionLogs = settings.value(kSessionLogsKey, false).toBool();
    tracePackets = settings.value(kTracePacketsKey, false).toBool();
}

void LocalServerSettings::save(QSettings& settings) const
{
    settings.setValue(kReceivePortKey, int(receivePort));
    settings.setValue(kNatTraversalKey, natTraversalType);
    settings.setValue(kTelemetryKey, telemetryEnabled);
    settings.setValue(kSessionLogsKey, saveSessionLogs);
    settings.setValue(kTracePacketsKey, tracePackets);
}

bool LocalServerSettings::operator==(const LocalServerSettings& other) const
{
    // A new option has to be compared here too, since operator!= only negates this result.
    return natTraversalType == other.natTraversalType && receivePort == other.receivePort
        && telemetryEnabled == other.telemetryEnabled && saveSessionLogs == other.saveSessionLogs
        && tracePackets == other.tracePackets;
}
