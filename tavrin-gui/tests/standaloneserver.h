#pragma once
// Test fixtures for the connection classes: the real server program run standalone
// on 127.0.0.1 (stopped and started again on the same port when a test needs a
// server that goes away), a users file with cheap password hashes, and a capture of
// the log lines every thread writes.

#include "debug.h"
#include "location.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace connectiontest {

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

    // Starts the server on `port` (0: any free port, then kept for restarts).
    bool start(std::uint16_t port = 0)
    {
        if (port == 0)
            port = mPort;
        const QString program = QString::fromLocal8Bit(qgetenv("TAVRIN_BUILD_DIR"))
                                + QStringLiteral("/bin/server/tavrin-embedded-server");
        mProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mProcess.start(program, {QStringLiteral("standalone"), QStringLiteral("--listen"),
                                 QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--root"), rootPath(),
                                 QStringLiteral("--users"), mUsersFile, QStringLiteral("--state-dir"),
                                 mDir.filePath(QStringLiteral("state"))});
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
    QString rootPath() const { return mDir.filePath(QStringLiteral("root")); }

private:
    QTemporaryDir mDir;
    QString mUsersFile;
    QProcess mProcess;
    std::uint16_t mPort = 0;
};

// Collects every log line, from any thread.
class LogCapture final
{
public:
    LogCapture()
    {
        zv::debugConfig().callbackData = this;
        zv::debugConfig().callback = [](void* data, int, const char* line) {
            auto* self = static_cast<LogCapture*>(data);
            std::lock_guard<std::mutex> lock(self->mMutex);
            self->mLines.emplace_back(line);
        };
    }
    ~LogCapture()
    {
        zv::debugConfig().callback = nullptr;
        zv::debugConfig().callbackData = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.clear();
    }

    // The lines that contain `text`, in order.
    std::vector<std::string> matching(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> found;
        for (const std::string& line : mLines) {
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        }
        return found;
    }

    bool contains(const std::string& text) const { return !matching(text).empty(); }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mLines;
};

} // namespace connectiontest
