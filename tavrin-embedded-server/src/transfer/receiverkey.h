#pragma once

#include <openssl/ssl.h>

#include <string>

namespace zv::tavrin::server {

// The receiver's TLS identity for data connections: a certificate chain and key
// from files, or a self-made P-256 key with a self-signed certificate (kept in
// the state folder when there is one, so that its fingerprint stays stable).
// "publicKey" is the lower-case hex SHA-256 of the certificate's DER
// SubjectPublicKeyInfo, which senders pin.
class ReceiverKey final
{
public:
    ReceiverKey();
    ~ReceiverKey();
    ReceiverKey(const ReceiverKey&) = delete;
    ReceiverKey& operator=(const ReceiverKey&) = delete;

    // PEM chain and key files.
    bool loadFiles(const std::string& certFile, const std::string& keyFile, std::string* error);
    // A self-made key; with a non-empty `stateDir` it is read from or written to
    // "receiver-key.pem" and "receiver-cert.pem" there (mode 0600).
    bool makeSelfSigned(const std::string& stateDir, std::string* error);

    const std::string& publicKey() const { return mPublicKey; }
    // Server context for accepted data connections (TLS 1.2 minimum, no compression).
    SSL_CTX* serverContext() const { return mServerContext; }

    // Fingerprint of a certificate, as "publicKey" reports it.
    static std::string fingerprint(X509* certificate);

private:
    bool finish(std::string* error);

    SSL_CTX* mServerContext = nullptr;
    std::string mPublicKey;
};

} // namespace zv::tavrin::server
