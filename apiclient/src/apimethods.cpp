// The API methods: one request name each, parameters in a fixed order, optional ones
// left out when absent.

#include "api.h"

#include "jsonwriter.h"
#include "platform.h"

#include <algorithm>
#include <vector>

namespace zv::tavrin {

namespace {

// Writes "key": value for each parameter; the overloads give each its JSON type.
class Parameters final {
public:
    explicit Parameters(zv::JsonWriter& writer) : mWriter(writer) {}

    // An empty value is still written, as "key":"". A key is left out only through the pointer
    // overloads below, so an empty string and an absent parameter stay distinct on the wire.
    void string(const std::string& key, const std::string& value)
    {
        mWriter.Key(key);
        mWriter.String(value);
    }
    void boolean(const std::string& key, bool value)
    {
        mWriter.Key(key);
        mWriter.Bool(value);
    }
    // Takes the narrower integer types by conversion to 64 bits, which keeps their value: a 32-bit
    // unsigned 4294967295 stays positive here, where a 32-bit signed parameter could not hold it.
    void integer(const std::string& key, std::int64_t value)
    {
        mWriter.Key(key);
        mWriter.Int64(value);
    }
    // Kept apart from integer() because half the range of an unsigned 64-bit value, from
    // 9223372036854775808 up, does not fit std::int64_t. Request ids and file sizes go through
    // here.
    void uint64(const std::string& key, std::uint64_t value)
    {
        mWriter.Key(key);
        mWriter.Uint64(value);
    }
    void number(const std::string& key, double value)
    {
        mWriter.Key(key);
        mWriter.Double(value);
    }

    // Optional parameters: nothing is written for a null pointer.
    void string(const std::string& key, const std::string* value)
    {
        if (value)
            string(key, *value);
    }
    // This overload must exist for pointers: without it a const bool* would convert silently to
    // bool, so a null would be sent as false and a pointer to false as true.
    void boolean(const std::string& key, const bool* value)
    {
        if (value)
            boolean(key, *value);
    }
    // A template, so that pointers to short, int and unsigned parameters share one body. Plain
    // values never match it and go to the std::int64_t overload, which this one calls after the
    // null check.
    template <typename T>
    void integer(const std::string& key, const T* value)
    {
        if (value)
            integer(key, static_cast<std::int64_t>(*value));
    }
    void uint64(const std::string& key, const std::uint64_t* value)
    {
        if (value)
            uint64(key, *value);
    }
    // Accepts both float and double pointers. A float is widened, not rounded: 0.1f reaches the
    // writer as about 0.100000001490116, not as 0.1.
    template <typename T>
    void number(const std::string& key, const T* value)
    {
        if (value)
            number(key, static_cast<double>(*value));
    }

    // An empty vector still writes the key with an empty array. There is no pointer form, so a
    // caller that wants the key absent must not call this.
    void strings(const std::string& key, const std::vector<std::string>& values)
    {
        mWriter.Key(key);
        mWriter << zv::JsonWriter::StartArray;
        for (const std::string& value : values)
            mWriter.String(value);
        mWriter << zv::JsonWriter::EndArray;
    }

    // A nested object under `key`, closed by endObject().
    void beginObject(const std::string& key)
    {
        mWriter.Key(key);
        mWriter << zv::JsonWriter::StartObject;
    }
    // Must be called once for each beginObject() and before Request::text(), which closes exactly
    // the two objects that the envelope opened. With a nested object left open, those two closings
    // would end the wrong levels.
    void endObject() { mWriter << zv::JsonWriter::EndObject; }

private:
    // A reference, so this object has no state of its own: whatever is called next writes at the
    // writer's current position, inside the innermost open object. The writer must outlive it.
    zv::JsonWriter& mWriter;
};

// One request under construction: the envelope opens here and closes in text().
class Request final {
private:
    zv::JsonWriter mWriter; // before `params`, which refers to it

public:
    // beginRequest() leaves two objects open, the request itself and its "parameters", so
    // everything written through `params` lands inside "parameters". With `compress` false the
    // "compressResponse" key is left out altogether rather than sent as false.
    Request(const char* name, bool compress) : params(mWriter) { API::beginRequest(mWriter, name, compress); }
    // Closes "parameters" and then the request, so it may be called once only, after the last
    // parameter. A second call would write two more closing marks after a complete document.
    std::string text() { return API::endRequest(mWriter); }
    // Before a password or key is written: what the writer leaves behind is wiped.
    void holdSecrets() { mWriter.holdSecrets(); }

    Parameters params;
};

} // namespace

std::string API::apiPath(const boost::filesystem::path& path)
{
    std::string text = path.generic_string();
    // On Linux a backslash is an ordinary character of a file name, and generic_string() leaves it
    // alone, so this replacement is what makes the result the same on each platform: a\b/c becomes
    // a/b/c.
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Takes the text by non-const reference because it wipes the caller's own string: the caller has
// to pass a named variable and must not use the text afterwards. With `async` false, `requestId`
// is ignored and may be null.
bool API::sendSecretRequest(std::string& request, std::uint64_t* requestId, ApiResponse* response, bool async)
{
    struct Wipe final {
        std::string& text;
        // A destructor, so the text is wiped when the exchange throws APIError as well as when it
        // returns. The return expression is evaluated first, so the request has been sent by the
        // time this runs.
        ~Wipe() { zv::secureWipe(text); }
    } wipe{request};
    return async ? sendAsyncRequest(request, requestId, response) : sendRequest(request, response);
}

bool API::terminate()
{
    Request request("terminate", mCompress);
    // With a null response the caller learns only whether the server accepted; the text of a
    // refusal is dropped. The same holds for the other calls here that pass nullptr.
    return sendRequest(request.text(), nullptr);
}

// Each of the four credentials is independent and left out when null, so the caller picks the kind
// of login by what it passes: auth() gives a name and password and leaves both token pointers
// null. A true result means that the job was started, not that the login was accepted.
bool API::authAsync(const std::string* userName, const std::string* password, const std::string* token,
                    const std::string* tokenSession, std::uint64_t* requestId, ApiResponse* response)
{
    Request request("authAsync", mCompress);
    request.holdSecrets();
    request.params.string("userName", userName);
    request.params.string("password", password);
    request.params.string("token", token);
    request.params.string("tokenSession", tokenSession);
    std::string text = request.text();
    return sendSecretRequest(text, requestId, response, true);
}

bool API::superuser()
{
    Request request("superuser", mCompress);
    return sendRequest(request.text(), nullptr);
}

bool API::getServerInfo(ApiResponse* response)
{
    Request request("getServerInfo", mCompress);
    return sendRequest(request.text(), response);
}

bool API::getThirdPartyLicenses(ApiResponse* response)
{
    Request request("getThirdPartyLicenses", mCompress);
    return sendRequest(request.text(), response);
}

// Each setting can be sent alone. A pointer to false is written as false, while a null pointer
// leaves the key out, so null must not be used to mean "off".
bool API::updateBandwidthLimits(const bool* incomingLimitActive, const float* incomingRateLimit,
                                const bool* outgoingLimitActive, const float* outgoingRateLimit)
{
    Request request("updateBandwidthLimits", mCompress);
    request.params.boolean("incomingLimitActive", incomingLimitActive);
    request.params.number("incomingRateLimit", incomingRateLimit);
    request.params.boolean("outgoingLimitActive", outgoingLimitActive);
    request.params.number("outgoingRateLimit", outgoingRateLimit);
    return sendRequest(request.text(), nullptr);
}

bool API::getBandwidthLimits(ApiResponse* response)
{
    Request request("getBandwidthLimits", mCompress);
    return sendRequest(request.text(), response);
}

bool API::getRequestStatus(std::uint64_t requestId, ApiResponse* response)
{
    Request request("getRequestStatus", mCompress);
    request.params.uint64("requestId", requestId);
    return sendRequest(request.text(), response);
}

bool API::getRequestResult(std::uint64_t requestId, ApiResponse* response)
{
    Request request("getRequestResult", mCompress);
    request.params.uint64("requestId", requestId);
    return sendRequest(request.text(), response);
}

// The two bounds are independent: either, both or neither may be given, and with both null the
// request goes out with an empty "parameters" object.
bool API::getEventLog(const std::uint64_t* before, const std::uint64_t* after, ApiResponse* response)
{
    Request request("getEventLog", mCompress);
    request.params.uint64("before", before);
    request.params.uint64("after", after);
    return sendRequest(request.text(), response);
}

// Only the address is required. The two ports have different C++ types, std::uint16_t and int, but
// both go through the integer() template and appear as plain JSON integers.
bool API::createDestination(const std::string& destinationAddress, const double* sendRateMax,
                            const std::uint16_t* destinationPort, const bool* authenticateDestination,
                            const std::string* destinationPublicKey, const int* senderPort, const bool* exclusive,
                            ApiResponse* response)
{
    Request request("send.createDestination", mCompress);
    request.params.string("destinationAddress", destinationAddress);
    request.params.number("sendRateMax", sendRateMax);
    request.params.integer("destinationPort", destinationPort);
    request.params.boolean("authenticateDestination", authenticateDestination);
    request.params.string("destinationPublicKey", destinationPublicKey);
    request.params.integer("senderPort", senderPort);
    request.params.boolean("exclusive", exclusive);
    return sendRequest(request.text(), response);
}

bool API::getDestinations(ApiResponse* response)
{
    Request request("send.getDestinations", mCompress);
    return sendRequest(request.text(), response);
}

bool API::deleteDestination(const std::string& destinationId)
{
    Request request("send.deleteDestination", mCompress);
    request.params.string("destinationId", destinationId);
    return sendRequest(request.text(), nullptr);
}

bool API::createManifest(const FileMappings& fileMappings, ApiResponse* response)
{
    Request request("send.createManifest", mCompress);
    request.params.beginObject("fileMappings");
    // The source path is the JSON key here and the destination its value, the reverse of the
    // "mappings" form below, where the key is the path on the receiving side.
    for (const auto& [source, destination] : fileMappings)
        request.params.string(apiPath(source).c_str(), apiPath(destination));
    request.params.endObject();
    return sendRequest(request.text(), response);
}

bool API::createManifest(const ManifestMappings& mappings, const std::int16_t* symlinkOptions,
                         ApiResponse* response)
{
    Request request("send.createManifest", mCompress);
    request.params.beginObject("mappings");
    for (const auto& [target, item] : mappings) {
        // An item without flags takes the short form, "target": "source", and its size and access
        // are not sent even when they are set. Any other flags value gives an object with "src",
        // "flags", "size" and "access".
        if (item.flags == 0) {
            request.params.string(apiPath(target).c_str(), apiPath(item.source));
            continue;
        }
        request.params.beginObject(apiPath(target));
        request.params.string("src", apiPath(item.source));
        request.params.integer("flags", item.flags);
        request.params.uint64("size", item.size);
        request.params.integer("access", item.access);
        request.params.endObject();
    }
    // Closes "mappings" before the next parameter, so that "symlinkOptions" becomes its neighbour
    // within "parameters" and is not taken for one more manifest item.
    request.params.endObject();
    request.params.integer("symlinkOptions", symlinkOptions);
    return sendRequest(request.text(), response);
}

bool API::getManifest(const ManifestId& manifestId, ApiResponse* response)
{
    Request request("send.getManifest", mCompress);
    request.params.string("manifestId", manifestId);
    return sendRequest(request.text(), response);
}

bool API::getManifests(const unsigned* limit, ApiResponse* response)
{
    Request request("send.getManifests", mCompress);
    request.params.integer("limit", limit);
    return sendRequest(request.text(), response);
}

bool API::getManifestFiles(const ManifestId& manifestId, ApiResponse* response)
{
    Request request("send.getManifestFiles", mCompress);
    request.params.string("manifestId", manifestId);
    return sendRequest(request.text(), response);
}

bool API::deleteManifest(const ManifestId& manifestId)
{
    Request request("send.deleteManifest", mCompress);
    request.params.string("manifestId", manifestId);
    return sendRequest(request.text(), nullptr);
}

// May block far longer than one receive time-out: exchange() drops each heartbeat frame and waits
// for the next, so the wait goes on while heartbeats arrive. A TimeLimit on the connection bounds
// it, heartbeats included. waitForTransfer() behaves the same way.
bool API::waitForManifest(const ManifestId& manifestId, ApiResponse* response)
{
    Request request("send.waitForManifest", mCompress);
    request.params.string("manifestId", manifestId);
    return sendRequest(request.text(), response);
}

bool API::createSharedToken(const ManifestId& manifestId, const std::string* password, const unsigned* downloadLimit,
                            const unsigned* timeLimitSeconds, const std::string* description,
                            ApiResponse* response)
{
    Request request("send.createSharedToken", mCompress);
    request.params.string("manifestId", manifestId);
    request.params.string("password", password);
    request.params.integer("downloadLimit", downloadLimit);
    request.params.integer("timeLimitSeconds", timeLimitSeconds);
    request.params.string("description", description);
    // A named string, because sendSecretRequest() wipes the text through a non-const reference; a
    // temporary would not bind to it.
    std::string text = request.text();
    return sendSecretRequest(text, nullptr, response, false);
}

bool API::getSharedTokens(ApiResponse* response)
{
    Request request("send.getSharedTokens", mCompress);
    return sendRequest(request.text(), response);
}

bool API::deleteSharedToken(const std::string& token)
{
    Request request("send.deleteSharedToken", mCompress);
    request.params.string("token", token);
    return sendRequest(request.text(), nullptr);
}

bool API::createTransfer(const std::string& destinationId, const ManifestId& manifestId,
                         const std::string* destinationPath, const int* transferFlags,
                         const unsigned* checkpointFrequencySeconds, const std::string* userName,
                         const std::string* password, ApiResponse* response)
{
    Request request("send.createTransfer", mCompress);
    // Comes before the first parameter, although the password is the last one, so that the setting
    // covers all that the writer holds for this request.
    request.holdSecrets();
    request.params.string("destinationId", destinationId);
    request.params.string("manifestId", manifestId);
    request.params.string("destinationPath", destinationPath);
    request.params.integer("transferFlags", transferFlags);
    request.params.integer("checkpointFrequencySeconds", checkpointFrequencySeconds);
    request.params.string("userName", userName);
    request.params.string("password", password);
    std::string text = request.text();
    return sendSecretRequest(text, nullptr, response, false);
}

bool API::createReceiveCredential(const std::string* destinationPath, ApiResponse* response)
{
    Request request("recv.createCredential", mCompress);
    request.params.string("destinationPath", destinationPath);
    return sendRequest(request.text(), response);
}

bool API::receiveTargetsFit(const std::vector<std::string>& targets)
{
    // Tested before the sum, so that an oversized list is refused without walking it. Exactly
    // kMaxReceiveTargets entries still pass, as does an empty list.
    if (targets.size() > kMaxReceiveTargets)
        return false;
    std::size_t bytes = 0;
    for (const std::string& target : targets)
        bytes += target.size();
    // The limit is 16777216 bytes over all paths together, not for each: 100000 targets of 167
    // bytes make 16700000 and pass, while the same number of 168 bytes make 16800000 and fail.
    return bytes <= kMaxReceiveTargetBytes;
}

bool API::createReceiveCredential(const std::string& destinationPath, const std::vector<std::string>& targets,
                                  ReceiveCredential& credential, ApiResponse* response)
{
    // Checked before the request is built: nothing goes out, the connection stays in step and can
    // be used for the next call, and `credential` is left as it was.
    if (!receiveTargetsFit(targets)) {
        if (response) {
            *response = ApiResponse();
            // The byte limit is shown in MiB, so the text reads "at most 100000 items of 16 MiB of
            // paths".
            response->message = "Too many targets for one transfer: at most " + std::to_string(kMaxReceiveTargets) +
                " items of " + std::to_string(kMaxReceiveTargetBytes / (1024 * 1024)) + " MiB of paths";
        }
        return false;
    }
    // The answer holds a secret: uncompressed, so that no inflated copy is left behind.
    Request request("recv.createCredential", false);
    request.params.string("destinationPath", destinationPath);
    // The targets are written as given, without apiPath(), and in the order of the list. An empty
    // list is sent as an empty array, which differs from the forms below, where the key is absent.
    request.params.strings("targets", targets);
    return requestReceiveCredential(request.text(), credential, response);
}

bool API::createNewFolderReceiveCredential(const std::string& newFolder, ReceiveCredential& credential,
                                           ApiResponse* response)
{
    // Uncompressed for the same reason as the form with targets. What sets this request apart is
    // the "newFolder" key, which no other form sends.
    Request request("recv.createCredential", false);
    request.params.string("destinationPath", newFolder);
    request.params.boolean("newFolder", true);
    return requestReceiveCredential(request.text(), credential, response);
}

bool API::createNoWriteReceiveCredential(ReceiveCredential& credential, ApiResponse* response)
{
    // Sends neither a destination nor targets: the absence of "destinationPath" is itself what
    // asks for a login that writes nothing, so no default path may be filled in here.
    Request request("recv.createCredential", false);
    return requestReceiveCredential(request.text(), credential, response);
}

bool API::revokeReceiveCredential(const std::string& userName, ApiResponse* response)
{
    Request request("recv.revokeCredential", mCompress);
    request.params.string("userName", userName);
    return sendRequest(request.text(), response);
}

bool API::requestReceiveCredential(const std::string& request, ReceiveCredential& credential, ApiResponse* response)
{
    std::string payload;
    // Declared before the exchange, so the response text is wiped on each way out, including an
    // APIError thrown after the text was received.
    const zv::WipeOnExit wipePayload(payload);
    ApiResponse record;
    // The result is looked at only when the server accepted; a refusal leaves `credential`
    // untouched. The record is local, so the caller's response is not filled until the secret has
    // been taken out.
    bool taken = exchange(request, payload, &record) && takeReceiveCredential(record.result, credential);
    // Replaces the message only when the server reported success but its answer had no usable
    // login. After a refusal the server's own message is kept for the caller.
    if (record.success && !taken)
        record.message = "The receiving server's answer holds no login";
    // What remains of the tree holds the secret no more; nothing of it is handed on.
    record.result = zv::JsonNode();
    // Released after the result, which was moved out of this document and may still depend on it.
    record.document.reset();
    // Brings the record in line with the return value: a success from the server without a usable
    // login is reported to the caller as a failure in both places.
    record.success = taken;
    if (response)
        *response = std::move(record);
    return taken;
}

namespace {

// A non-empty string member, or null.
const zv::JsonNode* textMember(const zv::JsonNode& node, const std::string& key)
{
    // The mapping test comes first, so that a result that is missing or is an array or a plain
    // value gives null instead of being searched for a key.
    const zv::JsonNode* member = node.isMapping() ? node.find(key) : nullptr;
    // The tag must be String: a number such as 12345 sent as the password is rejected, not turned
    // into text.
    const bool text = member && member->isScalar() && member->scalarTag() == zv::JsonNode::String;
    return text && !member->asString().empty() ? member : nullptr;
}

} // namespace

bool API::takeReceiveCredential(zv::JsonNode& result, ReceiveCredential& credential)
{
    const zv::JsonNode* name = textMember(result, "userName");
    // Counted in bytes, not characters: a name of 256 bytes passes and one of 257 is treated as if
    // it were missing, so the whole credential is refused.
    if (name && name->asString().size() > kMaxCredentialNameBytes)
        name = nullptr;
    const zv::JsonNode* secret = textMember(result, "password");
    // Both parts are checked before `credential` is written, so an answer with only one of them
    // changes nothing in it.
    if (name && secret) {
        credential.userName = std::string(name->asString());
        const zv::JsonNode::Text& text = secret->asString();
        // The protected form is made straight from the characters in the tree, with no plain
        // std::string in between that would have to be wiped as well.
        credential.password = PrivateString::encrypt(text.data(), text.size());
    }
    // An empty protected form counts as failure too. In that case the name has already been
    // stored, so the caller must go by the return value and not by a non-empty userName.
    const bool taken = name && secret && !credential.password.empty();
    // Has to come last: `name` and `secret` point into this tree. It runs on failure as well, so a
    // password that came with an unusable name does not stay behind.
    result.wipeStrings();
    return taken;
}

bool API::getTransfers(ApiResponse* response)
{
    Request request("send.getTransfers", mCompress);
    return sendRequest(request.text(), response);
}

bool API::deleteTransfer(const TransferId& transferId, ApiResponse* response)
{
    Request request("send.deleteTransfer", mCompress);
    request.params.string("transferId", transferId);
    return sendRequest(request.text(), response);
}

// The optional message is left out when null, while an empty one is sent as an empty string.
bool API::failTransfer(const TransferId& transferId, const std::string* message, ApiResponse* response)
{
    Request request("send.failTransfer", mCompress);
    request.params.string("transferId", transferId);
    request.params.string("message", message);
    return sendRequest(request.text(), response);
}

bool API::waitForTransfer(const TransferId& transferId, ApiResponse* response)
{
    Request request("send.waitForTransfer", mCompress);
    request.params.string("transferId", transferId);
    return sendRequest(request.text(), response);
}

bool API::schedulePingAsync(const std::string& destinationId, int pingCount, std::uint64_t* requestId,
                            ApiResponse* response)
{
    Request request("send.schedulePingAsync", mCompress);
    request.params.string("destinationId", destinationId);
    request.params.integer("pingCount", pingCount);
    return sendAsyncRequest(request.text(), requestId, response);
}

// Starts the job only: the response describes the start, and the outcome is fetched with
// getRequestResult() and the id stored in `requestId`. The path goes out as given, without
// apiPath(), as in the other path jobs below.
bool API::duAsync(const std::string& path, std::uint64_t* requestId, ApiResponse* response)
{
    Request request("duAsync", mCompress);
    request.params.string("path", path);
    return sendAsyncRequest(request.text(), requestId, response);
}

bool API::lsAsync(const std::string& path, bool directory, std::uint64_t* requestId, ApiResponse* response)
{
    Request request("lsAsync", mCompress);
    request.params.string("path", path);
    // A plain bool, so the key is written for false too and the server never has to assume a
    // default.
    request.params.boolean("directory", directory);
    return sendAsyncRequest(request.text(), requestId, response);
}

bool API::lsRootsAsync(std::uint64_t* requestId, ApiResponse* response)
{
    Request request("lsRootsAsync", mCompress);
    return sendAsyncRequest(request.text(), requestId, response);
}

bool API::mkdirAsync(const std::string& path, std::uint64_t* requestId, ApiResponse* response)
{
    Request request("mkdirAsync", mCompress);
    request.params.string("path", path);
    return sendAsyncRequest(request.text(), requestId, response);
}

bool API::rmAsync(const std::string& path, std::uint64_t* requestId, ApiResponse* response)
{
    Request request("rmAsync", mCompress);
    request.params.string("path", path);
    return sendAsyncRequest(request.text(), requestId, response);
}

bool API::mvAsync(const std::string& path, const std::string& newPath, std::uint64_t* requestId,
                  ApiResponse* response)
{
    Request request("mvAsync", mCompress);
    request.params.string("path", path);
    request.params.string("newPath", newPath);
    return sendAsyncRequest(request.text(), requestId, response);
}

bool API::suspendTransferAsync(const TransferId& transferId, std::uint64_t* requestId, ApiResponse* response)
{
    Request request("send.suspendTransferAsync", mCompress);
    request.params.string("transferId", transferId);
    return sendAsyncRequest(request.text(), requestId, response);
}

bool API::resumeTransferAsync(const TransferId& transferId, std::uint64_t* requestId, ApiResponse* response)
{
    Request request("send.resumeTransferAsync", mCompress);
    request.params.string("transferId", transferId);
    return sendAsyncRequest(request.text(), requestId, response);
}

// Both settings are optional and independent, so the priority can be changed without naming a lane
// and the other way round.
bool API::setTransferPriorityAsync(const TransferId& transferId, const unsigned* priority,
                                   const std::string* priorityLane, std::uint64_t* requestId, ApiResponse* response)
{
    Request request("send.setTransferPriorityAsync", mCompress);
    request.params.string("transferId", transferId);
    request.params.integer("priority", priority);
    request.params.string("priorityLane", priorityLane);
    return sendAsyncRequest(request.text(), requestId, response);
}

bool API::setTransferSendRateMaxAsync(const TransferId& transferId, double sendRateMax, std::uint64_t* requestId,
                                      ApiResponse* response)
{
    Request request("send.setTransferSendRateMaxAsync", mCompress);
    request.params.string("transferId", transferId);
    // Passed by value, so the rate is always sent; unlike createDestination(), this call has no
    // way to leave it out.
    request.params.number("sendRateMax", sendRateMax);
    return sendAsyncRequest(request.text(), requestId, response);
}

bool API::sendDiscoverPacketAsync(std::uint64_t discoverId, const std::string& destinationAddress,
                                  const std::uint16_t* destinationPort, std::uint64_t* requestId,
                                  ApiResponse* response)
{
    Request request("sendDiscoverPacketAsync", mCompress);
    request.params.uint64("discoverId", discoverId);
    request.params.string("destinationAddress", destinationAddress);
    request.params.integer("destinationPort", destinationPort);
    return sendAsyncRequest(request.text(), requestId, response);
}

bool API::recvDiscoverPacketAsync(float timeoutSeconds, std::uint64_t* requestId, ApiResponse* response)
{
    Request request("recvDiscoverPacketAsync", mCompress);
    // This time-out is a parameter for the server's job. It does not change how long this
    // connection waits for the answer to the request.
    request.params.number("timeoutSeconds", static_cast<double>(timeoutSeconds));
    return sendAsyncRequest(request.text(), requestId, response);
}

bool API::auth(const std::string& userName, const std::string& password, ApiResponse* response)
{
    std::uint64_t requestId = 0;
    // The && fixes the order: `requestId` is filled by the start before it is read for the second
    // request. These are two exchanges, each with its own receive time-outs, so a caller that
    // needs one bound for both sets a TimeLimit around the call.
    return authAsync(&userName, &password, nullptr, nullptr, &requestId, response)
           && getRequestResult(requestId, response);
}

bool API::mkdir(const std::string& path, ApiResponse* response)
{
    std::uint64_t requestId = 0;
    return mkdirAsync(path, &requestId, response) && getRequestResult(requestId, response);
}

bool API::suspendTransfer(const TransferId& transferId)
{
    std::uint64_t requestId = 0;
    // No response is taken from either step, so the caller cannot tell a refused start from a job
    // that failed.
    return suspendTransferAsync(transferId, &requestId) && getRequestResult(requestId, nullptr);
}

bool API::setTransferPriority(const TransferId& transferId, const unsigned* priority,
                              const std::string* priorityLane, ApiResponse* response)
{
    std::uint64_t requestId = 0;
    return setTransferPriorityAsync(transferId, priority, priorityLane, &requestId, response)
           && getRequestResult(requestId, response);
}

bool API::setTransferSendRateMax(const TransferId& transferId, double sendRateMax, ApiResponse* response)
{
    std::uint64_t requestId = 0;
    return setTransferSendRateMaxAsync(transferId, sendRateMax, &requestId, response)
           && getRequestResult(requestId, response);
}

} // namespace zv::tavrin
