// A standalone server on an address other than 127.0.0.1 speaks TLS with its
// certificate, which the project's client verifies; without one it will not start.

#include "serverprocess.h"

#include "api.h"
#include "jsonnode.h"
#include "netsocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

using namespace servertest;
using zv::tavrin::API;

namespace {

class TlsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mDir = makeTempDir();
        ASSERT_TRUE(makeCertificate(mDir, "127.0.0.2", mCert, mKey));
        // The client trusts the test certificate besides the system's.
        ::setenv("TAVRIN_TLS_CA_FILE", mCert.c_str(), 1);
        initTls();
        mRoot = mDir + "/root";
        ASSERT_EQ(0, ::mkdir(mRoot.c_str(), 0755));
        mUsers = writeUsersFile(mDir, {{"alice", "alice-pw", false, false, {}}});
    }

    std::string mDir;
    std::string mRoot;
    std::string mCert;
    std::string mKey;
    std::string mUsers;
};

} // namespace

TEST_F(TlsTest, ServerOn127002SpeaksVerifiedTlsAndPlainOn127001)
{
    ServerProcess server;
    ASSERT_TRUE(server.start({"standalone", "--listen", "127.0.0.2:0", "--listen", "127.0.0.1:0", "--tls-cert", mCert,
                              "--tls-key", mKey, "--root", mRoot, "--users", mUsers},
                             {}, 2));
    API secure;
    secure.connect("127.0.0.2", server.port(0), 20);
    EXPECT_TRUE(secure.isSecure());
    ApiResponse response;
    ASSERT_TRUE(secure.auth("alice", "alice-pw", &response)) << response.message;
    ASSERT_TRUE(runJob(secure, response, [&](auto id, auto r) { return secure.lsRootsAsync(id, r); }));
    EXPECT_EQ(mRoot, response.result.findPath("lsRoots/files")->at(0).find("name")->mText);

    // A peer that skips the handshake is dropped; the server goes on.
    zv::NetSocket raw = zv::NetSocket::createTcp();
    in_addr address {};
    ::inet_pton(AF_INET, "127.0.0.2", &address);
    ASSERT_TRUE(raw.connect(zv::NetAddress::fromIPv4(ntohl(address.s_addr), server.port(0))));
    const std::string frame = "KS00000002{}";
    raw.sendAll(frame.data(), frame.size());
    raw.setReceiveTimeout(30000);
    char buffer[512];
    ssize_t got = 0;
    while ((got = ::recv(raw.handle(), buffer, sizeof buffer, 0)) > 0) { }
    EXPECT_TRUE(got == 0 || errno == ECONNRESET);

    API plain;
    plain.connect("127.0.0.1", server.port(1), 20);
    EXPECT_FALSE(plain.isSecure());
    EXPECT_TRUE(plain.auth("alice", "alice-pw"));
    EXPECT_TRUE(secure.getServerInfo(&response));
}

namespace {

// Whether a handshake with 127.0.0.2:`port` succeeds for a client that offers
// only TLS 1.2 with `cipher`, or only TLS 1.3 with OpenSSL's suites when `cipher` is null.
bool handshakes(std::uint16_t port, const char* cipher)
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (cipher) {
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
        // The level off, so that a refusal is the server's.
        SSL_CTX_set_cipher_list(context, (std::string(cipher) + ":@SECLEVEL=0").c_str());
    } else {
        SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    }
    zv::NetSocket socket = zv::NetSocket::createTcp();
    bool done = false;
    if (socket.connect(zv::NetAddress::fromIPv4(0x7f000002, port))) {
        socket.setReceiveTimeout(20000);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, socket.handle());
        done = SSL_connect(ssl) == 1;
        SSL_free(ssl);
    }
    SSL_CTX_free(context);
    return done;
}

// The TLS 1.2 suites this OpenSSL can offer, with whether the server must take
// each: ECDHE key exchange (for its RSA certificate) with AES-GCM or
// ChaCha20-Poly1305, the AEAD ciphers it names; other AEAD ciphers (ARIA-GCM,
// AES-CCM) it leaves out.
std::vector<std::pair<std::string, bool>> tls12Suites()
{
    std::vector<std::pair<std::string, bool>> suites;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_cipher_list(context, "ALL:COMPLEMENTOFALL:@SECLEVEL=0");
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
        if (SSL_CIPHER_get_kx_nid(cipher) == NID_kx_any) // TLS 1.3: OpenSSL's own list
            continue;
        const int bulk = SSL_CIPHER_get_cipher_nid(cipher);
        const bool sound = SSL_CIPHER_get_kx_nid(cipher) == NID_kx_ecdhe && SSL_CIPHER_is_aead(cipher)
            && SSL_CIPHER_get_auth_nid(cipher) == NID_auth_rsa
            && (bulk == NID_aes_128_gcm || bulk == NID_aes_256_gcm || bulk == NID_chacha20_poly1305);
        suites.emplace_back(SSL_CIPHER_get_name(cipher), sound);
    }
    SSL_CTX_free(context);
    return suites;
}

} // namespace

// Both TLS ports take, of every TLS 1.2 suite the client's OpenSSL offers,
// exactly those with ECDHE key exchange and AES-GCM or ChaCha20-Poly1305 (the
// server's RSA certificate here, so that static RSA key exchange could be
// chosen), and TLS 1.3; the project's client still connects.
TEST_F(TlsTest, BothPortsOfferForwardSecrecyAndAeadOnly)
{
    ASSERT_TRUE(makeCertificate(mDir, "127.0.0.2", mCert, mKey, true));
    ServerProcess server;
    ASSERT_TRUE(server.start({"standalone", "--listen", "127.0.0.2:0", "--listen", "127.0.0.1:0", "--tls-cert", mCert,
                              "--tls-key", mKey, "--root", mRoot, "--users", mUsers, "--recv-address", "0.0.0.0"},
                             {}, 2));
    API secure;
    secure.connect("127.0.0.2", server.port(0), 20);
    ASSERT_TRUE(secure.isSecure());
    ASSERT_TRUE(secure.auth("alice", "alice-pw"));
    std::uint16_t receiver = receiverPortOf(secure);
    ASSERT_NE(0u, receiver);

    const auto suites = tls12Suites();
    const auto sound = std::count_if(suites.begin(), suites.end(), [](const auto& suite) { return suite.second; });
    ASSERT_GE(sound, 2) << "this OpenSSL offers no ECDHE-RSA AEAD suite";
    ASSERT_GT(suites.size(), static_cast<std::size_t>(sound)) << "this OpenSSL offers no other TLS 1.2 suite";
    for (const auto& [name, port] : {std::pair<const char*, std::uint16_t>("API", server.port(0)),
                                     std::pair<const char*, std::uint16_t>("receiver", receiver)}) {
        EXPECT_TRUE(handshakes(port, nullptr)) << name << " port, TLS 1.3";
        for (const auto& [suite, accepted] : suites)
            EXPECT_EQ(accepted, handshakes(port, suite.c_str())) << name << " port, " << suite;
    }
}

TEST_F(TlsTest, ListenerBeyond127001NeedsACertificate)
{
    ServerProcess server;
    ASSERT_TRUE(server.start({"standalone", "--listen", "127.0.0.2:0", "--root", mRoot, "--users", mUsers}));
    EXPECT_EQ(2, server.waitForExit(30000).value_or(-1));

    // A users file others can read is refused at start.
    ::chmod(mUsers.c_str(), 0644);
    ServerProcess exposed;
    ASSERT_TRUE(exposed.start({"standalone", "--listen", "127.0.0.1:0", "--root", mRoot, "--users", mUsers}));
    EXPECT_EQ(3, exposed.waitForExit(30000).value_or(-1));
}

TEST(StandaloneHelp, ExplainsHowToRunARemoteLocation)
{
    ServerProcess server;
    ASSERT_TRUE(server.start({"standalone", "--help"}));
    const std::string help = server.remainingOutput(30000);
    EXPECT_EQ(0, server.waitForExit(30000).value_or(-1));
    for (const char* option : {"--listen", "--tls-cert", "--tls-key", "--root", "--users", "hash-password"})
        EXPECT_NE(std::string::npos, help.find(option)) << option;
}
