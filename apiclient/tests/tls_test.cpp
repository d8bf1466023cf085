// TLS against peers on 127.0.0.2 with certificates made here: a trusted certificate
// with the right name connects; a wrong name, an untrusted issuer and TLS 1.1 are
// refused.

#include "api.h"
#include "testpeer.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

using testpeer::reply;
using testpeer::ScriptedPeer;
using zv::tavrin::API;
using zv::tavrin::APIError;
using zv::tavrin::ApiSecurityContext;

namespace {

// Runs real TLS handshakes between the client API and scripted peers on loopback, and checks who
// is accepted, who is refused and what a silent peer leads to. The suite set-up fills this
// directory once with two authorities and three leaf certificates, which the helpers below turn
// into server callbacks for the peers. It also exports the trusted authority's path, so it has to
// finish before a client verifies anything. Each test starts a peer, connects to its port, and
// joins the peer before reading what it recorded.
std::string gDir;

void run(const std::string& command)
{
    // Each std::system call starts a new shell, so the cd is repeated for relative file names to
    // land in gDir. The tool's output is discarded; a failure shows only the command. ASSERT
    // leaves just this helper, so later commands still run.
    ASSERT_EQ(0, std::system(("cd '" + gDir + "' && " + command + " >/dev/null 2>&1").c_str())) << command;
}

// A key and a certificate `name`.pem signed by `ca` with the given subjectAltName.
void makeLeaf(const std::string& name, const std::string& ca, const std::string& altNames)
{
    // The temporary stream closes at the end of this statement, so the extension file is complete
    // before openssl reads it.
    std::ofstream(gDir + "/" + name + ".ext") << "subjectAltName=" << altNames << "\n";
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name
        + ".key -out " + name + ".csr -subj /CN=" + name);
    // The alternative names come from the extension file at signing time; the request made above
    // carries only the common name.
    run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -days 2 -out "
        + name + ".pem -extfile " + name + ".ext");
}

void makeCa(const std::string& name)
{
    // Self-signed, and marked as an authority that may sign certificates, which chain verification
    // requires of an issuer. Two days of validity are enough because every run makes the files
    // again.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out "
        + name + ".pem -days 2 -subj /CN=" + name
        + " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
}

std::string file(const std::string& name)
{
    return gDir + "/" + name;
}

// The server side as our own server makes it.
ScriptedPeer::TlsAccept serverWith(const std::string& leaf)
{
    ApiSecurityContext::Ref context = ApiSecurityContext::createServer(file(leaf + ".pem"), file(leaf + ".key"));
    EXPECT_TRUE(context);
    // The callback holds its own reference, so the context lives as long as the peer may call it.
    // With no context it reports a failed handshake instead of dereferencing null.
    return [context](int handle) { return context ? context->acceptSsl(handle) : nullptr; };
}

// A server that speaks nothing newer than TLS 1.1.
SSL_CTX* tls11Context(const std::string& leaf)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // OpenSSL 3 permits TLS 1.1 and older only at security level 0; without this the peer could
    // not complete even the lenient handshake in RefusedPeers.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_use_certificate_file(ctx, file(leaf + ".pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, file(leaf + ".key").c_str(), SSL_FILETYPE_PEM);
    return ctx;
}

// The context is borrowed: the caller frees it, and only after the last peer using it has been
// joined.
ScriptedPeer::TlsAccept acceptWith(SSL_CTX* ctx)
{
    return [ctx](int handle) -> SSL* {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, handle);
        if (SSL_accept(ssl) == 1)
            return ssl;
        // SSL_set_fd does not hand over the descriptor, so freeing the session leaves the socket
        // open.
        SSL_free(ssl);
        return nullptr;
    };
}

// Opens only the TCP connection, so a test can then present any host name for checking without
// that name having to resolve.
zv::NetSocket connectTo(const char* ip, std::uint16_t port)
{
    zv::NetSocket socket = zv::NetSocket::createTcp();
    zv::NetAddress address;
    zv::lookupNetHostByName(ip, port, &address, nullptr);
    EXPECT_TRUE(socket.connect(address));
    return socket;
}

class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        testpeer::initOnce();
        const char* tmp = std::getenv("TAVRIN_TEST_TMP");
        gDir = std::string(tmp ? tmp : "/tmp") + "/tls";
        ASSERT_EQ(0, std::system(("mkdir -p '" + gDir + "'").c_str()));
        makeCa("ca");
        makeCa("rogue");
        makeLeaf("good", "ca", "IP:127.0.0.2,DNS:api.tavrin.test");
        // Signed by the trusted authority, so only its names can cause a refusal.
        makeLeaf("wrongname", "ca", "IP:127.0.0.3,DNS:other.tavrin.test");
        // Carries the same names as "good", so only its issuer can cause a refusal.
        makeLeaf("untrusted", "rogue", "IP:127.0.0.2,DNS:api.tavrin.test");
        // Our own certificate authority joins the system's trusted ones.
        setenv("TAVRIN_TLS_CA_FILE", file("ca.pem").c_str(), 1);
    }
};

} // namespace

TEST_F(TlsTest, TrustedCertificateWithTheRightNameConnects)
{
    {
        // An address literal is checked against the IP entries; no SNI is sent.
        ScriptedPeer peer("127.0.0.2", serverWith("good"));
        peer.serveReplies({reply(true, "secured")});
        API api;
        api.connect("127.0.0.2", peer.port(), 20);
        EXPECT_TRUE(api.isSecure());
        ApiResponse response;
        EXPECT_TRUE(api.getServerInfo(&response));
        EXPECT_EQ("secured", response.message);
        api.close();
        peer.join();
        EXPECT_EQ("", peer.serverName());
    }
    {
        // A host name is checked against the DNS entries and sent as SNI.
        ScriptedPeer peer("127.0.0.2", serverWith("good"));
        peer.serveReplies({reply(true, "named")});
        API api;
        zv::NetSocket socket = connectTo("127.0.0.2", peer.port());
        api.establishSecurity(socket, "api.tavrin.test");
        EXPECT_TRUE(api.isSecure());
        EXPECT_TRUE(api.getServerInfo(nullptr));
        api.close();
        peer.join();
        EXPECT_EQ("api.tavrin.test", peer.serverName());
    }
}

TEST_F(TlsTest, ServerContextNeedsAMatchingCertificateAndKey)
{
    testpeer::LogCapture log;
    EXPECT_FALSE(ApiSecurityContext::createServer(file("missing.pem"), file("good.key")));
    // Both files exist and are valid, but the key belongs to another certificate, so it is the
    // pairing that is rejected.
    EXPECT_FALSE(ApiSecurityContext::createServer(file("good.pem"), file("wrongname.key")));
    EXPECT_NE(std::string::npos, log.text().find("Failed to load TLS certificate")) << log.text();
    EXPECT_TRUE(ApiSecurityContext::createServer(file("good.pem"), file("good.key")));
}

TEST_F(TlsTest, RefusedPeers)
{
    SSL_CTX* old = tls11Context("good");
    struct Case {
        const char* name;
        ScriptedPeer::TlsAccept server;
        std::string host; // empty host: connect by address, with "127.0.0.2" as the name
        bool byName;
    };
    const std::vector<Case> cases = {
        {"certificate for another address", serverWith("wrongname"), "127.0.0.2", false},
        {"certificate for another host name", serverWith("good"), "other.tavrin.test", true},
        {"issuer not trusted", serverWith("untrusted"), "127.0.0.2", false},
        {"TLS 1.1 only", acceptWith(old), "127.0.0.2", false},
        {"no host name to check", serverWith("good"), "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer("127.0.0.2", c.server);
        peer.serveReplies({reply(true, "")});
        testpeer::LogCapture log;
        API api;
        try {
            if (c.byName) {
                zv::NetSocket socket = connectTo("127.0.0.2", peer.port());
                api.establishSecurity(socket, c.host);
            } else {
                api.connect(c.host, peer.port(), 20);
            }
            ADD_FAILURE() << "connected";
        } catch (const APIError& e) {
            EXPECT_STREQ("Failed to establish connection.", e.what());
        }
        EXPECT_FALSE(api.connected());
        // The exception text is general; this log line shows that the TCP connection was made and
        // the handshake was what failed.
        EXPECT_NE(std::string::npos, log.text().find("Failed to initiate SSL handshake: ")) << log.text();
        peer.join();
        // The server side must fail too: its accept completes only after the client's final
        // handshake message, which a refusing client does not send.
        EXPECT_FALSE(peer.handshakeSucceeded());
    }

    // The TLS 1.1 peer itself works for a client that allows TLS 1.1, so the refusal
    // above is our minimum version at work.
    ScriptedPeer peer("127.0.0.2", acceptWith(old));
    peer.serveReplies({reply(true, "")});
    // A new client context does not verify certificates by default, so only the protocol version
    // is being tried here.
    SSL_CTX* lenient = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(lenient, 0);
    SSL_CTX_set_min_proto_version(lenient, TLS1_VERSION);
    SSL_CTX_set_cipher_list(lenient, "DEFAULT:@SECLEVEL=0");
    zv::NetSocket socket = connectTo("127.0.0.2", peer.port());
    SSL* ssl = SSL_new(lenient);
    SSL_set_fd(ssl, socket.handle());
    EXPECT_EQ(1, SSL_connect(ssl)) << ERR_reason_error_string(ERR_get_error());
    // The client sets no maximum, so the version settles at the server's limit.
    EXPECT_EQ(TLS1_1_VERSION, SSL_version(ssl));
    SSL_shutdown(ssl);
    SSL_free(ssl);
    socket.close();
    peer.join();
    SSL_CTX_free(lenient);
    SSL_CTX_free(old);
}

TEST_F(TlsTest, SilentPeersTimeOutOverPlainAndTls)
{
    // Both waits run at once, so the test costs one receive time-out (15 s), not two.
    std::promise<void> done;
    // A plain future can be waited on by one holder only; the shared one is copied into both
    // peers' handlers.
    std::shared_future<void> finished = done.get_future().share();
    // Blocking here keeps the connection open without an answer until the test releases it; the
    // empty list then sends nothing.
    const auto silent = [finished](const std::string&) {
        finished.wait();
        return std::vector<std::string>{};
    };
    ScriptedPeer plain("127.0.0.1");
    ScriptedPeer secure("127.0.0.2", serverWith("good"));
    plain.serve(silent);
    secure.serve(silent);

    const auto ask = [](std::uint16_t port, const char* host) {
        API api;
        // Outside the try, so a failed connect surfaces through the future's get() and is not
        // mistaken for a time-out.
        api.connect(host, port, 20);
        try {
            api.getServerInfo(nullptr);
            return std::string("answered");
        } catch (const APIError& e) {
            // The suffix makes the comparison below also require that the time-out closed the
            // connection.
            return std::string(e.what()) + (api.connected() ? " (still connected)" : "");
        }
    };
    // Without launch::async the call could be deferred until get(), and the two waits would run
    // one after the other.
    auto plainResult = std::async(std::launch::async, ask, plain.port(), "127.0.0.1");
    auto secureResult = std::async(std::launch::async, ask, secure.port(), "127.0.0.2");
    EXPECT_EQ("Failed to receive response.", plainResult.get());
    EXPECT_EQ("Failed to receive response.", secureResult.get());
    // Released only once both clients have their result, and before the peers are destroyed with
    // their handlers still waiting.
    done.set_value();
}
