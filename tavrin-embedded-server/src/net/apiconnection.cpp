#include "apiconnection.h"

#include "api/requestcontext.h"
#include "api/requestrefusal.h"
#include "api/requestregistry.h"
#include "api/serverstate.h"
#include "debug.h"
#include "jsonnode.h"
#include "jsonreader.h"
#include "jsonwriter.h"
#include "platform.h"
#include "util/messagelimits.h"
#include "util/textutil.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <new>
#include <utility>

namespace zv::tavrin::server {

namespace {

void setReceiveTimeout(int handle, int milliseconds)
{
    timeval timeout {};
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_usec = (milliseconds % 1000) * 1000;
    ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// A TLS handshake must not hold a connection thread for ever.
constexpr int HandshakeTimeoutMs = 15000;
// How long a peer has to fetch a login's answer once it shows: as long as it
// had for its login, since a loaded machine may serve its next request late.
constexpr std::chrono::seconds LoginAnswerGrace {30};

} // namespace

ApiConnection::ApiConnection(ServerState& server, zv::NetSocket socket, ApiSecurityContext::Ref tlsContext,
                             bool preEstablished)
    : mServer(server)
    , mPendingSocket(std::move(socket))
    , mTlsContext(std::move(tlsContext))
    , mJobs(&server.component<UserJobLimits>())
{
    mEndpoint.preEstablished = preEstablished;
    zv::NetAddress local;
    zv::NetAddress peer;
    if (mPendingSocket.localAddress(&local) && local.isValid()) {
        mEndpoint.localAddress = local.hostText();
        mEndpoint.localPort = local.port();
    }
    if (mPendingSocket.peerAddress(&peer) && peer.isValid()) {
        mEndpoint.peerAddress = peer.hostText();
        mEndpoint.peerPort = peer.port();
    }
    // The client decides by the address it dialled, which is our local address.
    mEndpoint.tls = mEndpoint.localAddress != "127.0.0.1";
}

ApiConnection::~ApiConnection()
{
    mJobs.cancelAll();
}

bool ApiConnection::establish()
{
    if (mEndpoint.tls && !mTlsContext) {
        ZV_LOG_WARNING("Refusing connection on %s: no TLS certificate for it", mEndpoint.localAddress.c_str());
        return false;
    }
    const int handle = mPendingSocket.handle();
    if (mEndpoint.tls)
        setReceiveTimeout(handle, HandshakeTimeoutMs);
    {
        std::lock_guard<std::mutex> lock(mSocketMutex);
        if (mShutdown || !mSocket.Establish(mPendingSocket, nullptr))
            return false;
    }
    if (mEndpoint.tls) {
        SSL* ssl = mTlsContext->acceptSsl(handle);
        if (!ssl) {
            ZV_LOG_WARNING("TLS handshake with %s failed", mEndpoint.peerAddress.c_str());
            return false;
        }
        mSocket.setSsl(ssl);
        setReceiveTimeout(handle, 0);
    }

    Session::Identity identity;
    if (mEndpoint.preEstablished) {
        if (const auto account = mServer.users().find(currentUserName())) {
            identity.kind = Session::Kind::LocalControl;
            identity.userName = account->userName;
            identity.superuserAllowed = true;
            identity.confinement = account->confinement;
        }
    }
    mSession = std::make_unique<Session>(mEndpoint);
    mSession->setIdentity(identity);
    return true;
}

void ApiConnection::shutdown()
{
    std::lock_guard<std::mutex> lock(mSocketMutex);
    mShutdown = true;
    // Only the descriptor is shut down here: the TLS state belongs to the
    // connection's own thread.
    const int handle = mSocket.isOpen() ? mSocket.socket().handle() : mPendingSocket.handle();
    if (handle >= 0)
        ::shutdown(handle, SHUT_RDWR);
}

bool ApiConnection::sendHeartbeat()
{
    return mSocket.sendFrame(std::string(kHeartbeatPayload), false) == FrameStatus::Ok;
}

// Waits until the next request begins to arrive, without limit: a peer that has
// not logged in is held to its login deadline by the server. Bytes already read
// with an earlier frame (two requests sent in one write) are a request that has begun.
bool ApiConnection::waitForRequest()
{
    if (mSocket.hasBufferedInput())
        return true;
    for (;;) {
        const WaitResult result = waitSocket(mSocket.socket(), WaitResult::Readable, -1);
        if (result != WaitResult::Interrupted)
            return result != WaitResult::TimedOut;
    }
}

void ApiConnection::run()
{
    if (!establish()) {
        std::lock_guard<std::mutex> lock(mSocketMutex);
        mSocket.close();
        mPendingSocket.close();
        return;
    }
    while (!mShutdown && waitForRequest()) {
        try {
            if (!serveRequest())
                break;
        } catch (const std::bad_alloc&) {
            // What one request needs is bounded, but the server's memory is shared:
            // the connection whose request could not be held goes, the server stays.
            ZV_LOG_ERROR("Closing connection from %s: out of memory", mEndpoint.peerAddress.c_str());
            break;
        }
    }
    mJobs.cancelAll();
    {
        std::lock_guard<std::mutex> lock(mSocketMutex);
        mShutdown = true;
        mSocket.close();
    }
    // The Local client's control connection is its lifeline: when it closes, the
    // client has gone and so does its Local server.
    if (mEndpoint.preEstablished)
        mServer.requestStop();
}

bool ApiConnection::serveRequest()
{
    // A frame must arrive whole soon after it began, so that a peer that stops
    // half-way holds neither its connection slot nor the memory it announced.
    mSocket.setLimits(MessageLimits::frames(loggedIn()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(mServer.config().frameDeadlineMs);
    std::string payload;
    const FrameStatus status = mSocket.receiveFrame(&payload, deadline);
    if (status != FrameStatus::Ok) {
        if (status != FrameStatus::IoError)
            ZV_LOG_WARNING("Closing connection from %s: malformed frame (%s)", mEndpoint.peerAddress.c_str(),
                           frameStatusName(status));
        else if (std::chrono::steady_clock::now() >= deadline)
            ZV_LOG_WARNING("Closing connection from %s: frame not complete in time", mEndpoint.peerAddress.c_str());
        return false;
    }
    bool compress = false;
    bool secret = false;
    std::string response = handlePayload(payload, compress, secret);
    // Requests carry passwords and keys: leave no copy behind.
    secureWipe(payload);
    if (mOnLogin && loggedIn())
        std::exchange(mOnLogin, nullptr)(mSession->identity());
    else if (mOnLoginPending && mJobs.holdsBack())
        mOnLoginPending(Clock::now() + mServer.loginThrottle().longestHoldBack() + LoginAnswerGrace);
    // A reply that holds a secret goes plain (no compressor's buffers hold it)
    // and its text is zeroed once sent.
    const bool sent = mSocket.sendFrame(response, compress && !secret) == FrameStatus::Ok;
    if (secret)
        secureWipe(response);
    if (!sent)
        return false;
    auto actions = std::move(mAfterResponse);
    mAfterResponse.clear();
    for (auto& action : actions)
        action();
    return true;
}

bool ApiConnection::loggedIn() const
{
    return mEndpoint.preEstablished || mSession->loggedIn();
}

std::string ApiConnection::handlePayload(const std::string& payload, bool& compressResponse, bool& secret)
{
    compressResponse = false;
    const Reply reply = dispatch(payload, compressResponse);
    secret = reply.holdsSecret();
    return envelope(reply);
}

Reply ApiConnection::dispatch(const std::string& payload, bool& compressResponse)
{
    JsonReader reader;
    // Logins, transfers and links carry passwords, keys and passphrases.
    reader.holdSecrets();
    switch (MessageLimits::parse(reader, payload)) {
    case MessageLimits::Parse::Ok: break;
    case MessageLimits::Parse::TooDeep:
        return Reply::failure("Invalid request: JSON nested too deeply", "InvalidParameter");
    case MessageLimits::Parse::TooManyValues:
        return Reply::failure("Invalid request: too many JSON values", "InvalidParameter");
    case MessageLimits::Parse::Invalid:
        return Reply::failure("Invalid request: not valid JSON", "InvalidParameter");
    }
    const JsonNode* root = reader.root();
    if (!root->isMapping())
        return Reply::failure("Invalid request: not a JSON object", "InvalidParameter");
    const JsonNode* flag = root->find("compressResponse");
    compressResponse = flag && flag->isScalar() && flag->scalarTag() == JsonNode::Bool && flag->value().b;
    const JsonNode* nameNode = root->find("request");
    if (!nameNode || !nameNode->isScalar() || nameNode->scalarTag() != JsonNode::String)
        return Reply::failure("Invalid request: no \"request\" name", "InvalidParameter");
    const std::string& name = nameNode->mText;

    const JsonNode emptyParameters(JsonNode::Mapping, 1, false);
    const JsonNode* parameters = root->find("parameters");
    if (!parameters)
        parameters = &emptyParameters;
    else if (!parameters->isMapping())
        return Reply::failure("Invalid parameter: parameters", "InvalidParameter");

    const RequestRegistry::Entry* entry = RequestRegistry::instance().find(name);
    if (!entry)
        return Reply::failure("Unknown request: " + name, "UnknownRequest");
    const Session::Identity identity = mSession->identity();
    if ((entry->access & RequestRegistry::LocalControlOnly) && !mEndpoint.preEstablished)
        return Reply::failure("Not allowed on this connection", "PermissionDenied");
    if (entry->access & RequestRegistry::LoggedIn) {
        if (!identity.loggedIn())
            return Reply::failure("Not logged in", "AuthRequired");
        if (identity.kind == Session::Kind::Token && !(entry->access & RequestRegistry::TokenSession))
            return Reply::failure("Not allowed for a link session", "PermissionDenied");
    }

    RequestContext context(
        mServer, *mSession, mJobs, name, *parameters, [this] { return sendHeartbeat(); }, &mAfterResponse);
    try {
        return entry->handler(context);
    } catch (const RequestRefusal& refusal) {
        return Reply::failure(refusal.what(), refusal.errorType());
    } catch (const std::exception& error) {
        ZV_LOG_ERROR("Request %s failed: %s", text::safeText(name).c_str(), error.what());
        return Reply::failure("Internal error", "Internal");
    }
}

std::string ApiConnection::envelope(const Reply& reply)
{
    JsonWriter writer;
    if (reply.holdsSecret())
        writer.holdSecrets();
    writer << JsonWriter::StartObject;
    writer.Key("success");
    writer.Bool(reply.success());
    writer.Key("message");
    writer.String(text::safeText(reply.message()));
    if (!reply.errorType().empty()) {
        writer.Key("errorType");
        writer.String(reply.errorType());
    }
    if (reply.result() && !reply.result()->isUndefined()) {
        writer.Key("return");
        writer.writeNode(*reply.result());
    } else if (reply.resultJson()) {
        writer.Key("return");
        writer.RawValue(*reply.resultJson());
    }
    writer << JsonWriter::EndObject;
    return writer.text();
}

} // namespace zv::tavrin::server
