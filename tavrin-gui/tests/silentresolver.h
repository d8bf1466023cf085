#pragma once
// A name server that never answers, for this test process only: the process moves into
// a mount namespace of its own (prepareProcess, first thing in main, while the process
// has one thread) in which /etc/resolv.conf names a UDP socket on a loopback address
// that takes queries and never replies. A lookup of kHostName then waits out the
// resolver's whole time-out (seconds), as behind a dead name server. Needs root (a
// mount namespace, port 53); otherwise active() is false and whyInactive() says why.

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

class SilentResolver final
{
public:
    static constexpr const char* kHostName = "silent-resolver-test.tavrin.example";

    SilentResolver()
    {
        if (!namespaceFailure().isEmpty()) {
            mWhy = namespaceFailure();
            return;
        }
        const QString address = bindNameServer();
        if (address.isEmpty())
            return;
        useNameServer(address);
    }

    ~SilentResolver()
    {
        if (mSocket >= 0)
            ::close(mSocket);
    }

    SilentResolver(const SilentResolver&) = delete;
    SilentResolver& operator=(const SilentResolver&) = delete;

    // First thing in main: a mount namespace can only be made by a process with one
    // thread. Does nothing (and resolvers stay inactive) without root.
    static void prepareProcess()
    {
        if (::geteuid() != 0)
            namespaceFailure() = QStringLiteral("needs root for a mount namespace and port 53");
        else if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            namespaceFailure() =
                QStringLiteral("mount namespace: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        else
            namespaceFailure().clear();
    }

    bool active() const { return mWhy.isEmpty(); }
    const QString& whyInactive() const { return mWhy; }

    // A query has arrived (and stays unanswered).
    bool asked() const
    {
        pollfd item {mSocket, POLLIN, 0};
        return ::poll(&item, 1, 0) == 1;
    }

private:
    // A UDP socket on port 53 of a loopback address of its own, so that tests running
    // side by side do not meet.
    QString bindNameServer()
    {
        std::random_device random;
        for (int attempt = 0; attempt < 20; ++attempt) {
            const QString address =
                QStringLiteral("127.%1.%2.%3").arg(random() % 200 + 20).arg(random() % 250 + 1).arg(random() % 250 + 2);
            const int handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in local {};
            local.sin_family = AF_INET;
            local.sin_port = htons(53);
            ::inet_pton(AF_INET, address.toLatin1().constData(), &local.sin_addr);
            if (handle >= 0 && ::bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0) {
                mSocket = handle;
                return address;
            }
            if (handle >= 0)
                ::close(handle);
        }
        mWhy = QStringLiteral("no loopback address free for port 53: %1")
                   .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return QString();
    }

    // The first resolver of the process puts its file in place of the system's; later
    // ones only write it again, which the C library reads afresh when it changes.
    void useNameServer(const QString& address)
    {
        static QTemporaryDir folder;
        static bool mounted = false;
        if (!namespaceFailure().isEmpty()) {
            mWhy = namespaceFailure();
            return;
        }
        const QString file = folder.filePath(QStringLiteral("resolv.conf"));
        QFile conf(file);
        if (!folder.isValid() || !conf.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            conf.write(QStringLiteral("nameserver %1\noptions timeout:5 attempts:2\n").arg(address).toLatin1()) < 0) {
            mWhy = QStringLiteral("cannot write %1").arg(file);
            return;
        }
        conf.close();
        if (!mounted) {
            if (::mount(QFile::encodeName(file).constData(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
                mWhy = QStringLiteral("mount: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
                return;
            }
            mounted = true;
        }
    }

    static QString& namespaceFailure()
    {
        static QString failure = QStringLiteral("SilentResolver::prepareProcess was not called");
        return failure;
    }

    int mSocket = -1;
    QString mWhy;
};
