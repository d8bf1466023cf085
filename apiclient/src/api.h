#pragma once
// One client connection to one Tavrin server: connect and secure it, send one request
// at a time and wait for its response (skipping heartbeats), probe liveness, let
// another thread interrupt a blocked call, close. Every API method is one member that
// writes the request envelope and its parameters in a fixed order.
//
// Connection, frame and transport failures throw APIError and leave the connection
// closed; a request the server refuses returns false with the server's message.

#include "apierror.h"
#include "apiresponse.h"
#include "apisocket.h"
#include "framecodec.h"
#include "privatestring.h"
#include "readwritelock.h"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv {
class JsonWriter;
class NetSocket;
} // namespace zv

// One item of a manifest in the "mappings" form: its source on the sending server and,
// when `flags` is not 0, its flags, size and access.
struct ManifestMapping final {
    boost::filesystem::path source;
    std::uint16_t flags = 0;
    std::uint64_t size = 0;
    std::uint32_t access = 0;
};

namespace zv::tavrin {

using TransferId = std::string;
using ManifestId = std::string;

// The login a receiving server issues for one transfer: what a sending server gets in
// place of any user's password. The secret is held only in its protected form.
struct ReceiveCredential final {
    std::string userName; // the credential's name; no secret
    PrivateString password;
};

// Source path -> destination path ("fileMappings" form).
using FileMappings = std::map<boost::filesystem::path, boost::filesystem::path>;
// Path inside the manifest (its name on the receiving side) -> item ("mappings" form).
using ManifestMappings = std::map<boost::filesystem::path, ManifestMapping>;

class API final {
public:
    static constexpr int kApiVersion = 27;
    static constexpr std::string_view heartbeatText = kHeartbeatPayload;
    static constexpr int kConnectTimeoutMs = 10000;
    // How often a connect in progress looks for an interrupt().
    static constexpr int kConnectWaitSliceMs = 50;
    static constexpr int kReceiveTimeoutMs = 15000;
    // Most values a response may hold, a guard against a peer that would have us build
    // gigabytes of tree. A listing costs six values an entry, so a real folder of
    // 1,000,000 entries (6,000,000 values) passes with room to spare; a larger response
    // fails its call alone, and the connection stays usable.
    static constexpr std::size_t kMaxResponseValues = 8u * 1024u * 1024u;
    // Most bytes a response frame may hold, before and after inflating: a listing of
    // kMaxResponseValues / 6 entries with names of 150 bytes and more. A larger frame
    // is a protocol error and closes the connection: its body is never read.
    static constexpr std::uint32_t kMaxResponseBytes = 256u * 1024u * 1024u;
    // Most targets one receive credential lists, and most bytes their paths hold in
    // all: a receiving server takes no larger list, and a request of that size still
    // fits well within what a server inflates.
    static constexpr std::size_t kMaxReceiveTargets = 100000;
    static constexpr std::size_t kMaxReceiveTargetBytes = 16u * 1024u * 1024u;
    // Longest credential name taken from a receiving server: the name is kept in the
    // settings and logged.
    static constexpr std::size_t kMaxCredentialNameBytes = 256;

    using Deadline = std::chrono::steady_clock::time_point;

    // While alive, every request on the connection must have its whole response,
    // heartbeats included, by `limit` after construction; a later one fails like a
    // broken connection ("Failed to receive response: Timed out"). Bounds the calls
    // a GUI thread waits for. Nested limits keep the earlier deadline.
    class TimeLimit final {
    public:
        TimeLimit(API& api, std::chrono::milliseconds limit);
        ~TimeLimit();
        TimeLimit(const TimeLimit&) = delete;
        TimeLimit& operator=(const TimeLimit&) = delete;

    private:
        API& mApi;
        std::optional<Deadline> mPrevious;
    };

    API() = default;
    ~API();
    API(const API&) = delete;
    API& operator=(const API&) = delete;

    // Connection. connect and establishSecurity throw APIError.
    void connect(const std::string& host, std::uint16_t port, int keepAliveSeconds);
    void establishSecurity(zv::NetSocket& socket, const std::string& hostName);
    void close();
    bool connected() const { return mSocket.isOpen(); }
    // The value cap of this connection's responses (tests lower it to show a response
    // past it without building one of millions of values).
    void setMaxResponseValues(std::size_t limit) { mMaxResponseValues = limit; }
    bool isSecure() const { return mSocket.isSecure(); }
    // Never blocks: a zero-time poll and a non-blocking peek.
    bool isAlive();
    // From another thread: shuts the receive side down so that a blocked call returns,
    // or makes a connect in progress give up within kConnectWaitSliceMs. With nothing
    // to interrupt it returns false and the next connect gives up at once, so that a
    // stop that comes just before a connect is not lost.
    bool interrupt();

    // Envelopes.
    bool sendRequest(const std::string& request, ApiResponse* response);
    bool sendAsyncRequest(const std::string& request, std::uint64_t* requestId, ApiResponse* response);
    static void beginRequest(zv::JsonWriter& writer, const char* name, bool compress);
    static std::string endRequest(zv::JsonWriter& writer);
    // A response frame's text into `response`; its result stays in the parsed
    // document, which the response keeps. False, with `response` untouched, when the
    // text holds more than `maxValues` values.
    static bool parseResponse(const std::string& payload, ApiResponse& response,
                              std::size_t maxValues = kMaxResponseValues);
    // The envelope into `response`, with a copy of "return".
    static void parseResponse(const zv::JsonNode& node, ApiResponse& response);
    static std::string buildRawRequest(const std::string& name, const std::string& parameters);
    static std::string lastSocketErrorText();
    // The message of a call whose response held more than `maxValues` values.
    static std::string tooLargeText(std::size_t maxValues);

    // API methods. Optional parameters are pointers: null leaves the key out.
    bool terminate();
    bool authAsync(const std::string* userName, const std::string* password, const std::string* token,
                   const std::string* tokenSession, std::uint64_t* requestId, ApiResponse* response = nullptr);
    bool superuser();
    bool getServerInfo(ApiResponse* response);
    bool getThirdPartyLicenses(ApiResponse* response);
    bool updateBandwidthLimits(const bool* incomingLimitActive, const float* incomingRateLimit,
                               const bool* outgoingLimitActive, const float* outgoingRateLimit);
    // The caps as applied: the four keys of updateBandwidthLimits.
    bool getBandwidthLimits(ApiResponse* response);
    bool getRequestStatus(std::uint64_t requestId, ApiResponse* response);
    bool getRequestResult(std::uint64_t requestId, ApiResponse* response);
    bool getEventLog(const std::uint64_t* before, const std::uint64_t* after, ApiResponse* response);

    bool createDestination(const std::string& destinationAddress, const double* sendRateMax,
                           const std::uint16_t* destinationPort, const bool* authenticateDestination,
                           const std::string* destinationPublicKey, const int* senderPort, const bool* exclusive,
                           ApiResponse* response);
    bool getDestinations(ApiResponse* response);
    bool deleteDestination(const std::string& destinationId);

    bool createManifest(const FileMappings& fileMappings, ApiResponse* response);
    bool createManifest(const ManifestMappings& mappings, const std::int16_t* symlinkOptions,
                        ApiResponse* response);
    bool getManifest(const ManifestId& manifestId, ApiResponse* response);
    bool getManifests(const unsigned* limit, ApiResponse* response);
    bool getManifestFiles(const ManifestId& manifestId, ApiResponse* response);
    bool deleteManifest(const ManifestId& manifestId);
    bool waitForManifest(const ManifestId& manifestId, ApiResponse* response);

    bool createSharedToken(const ManifestId& manifestId, const std::string* password, const unsigned* downloadLimit,
                           const unsigned* timeLimitSeconds, const std::string* description, ApiResponse* response);
    bool getSharedTokens(ApiResponse* response);
    bool deleteSharedToken(const std::string& token);

    bool createTransfer(const std::string& destinationId, const ManifestId& manifestId,
                        const std::string* destinationPath, const int* transferFlags,
                        const unsigned* checkpointFrequencySeconds, const std::string* userName,
                        const std::string* password, ApiResponse* response);
    // The raw request for a receive credential with "destinationPath" alone (none:
    // a transfer that writes nothing), for tools that read the reply themselves; the
    // client asks with the forms below, which say what the credential opens and take
    // its secret into the protected form.
    bool createReceiveCredential(const std::string* destinationPath, ApiResponse* response);
    // The login for a drop: it opens exactly `targets` (the target paths of the
    // manifest's items as the sending server will name them, absolute or relative to
    // `destinationPath`) and the folders they need beneath `destinationPath`. At most
    // kMaxReceiveTargets targets of kMaxReceiveTargetBytes in all; a larger list is
    // not sent (false, with the reason in `response`).
    // Whether a list of targets is within those two bounds.
    static bool receiveTargetsFit(const std::vector<std::string>& targets);
    bool createReceiveCredential(const std::string& destinationPath, const std::vector<std::string>& targets,
                                 ReceiveCredential& credential, ApiResponse* response = nullptr);
    // The login for a link download into `newFolder`, an empty folder this session
    // has just made for it: it creates what the link holds beneath it, and replaces
    // nothing that was there before.
    bool createNewFolderReceiveCredential(const std::string& newFolder, ReceiveCredential& credential,
                                          ApiResponse* response = nullptr);
    // The login for a transfer that writes nothing (the connection test's).
    bool createNoWriteReceiveCredential(ReceiveCredential& credential, ApiResponse* response = nullptr);
    // Ends the credential named `userName` on this (receiving) server: sent once the
    // sending server's record of its transfer has ended.
    bool revokeReceiveCredential(const std::string& userName, ApiResponse* response = nullptr);
    // A credential's "userName" and "password" from the result of a creation: both
    // must be non-empty strings, the name no longer than kMaxCredentialNameBytes.
    // Every string of `result` is wiped on the way.
    static bool takeReceiveCredential(zv::JsonNode& result, ReceiveCredential& credential);
    bool getTransfers(ApiResponse* response);
    bool deleteTransfer(const TransferId& transferId, ApiResponse* response = nullptr);
    bool failTransfer(const TransferId& transferId, const std::string* message, ApiResponse* response = nullptr);
    bool waitForTransfer(const TransferId& transferId, ApiResponse* response);
    bool schedulePingAsync(const std::string& destinationId, int pingCount, std::uint64_t* requestId,
                           ApiResponse* response);

    bool duAsync(const std::string& path, std::uint64_t* requestId, ApiResponse* response);
    bool lsAsync(const std::string& path, bool directory, std::uint64_t* requestId, ApiResponse* response);
    bool lsRootsAsync(std::uint64_t* requestId, ApiResponse* response);
    bool mkdirAsync(const std::string& path, std::uint64_t* requestId, ApiResponse* response);
    bool rmAsync(const std::string& path, std::uint64_t* requestId, ApiResponse* response);
    bool mvAsync(const std::string& path, const std::string& newPath, std::uint64_t* requestId,
                 ApiResponse* response);

    bool suspendTransferAsync(const TransferId& transferId, std::uint64_t* requestId, ApiResponse* response = nullptr);
    bool resumeTransferAsync(const TransferId& transferId, std::uint64_t* requestId, ApiResponse* response = nullptr);
    bool setTransferPriorityAsync(const TransferId& transferId, const unsigned* priority,
                                  const std::string* priorityLane, std::uint64_t* requestId,
                                  ApiResponse* response = nullptr);
    bool setTransferSendRateMaxAsync(const TransferId& transferId, double sendRateMax, std::uint64_t* requestId,
                                     ApiResponse* response = nullptr);

    bool sendDiscoverPacketAsync(std::uint64_t discoverId, const std::string& destinationAddress,
                                 const std::uint16_t* destinationPort, std::uint64_t* requestId,
                                 ApiResponse* response);
    bool recvDiscoverPacketAsync(float timeoutSeconds, std::uint64_t* requestId, ApiResponse* response);

    // Synchronous wrappers: the job is started, then its result fetched; true only
    // when both succeed. A refused start sends nothing more. `response`, when given,
    // holds the last answer (the refusal, or the job's result).
    bool auth(const std::string& userName, const std::string& password, ApiResponse* response = nullptr);
    bool mkdir(const std::string& path, ApiResponse* response = nullptr);
    bool suspendTransfer(const TransferId& transferId);
    bool setTransferPriority(const TransferId& transferId, const unsigned* priority, const std::string* priorityLane,
                             ApiResponse* response = nullptr);
    bool setTransferSendRateMax(const TransferId& transferId, double sendRateMax, ApiResponse* response = nullptr);

    // The path form every "path" parameter of a manifest takes: generic, every
    // backslash a slash, UTF-8.
    static std::string apiPath(const boost::filesystem::path& path);

private:
    // "success", "message" and "errorType"; the result is left empty.
    static void readEnvelope(const zv::JsonNode& node, ApiResponse& response);
    [[noreturn]] void throwError(const std::string& message);
    // Receives the next frame within the time limit, if one is set.
    void receiveResponseFrame(std::string& payload);
    // Sends a request whose text holds a secret and wipes the text afterwards.
    bool sendSecretRequest(std::string& request, std::uint64_t* requestId, ApiResponse* response, bool async);
    // The exchange of sendRequest; `payload` keeps the response text for the caller.
    bool exchange(const std::string& request, std::string& payload, ApiResponse* response);
    // Sends a request whose response holds a receive credential and takes it, wiping
    // the response text and the password in its tree.
    bool requestReceiveCredential(const std::string& request, ReceiveCredential& credential, ApiResponse* response);

    // Lets a test hold mLock from another thread, as interrupt() does.
    friend class ApiLockProbe;

    ApiSocket mSocket;
    zv::ReadWriteLock mLock;
    std::atomic<bool> mConnecting{false};
    std::atomic<bool> mConnectInterrupted{false};
    bool mCompress = true;
    std::size_t mMaxResponseValues = kMaxResponseValues;
    std::optional<Deadline> mDeadline;
    // The receive time-out the socket has now: the deadline shortens it.
    int mReceiveTimeoutMs = kReceiveTimeoutMs;
};

} // namespace zv::tavrin

using SharedApi = std::shared_ptr<zv::tavrin::API>;
