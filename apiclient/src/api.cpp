#include "api.h"

#include "debug.h"
#include "jsonreader.h"
#include "jsonwriter.h"
#include "neterror.h"
#include "netsocket.h"

#include <algorithm>
#include <cerrno>

#include <sys/socket.h>

namespace zv::tavrin {

API::~API()
{
    // Held here means another thread is inside interrupt() or a connect while this
    // object goes away: a lifetime fault of the caller, which close() would only hide
    // by waiting for the lock.
    ZV_ASSERT(zv::ReadWriteLock::State::Unlocked == mLock.state());
    close();
}

std::string API::lastSocketErrorText()
{
    return zv::netErrorText(zv::lastNetErrorCode());
}

void API::throwError(const std::string& message)
{
    close();
    throw APIError(message);
}

void API::connect(const std::string& host, std::uint16_t port, int keepAliveSeconds)
{
    close();
    // interrupt() from another thread also ends the wait for the peer below, so that
    // stopping a thread never has to sit out the whole connect time-out.
    {
        zv::ReadWriteLock::ScopedLock lock(mLock);
        mConnecting = true;
    }
    struct ConnectingFlag final {
        std::atomic<bool>& flag;
        ~ConnectingFlag() { flag = false; }
    } connecting{mConnecting};

    if (mConnectInterrupted.exchange(false))
        throwError("Failed to establish API connection: Interrupted");

    // The resolver cannot be interrupted: a lookup that an interrupt() cuts short is
    // left to finish on its own.
    zv::NetAddress address;
    std::string lookupError;
    switch (zv::lookupNetHostInterruptibly(host, port, &address, &lookupError,
                                           [this] { return mConnectInterrupted.exchange(false); },
                                           kConnectWaitSliceMs)) {
    case zv::LookupResult::Found: break;
    case zv::LookupResult::Failed: throwError("lookupNetHostByName() failed: " + lookupError);
    case zv::LookupResult::Interrupted: throwError("Failed to establish API connection: Interrupted");
    }

    zv::NetSocket socket = zv::NetSocket::createTcp();
    if (!socket.isValid())
        throwError("Failed to create API connection socket: " + lastSocketErrorText());
    socket.setNoDelay(true);
    socket.setCloseOnExec(true);
    if (!socket.setNonBlocking(true))
        throwError("Failed to initialize API connection socket: " + lastSocketErrorText());

    if (!address.isValid())
        zv::setNetError(zv::NetError::Invalid);
    if (!address.isValid() || !socket.connect(address)) {
        const zv::NetError error = zv::lastNetError();
        if (!address.isValid() || (error != zv::NetError::WouldBlock && error != zv::NetError::InProgress))
            throwError("Failed to create API connection: " + lastSocketErrorText());

        zv::WaitResult waited;
        int waitedMs = 0;
        do {
            waited = zv::waitSocket(socket, zv::WaitResult::Writable, kConnectWaitSliceMs);
            if (mConnectInterrupted.exchange(false))
                throwError("Failed to establish API connection: Interrupted");
            if (waited == zv::WaitResult::TimedOut)
                waitedMs += kConnectWaitSliceMs;
        } while (waited == zv::WaitResult::Interrupted
                 || (waited == zv::WaitResult::TimedOut && waitedMs < kConnectTimeoutMs));
        if (waited == zv::WaitResult::TimedOut)
            throwError("Failed to establish API connection: Timed out");
        if (!zv::waitHas(waited, zv::WaitResult::Writable))
            throwError("Failed to establish API connection");
        // Linux reports a failed connection attempt as writable: the outcome is in
        // SO_ERROR.
        int pending = 0;
        socklen_t length = sizeof(pending);
        if (::getsockopt(socket.handle(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0)
            throwError("Failed to establish API connection");
    }

    if (!socket.setNonBlocking(false))
        throwError("Failed to create API connection socket: " + lastSocketErrorText());
    if (!socket.setKeepAlive(keepAliveSeconds))
        throwError("Failed to initialize API connection socket: " + lastSocketErrorText());

    mReceiveTimeoutMs = kReceiveTimeoutMs;
    establishSecurity(socket, host);
    // An interrupt that came while the connection was being taken over found it not
    // yet open: honour it now.
    if (mConnectInterrupted.exchange(false))
        throwError("Failed to establish API connection: Interrupted");
}

void API::establishSecurity(zv::NetSocket& socket, const std::string& hostName)
{
    close();
    // Here rather than in connect: a socket handed over ready-made (the Local server's
    // session) must not wait for ever on a peer that stops answering either.
    if (!socket.setReceiveTimeout(kReceiveTimeoutMs))
        throwError("Failed to initialize API connection socket: " + lastSocketErrorText());
    mSocket.setLimits(FrameLimits{kMaxResponseBytes, kMaxResponseBytes});
    // No TLS context for a plain peer (the Local server): making one loads the
    // trusted certificates, which costs each connection tens of milliseconds.
    zv::NetAddress peer;
    ApiSecurityContext::Ref context;
    if (!socket.peerAddress(&peer) || !ApiSocket::isPlainPeer(peer)) {
        context = ApiSecurityContext::create();
        if (!context)
            throwError("Failed to initialize security parameters.");
    }
    bool established;
    {
        // interrupt() reads the handle from another thread.
        zv::ReadWriteLock::ScopedLock lock(mLock);
        established = mSocket.Establish(socket, context);
    }
    if (!established || !mSocket.isOpen())
        throwError("Failed to establish connection.");
    if (mSocket.context()) {
        SSL* ssl = mSocket.context()->createSsl(mSocket.socket().handle(), hostName);
        if (!ssl)
            throwError("Failed to establish connection.");
        mSocket.setSsl(ssl);
    }
}

void API::close()
{
    // The shutdown half first and without the lock, so that a call blocked in another
    // thread returns; then the freeing half under the lock that interrupt() takes.
    mSocket.shutdown();
    zv::ReadWriteLock::ScopedLock lock(mLock);
    mSocket.close();
}

bool API::interrupt()
{
    zv::ReadWriteLock::ScopedLock lock(mLock);
    if (!mSocket.isOpen()) {
        // A connect in progress gives up at its next look at the flag; the next one
        // gives up before it starts.
        mConnectInterrupted = true;
        return mConnecting;
    }
    return ::shutdown(mSocket.socket().handle(), SHUT_RD) == 0;
}

bool API::isAlive()
{
    if (!mSocket.isOpen())
        return false;
    for (;;) {
        const zv::WaitResult ready = zv::waitSocket(mSocket.socket(), 3, 0);
        if (ready == zv::WaitResult::Interrupted)
            continue;
        if (ready == zv::WaitResult::Failed)
            return false;
        if (ready == zv::WaitResult::Writable)
            return true;
        char byte;
        const ssize_t got = ::recv(mSocket.socket().handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0)
            return true;
        if (got == 0)
            return false;
        if (errno == EINTR)
            continue;
        // Nothing to read yet and nothing failed: the connection is idle.
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

bool API::sendRequest(const std::string& request, ApiResponse* response)
{
    std::string payload;
    return exchange(request, payload, response);
}

bool API::exchange(const std::string& request, std::string& payload, ApiResponse* response)
{
    if (mSocket.sendFrame(request, mCompress) != FrameStatus::Ok)
        throwError("Failed to send command.");
    do {
        receiveResponseFrame(payload);
    } while (payload == heartbeatText);

    ApiResponse record;
    // A response past the value limit would cost far more memory than its bytes. It
    // came whole, so the connection stays in step: only this call fails.
    if (!parseResponse(payload, record, mMaxResponseValues))
        throw APIError(tooLargeText(mMaxResponseValues));
    const bool success = record.success;
    if (response)
        *response = std::move(record);
    return success;
}

void API::receiveResponseFrame(std::string& payload)
{
    static const char* const timedOut = "Failed to receive response: Timed out";
    int timeoutMs = kReceiveTimeoutMs;
    if (mDeadline) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*mDeadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            throwError(timedOut);
        timeoutMs = static_cast<int>(std::min<long long>(left, kReceiveTimeoutMs));
    }
    if (timeoutMs != mReceiveTimeoutMs) {
        if (!mSocket.setReceiveTimeout(timeoutMs))
            throwError("Failed to receive response.");
        mReceiveTimeoutMs = timeoutMs;
    }
    if (mSocket.receiveFrame(&payload) == FrameStatus::Ok)
        return;
    if (mDeadline && std::chrono::steady_clock::now() >= *mDeadline)
        throwError(timedOut);
    throwError("Failed to receive response.");
}

API::TimeLimit::TimeLimit(API& api, std::chrono::milliseconds limit)
    : mApi(api)
    , mPrevious(api.mDeadline)
{
    const Deadline deadline = std::chrono::steady_clock::now() + limit;
    if (!mApi.mDeadline || deadline < *mApi.mDeadline)
        mApi.mDeadline = deadline;
}

API::TimeLimit::~TimeLimit()
{
    mApi.mDeadline = mPrevious;
}

bool API::sendAsyncRequest(const std::string& request, std::uint64_t* requestId, ApiResponse* response)
{
    ApiResponse record;
    const bool success = sendRequest(request, &record);
    if (success && requestId)
        record.result.get<std::uint64_t>("requestId", *requestId);
    if (response)
        *response = std::move(record);
    return success;
}

void API::readEnvelope(const zv::JsonNode& node, ApiResponse& response)
{
    if (!node.get<bool>("success", response.success))
        node.requiredKeyNotFound("success", false);
    node.get<std::string>("errorType", response.errorType);
    if (!node.get<std::string>("message", response.message))
        node.requiredKeyNotFound("message", false);
    response.document.reset();
    response.result = zv::JsonNode();
}

std::string API::tooLargeText(std::size_t maxValues)
{
    return "The response is too large: more than " + std::to_string(maxValues) + " values.";
}

bool API::parseResponse(const std::string& payload, ApiResponse& response, std::size_t maxValues)
{
    auto document = std::make_shared<zv::JsonReader>();
    document->setMaxValues(maxValues);
    bool valid = document->parse(payload);
    if (!valid && document->tooManyValues())
        return false;
    // A payload that is not one valid JSON document is no answer, even when it starts
    // with a complete object: the reader logs why, and the call fails. The reader stops
    // at a NUL byte, so one inside the payload hides whatever follows it.
    if (valid && payload.find('\0') != std::string::npos) {
        ZV_LOG_ERROR("%s", "Response is not valid JSON: it holds a NUL byte.");
        valid = false;
    }
    zv::JsonNode* root = valid ? document->root() : nullptr;
    readEnvelope(root ? *root : zv::JsonNode::undefinedNode, response);
    // The result stays in the parsed document, which the response keeps.
    if (zv::JsonNode* value = root && root->isMapping() ? root->find("return") : nullptr) {
        response.result = std::move(*value);
        response.document = std::move(document);
    }
    return true;
}

void API::parseResponse(const zv::JsonNode& node, ApiResponse& response)
{
    readEnvelope(node, response);
    if (node.isMapping()) {
        if (const zv::JsonNode* value = node.find("return"))
            value->copyTo(response.result);
    }
}

void API::beginRequest(zv::JsonWriter& writer, const char* name, bool compress)
{
    writer << zv::JsonWriter::StartObject;
    writer.Key("request");
    writer.String(name);
    writer.Key("apiVersion");
    writer.Int(kApiVersion);
    if (compress) {
        writer.Key("compressResponse");
        writer.Bool(true);
    }
    writer.Key("parameters");
    writer << zv::JsonWriter::StartObject;
}

std::string API::endRequest(zv::JsonWriter& writer)
{
    writer << zv::JsonWriter::EndObject << zv::JsonWriter::EndObject;
    return writer.text();
}

std::string API::buildRawRequest(const std::string& name, const std::string& parameters)
{
    std::string text = "{ \"request\":\"" + name + "\",\"apiVersion\":" + std::to_string(kApiVersion)
                       + ",\"compressResponse\":true";
    if (!parameters.empty())
        text += ",\"parameters\": {" + parameters + "}";
    text += "}";
    return text;
}

} // namespace zv::tavrin
