#pragma once
// Test fixtures for the connection classes: the real server program run standalone
// on 127.0.0.1 (stopped and started again on the same port when a test needs a
// server that goes away), a users file with cheap password hashes, and a capture of
// the log lines every thread writes.

#include "apisecuritycontext.h"
#include "core/location.h"
#include "core/metatypes.h"
#include "debug.h"
#include "logcapture.h"
#include "netsocket.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace connectiontest {

// What a test process needs before it talks to the test servers: the client's
// cross-thread types registered, networking and TLS up. The test ends TLS with
// zv::tavrin::ApiSecurityContext::cleanup() when it is done.
inline void initClientNetworking()
{
    registerMetaTypes();
    zv::initNetworking();
    zv::tavrin::ApiSecurityContext::initialize();
}

// "pbkdf2-sha256$ITERATIONS$SALT$HASH" with few iterations, so that logins stay fast
// in a sanitizer build.
inline std::string passwordHash(const std::string& password)
{
    constexpr int kIterations = 1000;
    unsigned char salt[16];
    unsigned char key[32];
    RAND_bytes(salt, sizeof salt);
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt, kIterations,
                      EVP_sha256(), sizeof key, key);
    auto base64 = [](const unsigned char* data, int size) {
        std::string out(static_cast<size_t>(4 * ((size + 2) / 3) + 1), '\0');
        out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, size)));
        return out;
    };
    return "pbkdf2-sha256$" + std::to_string(kIterations) + "$" + base64(salt, sizeof salt) + "$"
           + base64(key, sizeof key);
}

// The one user of the test servers, a superuser whose logins start without the right.
inline const std::string kUser = "alice";
inline const std::string kPassword = "correct horse";

inline LoginCredentials userLogin(const std::string& password = kPassword)
{
    return LoginCredentials(LoginCredentials::UserPassword, kUser, std::string(),
                            password.empty() ? PrivateString() : PrivateString::fromStdString(password));
}

// A QProcess whose program the system kills when the test process ends, however it
// ends (an aborted test included), so that no server outlives its test.
class TestChildProcess final : public QProcess
{
protected:
    void setupChildProcess() override { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }
};

class StandaloneServer final
{
public:
    StandaloneServer()
    {
        QDir(mDir.path()).mkpath(QStringLiteral("root"));
        QDir(mDir.path()).mkpath(QStringLiteral("state"));
        QFile::setPermissions(mDir.filePath(QStringLiteral("state")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        mUsersFile = mDir.filePath(QStringLiteral("users.json"));
        QFile users(mUsersFile);
        users.open(QIODevice::WriteOnly);
        users.write(QByteArray::fromStdString("{\"users\": [{\"userName\": \"" + kUser + "\", \"passwordHash\": \""
                                              + passwordHash(kPassword) + "\", \"superuser\": true}]}"));
        users.close();
        users.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }

    ~StandaloneServer() { stop(); }

    StandaloneServer(const StandaloneServer&) = delete;
    StandaloneServer& operator=(const StandaloneServer&) = delete;

    // Starts the server on `port` (0: any free port, then kept for restarts), with
    // further command-line options when given.
    bool start(std::uint16_t port = 0, const QStringList& options = {})
    {
        if (port == 0)
            port = mPort;
        const QString program = QString::fromLocal8Bit(qgetenv("TAVRIN_BUILD_DIR"))
                                + QStringLiteral("/bin/server/tavrin-embedded-server");
        mProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mProcess.start(program, QStringList{QStringLiteral("standalone"), QStringLiteral("--listen"),
                                            QStringLiteral("%1:%2").arg(mAddress).arg(port), QStringLiteral("--root"),
                                            rootPath(), QStringLiteral("--users"), mUsersFile,
                                            QStringLiteral("--state-dir"), mDir.filePath(QStringLiteral("state"))}
                                    + options);
        if (!mProcess.waitForStarted(60000))
            return false;
        // A sanitizer build on a loaded machine is slow to start.
        for (int waited = 0; waited < 120; ++waited) {
            while (mProcess.canReadLine()) {
                const QString line = QString::fromUtf8(mProcess.readLine()).trimmed();
                if (line.startsWith(QStringLiteral("Listening on "))) {
                    mPort = static_cast<std::uint16_t>(line.section(QLatin1Char(':'), -1).toUInt());
                    return mPort != 0;
                }
            }
            if (mProcess.state() != QProcess::Running)
                return false;
            mProcess.waitForReadyRead(1000);
        }
        return false;
    }

    // Kills the server at once, like a crash or a pulled cable.
    void stop()
    {
        if (mProcess.state() == QProcess::NotRunning)
            return;
        mProcess.kill();
        mProcess.waitForFinished(60000);
    }

    std::uint16_t port() const { return mPort; }
    // The server's process, for a test that stops it for a while (SIGSTOP) to make
    // it answer nothing.
    qint64 processId() const { return mProcess.processId(); }
    QString rootPath() const { return mDir.filePath(QStringLiteral("root")); }
    QString folder() const { return mDir.path(); }

    // Where the API listens; any other address than 127.0.0.1 needs the TLS options.
    void setListenAddress(const QString& address) { mAddress = address; }

private:
    QTemporaryDir mDir;
    QString mAddress = QStringLiteral("127.0.0.1");
    QString mUsersFile;
    TestChildProcess mProcess;
    std::uint16_t mPort = 0;
};

// A port on 127.0.0.1 whose listener never accepts and whose queue is full, so that
// the kernel drops every further connection request: a connect there hangs until its
// time-out, like one to a host that is switched off.
class UnansweredPort final
{
public:
    UnansweredPort()
    {
        mListener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(mListener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(mListener, 0) != 0
            || ::getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        mPort = ntohs(address.sin_port);
        // With a backlog of 0 one queued connection fills the queue.
        mFiller = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(mFiller, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            mPort = 0;
    }
    ~UnansweredPort()
    {
        ::close(mFiller);
        ::close(mListener);
    }
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;

    std::uint16_t port() const { return mPort; }

    // Whether a connection request to the port is waiting for an answer (SYN_SENT).
    bool connectPending() const
    {
        QFile table(QStringLiteral("/proc/net/tcp"));
        if (!table.open(QIODevice::ReadOnly))
            return false;
        const QString remote = QStringLiteral("0100007F:%1").arg(mPort, 4, 16, QLatin1Char('0')).toUpper();
        for (const QByteArray& line : table.readAll().split('\n')) {
            const QStringList fields = QString::fromLatin1(line).simplified().split(QLatin1Char(' '));
            if (fields.size() > 3 && fields[2] == remote && fields[3] == QLatin1String("02"))
                return true;
        }
        return false;
    }

private:
    int mListener = -1;
    int mFiller = -1;
    std::uint16_t mPort = 0;
};

} // namespace connectiontest
