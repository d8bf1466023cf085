#pragma once
// The pieces of the client's start-up and shut-down that only main uses: the
// verified loopback socket pair handed to the Local server, its launch with its
// command line, the log sink, the session-log folder and its pruning.

#include "core/version.h"
#include "netsocket.h"
#include "process.h"

#include <QString>

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QObject;
class QSettings;
class StatusMessage;

// A listener on 127.0.0.1 and the two ends of one connection to it. Destroying the
// pair closes whatever it still holds.
struct LoopbackSocketPair {
    zv::NetSocket listener;
    zv::NetSocket serverEnd;
    zv::NetSocket clientEnd;
};

// The start-up settings of the Local server, read from the settings store.
struct EmbeddedServerSettings {
    uint16_t receivePort = 0;  // 0, or 1024 and above
    bool natTraversal = false;
    bool telemetryEnabled = false;
    bool saveSessionLogs = false;
    bool tracePackets = false;
};

EmbeddedServerSettings readEmbeddedServerSettings(const QSettings& settings);

// What became of a settings store file that could not be read.
struct DamagedSettings {
    QString file;   // the store's file
    QString aside;  // where it was moved; empty when it could not be moved
};

// Checks the settings store's file as the client reads it. When QSettings cannot
// read it (a format or an access error), it is moved aside to NAME.damaged, replacing
// an older one, so that the run starts on defaults and no save merges into it; the
// move is logged. Nothing for a readable or a missing file.
std::optional<DamagedSettings> setAsideDamagedSettings(const QString& file);

// The report of a damaged settings file for the status bar and the log panel.
StatusMessage damagedSettingsMessage(const DamagedSettings& damaged);

// Fills all three sockets, or leaves the pair empty and returns false.
bool createLoopbackSocketPair(LoopbackSocketPair& pair);

// The second half of createLoopbackSocketPair: up to three attempts to accept and
// verify the non-blocking `client`'s own connection to `listener`. A connection that
// another process made first is dropped and the next attempt goes on. On success all
// three sockets, blocking again, move into `pair`.
bool acceptLoopbackClient(zv::NetSocket& listener, zv::NetSocket& client, LoopbackSocketPair& pair);

// True when the two non-blocking sockets are the two ends of one connection: their
// addresses match crosswise and each end receives the random value the other sent.
bool verifySocketPair(const zv::NetSocket& client, const zv::NetSocket& server);

// The Local server's argument vector, program first.
std::vector<std::string> embeddedServerArguments(const boost::filesystem::path& executableFolder,
                                                 int listenerHandle, int connectionHandle,
                                                 uint16_t receivePort, bool natTraversal,
                                                 bool tracePackets, const std::string& logPath,
                                                 bool telemetryEnabled);

// Starts the Local server with a fresh socket pair; on success `connection` holds the
// client's end. An empty log path means no session log.
bool launchEmbeddedServer(zv::Process& process, const boost::filesystem::path& executableFolder,
                          zv::NetSocket& connection, uint16_t receivePort, bool natTraversal,
                          bool tracePackets, const std::string& logPath, bool telemetryEnabled);

// Gives the Local server 5 s (7 s with NAT traversal) to end after its "terminate",
// and kills it when it has not; a killed server not gone within 2 s is left for the
// system to collect, so that the client ends (and frees its lock) all the same.
void stopEmbeddedServer(zv::Process& process, bool natTraversal);

// The logger's callback: each line, time-stamped, into the crash report's ring.
void logSink(void* callbackData, int level, const char* line);

// Creates the folder and its parents; false (and an Error line) when that failed.
bool createDirectoryLogged(const boost::filesystem::path& folder);

// Deletes all but the ten newest regular files of the folder.
void rollLogs(const boost::filesystem::path& logsFolder);

// Build date and time, platform, configuration and revision, for crash reports.
std::string crashVersionText();

// SIGTERM, SIGINT and SIGHUP close all windows from the event loop, so that a session
// end or a kill request still runs the normal shut-down (and stops the Local server).
// catchTerminationSignals runs first, early in start-up: a signal that arrives before
// the event loop is kept until closeWindowsOnTerminationSignals hands it to the loop.
void catchTerminationSignals();
void closeWindowsOnTerminationSignals(QObject* parent);
