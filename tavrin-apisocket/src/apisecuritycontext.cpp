/*
 * Builds OpenSSL contexts and runs the blocking handshakes that turn a connected socket into an
 * SSL handle. initialize() comes first; create() or createServer() then makes an object whose
 * SSL_CTX carries the protocol rules, and createSsl() or acceptSsl() derives a handle from it for
 * one socket. Failure to make an object or a handle is logged and gives null. The statics are
 * plain variables without a lock, so initialize() must finish before other threads make contexts.
 */
#include "apisecuritycontext.h"

#include "debug.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>

namespace zv::tavrin {

bool ApiSecurityContext::sInitialized = false;
// Coded as 0 for TLS 1.0, 1 for TLS 1.1 and other values for TLS 1.2, as createTlsContext() maps
// it; initialize() sets 2.
int ApiSecurityContext::sMinimumTlsVersion = 0;

namespace {

// The reason text of the thread's earliest queued OpenSSL error; empties the queue.
std::string earliestTlsError()
{
    const unsigned long code = ERR_get_error();
    // Later entries are dropped so that they cannot be blamed on the next call. The text is looked
    // up by code, so it does not need the queue.
    ERR_clear_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    return reason ? reason : "unknown error";
}

bool isIpv4Literal(const std::string& host)
{
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// A fresh TLS object on the socket with a clean error queue, so that the first
// error reported after it is this connection's; logs and returns null on failure.
SSL* sslOnSocket(SSL_CTX* context, int socketHandle)
{
    ERR_clear_error();
    SSL* ssl = SSL_new(context);
    if (!ssl) {
        ZV_LOG_ERROR("Failed to create SSL object: %s", earliestTlsError().c_str());
        return nullptr;
    }
    // The descriptor stays the caller's: OpenSSL attaches it without taking it over, so SSL_free()
    // leaves the socket open.
    if (SSL_set_fd(ssl, socketHandle) != 1) {
        ZV_LOG_ERROR("Failed to set SSL file descriptor: %s", earliestTlsError().c_str());
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

} // namespace

void ApiSecurityContext::initialize()
{
    ZV_FATAL(!sInitialized);
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    // A TLS write to a peer that has gone raises SIGPIPE on POSIX systems, which would
    // end the process; the failed write is reported as an I/O error instead.
    std::signal(SIGPIPE, SIG_IGN);
    sInitialized = true;
    sMinimumTlsVersion = 2;
}

void ApiSecurityContext::cleanup()
{
    ZV_FATAL(sInitialized);
    sInitialized = false;
}

bool ApiSecurityContext::initialized()
{
    return sInitialized;
}

void ApiSecurityContext::releaseThreadState()
{
    OPENSSL_thread_stop();
}

ApiSecurityContext::ApiSecurityContext(bool isClient) : mIsClient(isClient) {}

ApiSecurityContext::~ApiSecurityContext()
{
    // Null is accepted, as after a failed createTlsContext(). An SSL handle holds its own
    // reference to the SSL_CTX, so it may outlive this object.
    SSL_CTX_free(mSslContext);
}

void ApiSecurityContext::addRef()
{
    mRefCount.fetch_add(1, std::memory_order_relaxed);
}

void ApiSecurityContext::release()
{
    // The old value is returned, so 1 means the last reference has gone; acquire-release ordering
    // makes other threads' work on the object visible before it is deleted.
    if (mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

ApiSecurityContext::Ref ApiSecurityContext::create()
{
    ZV_FATAL(sInitialized);
    // The count starts at 1, and false makes the pointer adopt that reference; adding one would
    // give 2 and the object would never be deleted.
    Ref context(new ApiSecurityContext(true), false);
    if (!context->createTlsContext())
        return Ref();
    return context;
}

ApiSecurityContext::Ref ApiSecurityContext::createServer(const std::string& certificateChainFile,
                                                         const std::string& privateKeyFile)
{
    ZV_FATAL(sInitialized);
    Ref context(new ApiSecurityContext(false), false);
    if (!context->createTlsContext() || !context->loadServerCredentials(certificateChainFile, privateKeyFile))
        return Ref();
    return context;
}

bool ApiSecurityContext::createTlsContext()
{
    SSL_CTX_free(mSslContext);
    mSslContext = SSL_CTX_new(mIsClient ? TLS_client_method() : TLS_server_method());
    if (!mSslContext) {
        ZV_LOG_ERROR("Failed to create TLS context: %s", earliestTlsError().c_str());
        return false;
    }
    const int minimum = sMinimumTlsVersion == 0 ? TLS1_VERSION
                        : sMinimumTlsVersion == 1 ? TLS1_1_VERSION
                                                  : TLS1_2_VERSION;
    // Sets a floor only, so TLS 1.3 can still be negotiated.
    if (!SSL_CTX_set_min_proto_version(mSslContext, minimum)) {
        ZV_LOG_ERROR("Failed to create TLS context: %s", earliestTlsError().c_str());
        SSL_CTX_free(mSslContext);
        mSslContext = nullptr;
        return false;
    }
    SSL_CTX_set_options(mSslContext, SSL_OP_NO_COMPRESSION);
    if (mIsClient) {
        // With this mode a client handshake fails on an untrusted chain; createSsl() relies on
        // that and treats a completed handshake as verified.
        SSL_CTX_set_verify(mSslContext, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_default_verify_paths(mSslContext);
        // Adds to the default store. An unset or empty variable is skipped, and a file that fails
        // to load is logged while the context is still returned.
        if (const char* extra = std::getenv("TAVRIN_TLS_CA_FILE"); extra && *extra) {
            if (!SSL_CTX_load_verify_locations(mSslContext, extra, nullptr))
                ZV_LOG_ERROR("Failed to load trusted certificates from '%s': %s", extra, earliestTlsError().c_str());
        }
        ERR_clear_error();
    }
    return true;
}

bool ApiSecurityContext::restrictServerCiphers(SSL_CTX* context)
{
    // Strongest first; ECDSA and RSA certificates alike.
    static const char* const Tls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
    if (SSL_CTX_set_cipher_list(context, Tls12Ciphers) != 1) {
        ZV_LOG_ERROR("Failed to set the TLS ciphers: %s", earliestTlsError().c_str());
        return false;
    }
    SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
    return true;
}

bool ApiSecurityContext::loadServerCredentials(const std::string& certificateChainFile,
                                               const std::string& privateKeyFile)
{
    if (!restrictServerCiphers(mSslContext))
        return false;
    // The key is tested against the certificate, so the certificate goes in first; evaluation
    // stops at the first failure, and the logged reason is that step's.
    if (SSL_CTX_use_certificate_chain_file(mSslContext, certificateChainFile.c_str()) != 1
        || SSL_CTX_use_PrivateKey_file(mSslContext, privateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_check_private_key(mSslContext) != 1) {
        ZV_LOG_ERROR("Failed to load TLS certificate '%s' and key '%s': %s", certificateChainFile.c_str(),
                     privateKeyFile.c_str(), earliestTlsError().c_str());
        return false;
    }
    return true;
}

SSL* ApiSecurityContext::createSsl(int socketHandle, const std::string& hostName)
{
    SSL* ssl = sslOnSocket(mSslContext, socketHandle);
    if (!ssl)
        return nullptr;
    // Tested here because SSL_set1_host() accepts an empty name and then checks none.
    if (hostName.empty()) {
        ZV_LOG_ERROR("Failed to initiate SSL handshake: %s", "no host name to verify the server against");
        SSL_free(ssl);
        return nullptr;
    }
    // An address literal is checked against the certificate's IP entries and sent
    // without SNI (which carries names only); a name is checked and sent as SNI.
    bool named;
    if (isIpv4Literal(hostName))
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), hostName.c_str()) == 1;
    else
        named = SSL_set1_host(ssl, hostName.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, hostName.c_str()) == 1;
    // The expected name must be in place before SSL_connect(), which verifies during the
    // handshake.
    if (!named || SSL_connect(ssl) != 1) {
        std::string reason = earliestTlsError();
        // Read before SSL_free(). It adds the specific cause, as in "certificate verify failed
        // (certificate has expired)".
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK)
            reason += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        ZV_LOG_ERROR("Failed to initiate SSL handshake: %s", reason.c_str());
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

SSL* ApiSecurityContext::acceptSsl(int socketHandle)
{
    SSL* ssl = sslOnSocket(mSslContext, socketHandle);
    if (!ssl)
        return nullptr;
    // No client certificate is asked for, since createTlsContext() sets SSL_VERIFY_PEER for
    // clients only.
    if (SSL_accept(ssl) != 1) {
        ZV_LOG_ERROR("Failed to accept TLS connection: %s", earliestTlsError().c_str());
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

} // namespace zv::tavrin
