#pragma once
// A scripted API server for tests: listens on a loopback address, accepts one
// connection (or as many as asked, one after another; TLS when given a server
// context), and answers each request frame with the raw bytes its handler returns.
// Returning an empty list closes the connection.

#include "apisecuritycontext.h"
#include "debug.h"
#include "framecodec.h"
#include "netsocket.h"

#include <openssl/ssl.h>

#include <arpa/inet.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testpeer {

inline void initOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        zv::initNetworking();
        // A client test's application may have done it already.
        if (!zv::tavrin::ApiSecurityContext::initialized())
            zv::tavrin::ApiSecurityContext::initialize();
    });
}

// A whole frame as the wire carries it.
inline std::string frame(const std::string& payload, bool compress = false)
{
    std::string wire;
    zv::tavrin::FrameCodec::encodeToString(payload, compress, wire);
    return wire;
}

inline std::string reply(bool success, const std::string& message, const std::string& returned = "")
{
    std::string text = std::string("{\"success\": ") + (success ? "true" : "false") + ", \"message\": \"" + message + "\"";
    if (!returned.empty())
        text += ", \"return\": " + returned;
    return frame(text + "}");
}

// Collects log lines while alive.
class LogCapture final {
public:
    LogCapture()
    {
        mSaved = zv::debugConfig();
        zv::debugConfig().callback = [](void* data, int, const char* line) {
            auto* self = static_cast<LogCapture*>(data);
            std::lock_guard<std::mutex> lock(self->mMutex);
            self->mText += line;
        };
        zv::debugConfig().callbackData = this;
    }
    ~LogCapture() { zv::debugConfig() = mSaved; }
    std::string text()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mText;
    }

private:
    zv::DebugConfig mSaved;
    std::mutex mMutex;
    std::string mText;
};

// As the last element of a handler's answer: close the connection after writing.
inline const std::string kClose = "<close>";
// As an element of a handler's answer: wait kPauseMs before writing what follows.
inline const std::string kPause = "<pause>";
inline constexpr int kPauseMs = 50;

class ScriptedPeer final {
public:
    using Handler = std::function<std::vector<std::string>(const std::string& request)>;

    // Makes the server side of a TLS connection on an accepted socket; null on failure.
    using TlsAccept = std::function<SSL*(int handle)>;

    explicit ScriptedPeer(const char* ip = "127.0.0.1", TlsAccept tls = nullptr) : mTls(std::move(tls))
    {
        initOnce();
        mListener = zv::NetSocket::createTcp();
        int on = 1;
        ::setsockopt(mListener.handle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        in_addr address{};
        ::inet_pton(AF_INET, ip, &address);
        if (!mListener.bind(zv::NetAddress::fromIPv4(ntohl(address.s_addr), 0)) || !mListener.listen(4))
            throw std::runtime_error("test peer cannot listen");
        zv::NetAddress local;
        mListener.localAddress(&local);
        mPort = local.port();
    }

    ~ScriptedPeer()
    {
        mListener.shutdownBoth(); // wakes a pending accept
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mConnection >= 0)
                ::shutdown(mConnection, SHUT_RDWR); // wakes a pending read
        }
        if (mThread.joinable())
            mThread.join();
    }

    std::uint16_t port() const { return mPort; }

    void serve(Handler handler, int connections = 1)
    {
        mThread = std::thread([this, handler = std::move(handler), connections] {
            for (int n = 0; n < connections; ++n) {
                if (!run(handler))
                    return;
            }
        });
    }

    // Answers every request with `replies` in turn (the last one repeats).
    void serveReplies(std::vector<std::string> replies)
    {
        serve([replies = std::move(replies), next = std::size_t(0)](const std::string&) mutable {
            const std::string& r = replies[std::min(next++, replies.size() - 1)];
            return r.empty() ? std::vector<std::string>{} : std::vector<std::string>{r};
        });
    }

    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequests;
    }
    // The magic of every request frame received ("KS" or "KZ").
    std::vector<std::string> magics()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mMagics;
    }
    std::string serverName()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mServerName;
    }
    bool handshakeSucceeded()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mHandshake;
    }

    // Waits (generously) until the connection has ended; the handler has then run.
    void join()
    {
        if (mThread.joinable())
            mThread.join();
    }

private:
    // False when no connection came.
    bool run(const Handler& handler)
    {
        zv::NetSocket connection = zv::acceptConnection(mListener);
        if (!connection.isValid())
            return false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mConnection = connection.handle();
        }
        run(connection, handler);
        std::lock_guard<std::mutex> lock(mMutex);
        mConnection = -1;
        return true;
    }

    void run(zv::NetSocket& connection, const Handler& handler)
    {
        SSL* ssl = nullptr;
        if (mTls) {
            ssl = mTls(connection.handle());
            std::lock_guard<std::mutex> lock(mMutex);
            mHandshake = ssl != nullptr;
            if (!ssl)
                return;
            if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
                mServerName = name;
        }
        std::size_t reads = 0; // every frame is read as magic, length, body
        const auto read = [&](char* buffer, std::size_t count) {
            const bool ok = readRaw(connection, ssl, buffer, count);
            if (ok && reads++ % 3 == 0) {
                std::lock_guard<std::mutex> lock(mMutex);
                mMagics.emplace_back(buffer, count);
            }
            return ok;
        };
        const auto write = [&](const std::string& bytes) {
            if (!ssl)
                return connection.sendAll(bytes.data(), bytes.size());
            return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
        };
        for (;;) {
            std::string request;
            if (zv::tavrin::FrameCodec::readFrame(read, zv::tavrin::FrameLimits{}, &request)
                != zv::tavrin::FrameStatus::Ok)
                break;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mRequests.push_back(request);
            }
            const std::vector<std::string> out = handler(request);
            if (out.empty())
                break;
            bool ok = true;
            for (auto it = out.begin(); ok && it != out.end(); ++it) {
                if (*it == kPause)
                    std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
                else
                    ok = *it == kClose || write(*it);
            }
            if (!ok || out.back() == kClose)
                break;
        }
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
    }

    static bool readRaw(zv::NetSocket& connection, SSL* ssl, char* buffer, std::size_t count)
    {
        if (!ssl)
            return connection.receiveAll(buffer, count);
        std::size_t got = 0;
        while (got < count) {
            const int n = SSL_read(ssl, buffer + got, static_cast<int>(count - got));
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    zv::NetSocket mListener;
    std::uint16_t mPort = 0;
    TlsAccept mTls;
    std::thread mThread;
    std::mutex mMutex;
    int mConnection = -1;
    std::vector<std::string> mRequests;
    std::vector<std::string> mMagics;
    std::string mServerName;
    bool mHandshake = false;
};

} // namespace testpeer
