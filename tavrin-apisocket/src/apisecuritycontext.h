#pragma once
// TLS for API connections on OpenSSL 3: the process-wide initialisation and one
// context per connection, shared by counted reference.
//
// Client contexts (create) require TLS 1.2 or later, verify the server's chain against
// the system's default trust store and check the name that was dialled (a DNS name
// against DNS names, with SNI; an IPv4 literal against IP addresses, without SNI).
// The environment variable TAVRIN_TLS_CA_FILE may name a PEM file of further trusted
// certificates (tests use it to trust their own certificate authority).
// Server contexts (createServer) serve a PEM chain and key with the same minimum
// version and the server's cipher policy (restrictServerCiphers); the server accepts
// API and data connections with acceptSsl.

#include <boost/intrusive_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace zv::tavrin {

class ApiSecurityContext final {
public:
    using Ref = boost::intrusive_ptr<ApiSecurityContext>;

    // Once per process before any connection, and at shut-down.
    static void initialize();
    static void cleanup();
    static bool initialized();
    // Frees what OpenSSL keeps for the calling thread (its error queue, its random
    // generators). OpenSSL frees it by itself only as the thread exits, which comes
    // after QThread::wait() has returned: a thread that ended just before the process
    // did would lose it to the library's clean-up at exit. So every thread that may
    // have used TLS calls this as the last step of its work; a later use starts afresh.
    static void releaseThreadState();

    // A client context, or null (logged) when OpenSSL cannot make one.
    static Ref create();
    // A server context for the PEM certificate chain and private key, or null (logged).
    static Ref createServer(const std::string& certificateChainFile, const std::string& privateKeyFile);

    // What every server context of this project offers: TLS 1.2 only with ECDHE key
    // exchange (forward secrecy) and AEAD ciphers, in the server's order of
    // preference; TLS 1.3 with OpenSSL's own suites. False (logged) when OpenSSL refuses.
    static bool restrictServerCiphers(SSL_CTX* context);

    // Client handshake on a connected blocking socket. Returns the SSL handle (the
    // caller owns it) or null when anything fails, verification included (logged).
    // An empty host name is refused: there would be nothing to check the peer against.
    SSL* createSsl(int socketHandle, const std::string& hostName);
    // Server handshake on an accepted socket; the SSL handle or null (logged).
    SSL* acceptSsl(int socketHandle);

    bool isClient() const { return mIsClient; }

    void addRef();
    void release();

    ApiSecurityContext(const ApiSecurityContext&) = delete;
    ApiSecurityContext& operator=(const ApiSecurityContext&) = delete;

private:
    explicit ApiSecurityContext(bool isClient);
    ~ApiSecurityContext();

    bool createTlsContext();
    bool loadServerCredentials(const std::string& certificateChainFile, const std::string& privateKeyFile);

    std::atomic<std::int32_t> mRefCount{1};
    SSL_CTX* mSslContext = nullptr;
    const bool mIsClient;

    static bool sInitialized;
    static int sMinimumTlsVersion;
};

inline void intrusive_ptr_add_ref(ApiSecurityContext* context) { context->addRef(); }
inline void intrusive_ptr_release(ApiSecurityContext* context) { context->release(); }

} // namespace zv::tavrin
