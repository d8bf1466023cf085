#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::tavrin::server {

// The command line of the server, in its two modes:
//   server      the Local server the client starts, with two inherited sockets
//   standalone  a server started by hand, used as a remote location
// plus the helper mode hash-password.
class ServerConfig final
{
public:
    enum class Mode { Local, Standalone, HashPassword, Help };

    struct ListenAddress
    {
        std::string host; // dotted IPv4
        std::uint16_t port = 0;
    };

    // Parses argv (argv[0] is skipped). On failure returns nullopt and sets `error`
    // (the caller prints it and exits with code 2). `warnings` receives the notes
    // for ignored options (Local mode logs them and goes on).
    static std::optional<ServerConfig> parse(int argc, const char* const* argv, std::string& error,
                                             std::vector<std::string>& warnings);

    // The --help texts.
    static std::string usage();
    static std::string standaloneUsage();

    Mode mode = Mode::Help;
    bool helpStandalone = false;

    // Local mode
    int listenerFd = -1;
    int connectionFd = -1;
    bool natTraversal = false;
    std::string clientRevision;
    bool disableTelemetry = false;

    // Both modes
    std::uint16_t recvPort = 0;
    bool tracePackets = false;
    // Tests: the socket buffer sizes to report instead of the system's (0 = real ones).
    std::uint64_t reportBufferSize = 0;
    // How long a frame may take from its first byte to its last, on both ports.
    int frameDeadlineMs = 30 * 1000;
    // How long a connection may take from its accept to its login, on both ports.
    int loginDeadlineMs = 30 * 1000;
    // The longest a login's outcome is held back after its address's failures.
    int loginMaxDelayMs = 30 * 1000;
    // What one user may hold at once: destinations (each may have a UDP socket of
    // its own) and transfers that have not finished (each has a thread and a
    // connection while it runs).
    std::size_t maxDestinationsPerUser = 64;
    std::size_t maxTransfersPerUser = 64;
    // How long the part files of a transfer that stopped are kept for it to go on.
    std::uint64_t keepPartFilesSeconds = 24 * 60 * 60;
    // How long a receive credential lives without a login, and unused after its
    // issue (tests shorten them).
    std::uint64_t credentialIdleSeconds = 24 * 60 * 60;
    std::uint64_t credentialFirstUseSeconds = 10 * 60;
    // Data connections the receiver serves at once from one address (tests lower it).
    std::uint64_t maxDataConnectionsPerAddress = 32;
    // What one user's manifests may hold: items, and bytes of that user's state
    // file (tests lower them).
    std::uint64_t maxManifestItemsPerUser = 500000;
    std::uint64_t maxManifestBytesPerUser = 64u * 1024u * 1024u;
    // The bytes the part-file records of one receiving user may take in their
    // state file; beyond it a stopped transfer's part files go (tests lower it).
    std::uint64_t maxPartFileBytesPerUser = 64u * 1024u * 1024u;
    // The bytes of finished job results one user's connections keep together
    // until they are fetched; beyond it the oldest is dropped (tests lower it).
    std::uint64_t maxKeptResultBytesPerUser = 256u * 1024u * 1024u;
    std::uint64_t maxKeptResultBytes = 1024u * 1024u * 1024u; // all users together
    std::string logPath;

    // Standalone mode
    std::vector<ListenAddress> listen;
    std::string tlsCert;
    std::string tlsKey;
    std::vector<std::string> roots;
    std::string usersFile;
    std::string stateDir;
    std::string recvAddress = "0.0.0.0";
    std::string serverName;
    std::string externalAddress;

    bool isLocal() const { return mode == Mode::Local; }
};

} // namespace zv::tavrin::server
