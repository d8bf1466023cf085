#include "api.h"

#include "debug.h"
#include "jsonreader.h"
#include "jsonwriter.h"
#include "neterror.h"
#include "netsocket.h"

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
        mConnectInterrupted = false;
    }
    struct ConnectingFlag final {
        std::atomic<bool>& flag;
        ~ConnectingFlag() { flag = false; }
    } connecting{mConnecting};

    zv::NetAddress address;
    std::string lookupError;
    if (!zv::lookupNetHostByName(host, port, &address, &lookupError))
        throwError("lookupNetHostByName() failed: " + lookupError);

    zv::NetSocket socket = zv::NetSocket::createTcp();
    if (!socket.isValid())
        throwError("Failed to create API connection socket: " + lastSocketErrorText());
    socket.setNoDelay(true);
    socket.setCloseOnExec(true);
    if (!socket.setReceiveTimeout(kReceiveTimeoutMs) || !socket.setNonBlocking(true))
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
            if (mConnectInterrupted)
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

    if (mConnectInterrupted)
        throwError("Failed to establish API connection: Interrupted");
    establishSecurity(socket, host);
}

void API::establishSecurity(zv::NetSocket& socket, const std::string& hostName)
{
    close();
    ApiSecurityContext::Ref context = ApiSecurityContext::create();
    if (!context)
        throwError("Failed to initialize security parameters.");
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
        // A connect in progress gives up at its next look at the flag.
        if (!mConnecting)
            return false;
        mConnectInterrupted = true;
        return true;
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
    if (mSocket.sendFrame(request, mCompress) != FrameStatus::Ok)
        throwError("Failed to send command.");
    std::string payload;
    do {
        if (mSocket.receiveFrame(&payload) != FrameStatus::Ok)
            throwError("Failed to receive response.");
    } while (payload == heartbeatText);

    ApiResponse record;
    {
        // A payload that is not one valid JSON document is no answer, even when it
        // starts with a complete object: the reader logs why, and the call fails.
        zv::JsonReader reader;
        bool valid = reader.parse(payload);
        if (valid && payload.find('\0') != std::string::npos) {
            ZV_LOG_ERROR("%s", "Response is not valid JSON: it holds a NUL byte.");
            valid = false;
        }
        const zv::JsonNode* root = valid ? reader.root() : nullptr;
        parseResponse(root ? *root : zv::JsonNode::undefinedNode, record);
    }
    const bool success = record.success;
    if (response)
        *response = std::move(record);
    return success;
}

bool API::sendAsyncRequest(const std::string& request, std::uint64_t* requestId, ApiResponse* response)
{
    ApiResponse record;
    const bool success = sendRequest(request, &record);
    if (success && requestId)
        record.result.get<std::uint64_t>("requestId", *requestId);
    if (response) {
        response->success = record.success;
        response->message = record.message;
        response->errorType = record.errorType;
        response->result = zv::JsonNode();
        record.result.copyTo(response->result);
    }
    return success;
}

void API::parseResponse(const zv::JsonNode& node, ApiResponse& response)
{
    if (!node.get<bool>("success", response.success))
        node.requiredKeyNotFound("success", false);
    node.get<std::string>("errorType", response.errorType);
    if (!node.get<std::string>("message", response.message))
        node.requiredKeyNotFound("message", false);
    response.result = zv::JsonNode();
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
