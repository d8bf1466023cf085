/*
 * Builds the TLS server context the receiver port presents, either from configured certificate
 * files or from a self-signed pair, and derives the fingerprint of its public key. Both loading
 * paths replace mServerContext and end in finish, which sets the protocol limits and computes
 * mPublicKey, so the context is ready for use only after one of them has returned true. With a
 * state directory the self-signed pair is written there and reused on the next start, which keeps
 * the fingerprint stable.
 */
#include "receiverkey.h"

#include "apisecuritycontext.h"
#include "state/statefile.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/bn.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace zv::tavrin::server {

using zv::tavrin::ApiSecurityContext;

namespace {

std::string sslError(const std::string& what)
{
    // ERR_get_error takes the oldest entry off this thread's error queue, so an error left over
    // from an earlier call would be reported here instead of the current one.
    const unsigned long code = ERR_get_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return what + (reason != nullptr ? std::string(": ") + reason : std::string());
}

// The PEM text of the key or certificate, for an atomic state file write.
bool pemText(EVP_PKEY* key, X509* cert, std::string* text)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        return false;
    }
    const bool ok = key != nullptr ? PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                                   : PEM_write_bio_X509(bio, cert) == 1;
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    if (ok && length > 0) {
        // The data pointer refers to the BIO's own memory, so the text must be copied before the
        // BIO is freed.
        text->assign(data, static_cast<size_t>(length));
    }
    BIO_free_all(bio); // a memory BIO clears its buffer when freed
    return ok && length > 0;
}

} // namespace

ReceiverKey::ReceiverKey() = default;

ReceiverKey::~ReceiverKey()
{
    SSL_CTX_free(mServerContext);
}

// Hashes the DER form of the public key with its algorithm, not the whole certificate: a
// certificate renewed over the same key keeps its fingerprint. Empty when the key cannot be
// encoded.
std::string ReceiverKey::fingerprint(X509* certificate)
{
    unsigned char* der = nullptr;
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
    if (len <= 0) {
        return {};
    }
    const std::string publicKey(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return StateFile::sha256Hex(publicKey);
}

bool ReceiverKey::loadFiles(const std::string& certFile, const std::string& keyFile, std::string* error)
{
    SSL_CTX_free(mServerContext);
    mServerContext = SSL_CTX_new(TLS_server_method());
    if (mServerContext == nullptr || SSL_CTX_use_certificate_chain_file(mServerContext, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(mServerContext, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(mServerContext) != 1) {
        *error = sslError("Cannot load the receiver certificate");
        return false;
    }
    return finish(error);
}

bool ReceiverKey::makeSelfSigned(const std::string& stateDir, std::string* error)
{
    SSL_CTX_free(mServerContext);
    mServerContext = SSL_CTX_new(TLS_server_method());
    if (mServerContext == nullptr) {
        *error = sslError("Cannot create the receiver TLS context");
        return false;
    }
    const std::string keyPath = stateDir.empty() ? std::string() : stateDir + "/receiver-key.pem";
    const std::string certPath = stateDir.empty() ? std::string() : stateDir + "/receiver-cert.pem";
    // Both files must be readable and belong together; otherwise a new pair replaces them, and
    // with it the fingerprint changes.
    if (!stateDir.empty() && ::access(keyPath.c_str(), R_OK) == 0 && ::access(certPath.c_str(), R_OK) == 0) {
        if (SSL_CTX_use_certificate_file(mServerContext, certPath.c_str(), SSL_FILETYPE_PEM) == 1 &&
            SSL_CTX_use_PrivateKey_file(mServerContext, keyPath.c_str(), SSL_FILETYPE_PEM) == 1 &&
            SSL_CTX_check_private_key(mServerContext) == 1) {
            return finish(error);
        }
        ERR_clear_error(); // unreadable or mismatched: make a new pair below
    }

    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key != nullptr && cert != nullptr;
    if (ok) {
        unsigned char serial[16];
        RAND_bytes(serial, sizeof serial);
        // Clearing the top bit keeps the number within 16 bytes in DER, where a set top bit would
        // need a leading zero byte: 0xff becomes 0x7f.
        serial[0] &= 0x7f;
        BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
        BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
        BN_free(bn);
        // Versions count from zero, so 2 means X.509 v3.
        X509_set_version(cert, 2);
        // Valid from an hour ago, so that a peer whose clock runs somewhat behind still accepts
        // it.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tavrin receiver"),
                                   -1, -1, 0);
        X509_set_issuer_name(cert, name);
        // Signing comes after every field is set, since a later change would invalidate the
        // signature. The context takes its own references to both objects, so they can be freed
        // below.
        ok = X509_sign(cert, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(mServerContext, cert) == 1 &&
            SSL_CTX_use_PrivateKey(mServerContext, key) == 1;
    }
    if (ok && !stateDir.empty()) {
        // Certificate last: a key without its certificate is made anew next time.
        std::string keyText;
        std::string certText;
        std::string writeError;
        ok = pemText(key, nullptr, &keyText) && pemText(nullptr, cert, &certText) &&
            StateFile(keyPath).write(keyText, &writeError) && StateFile(certPath).write(certText, &writeError);
        // Wipes the unencrypted key text whether or not the writes succeeded.
        OPENSSL_cleanse(keyText.data(), keyText.size());
    }
    if (!ok) {
        *error = sslError("Cannot make the receiver key");
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok && finish(error);
}

bool ReceiverKey::finish(std::string* error)
{
    SSL_CTX_set_min_proto_version(mServerContext, TLS1_2_VERSION);
    SSL_CTX_set_options(mServerContext, SSL_OP_NO_COMPRESSION);
    if (!ApiSecurityContext::restrictServerCiphers(mServerContext)) {
        *error = sslError("Cannot set the receiver's TLS ciphers");
        return false;
    }
    // A borrowed pointer: the context keeps ownership, so it is not freed here.
    X509* cert = SSL_CTX_get0_certificate(mServerContext);
    mPublicKey = cert != nullptr ? fingerprint(cert) : std::string();
    if (mPublicKey.empty()) {
        *error = "The receiver certificate has no public key";
        return false;
    }
    return true;
}

} // namespace zv::tavrin::server
