#include "singleinstance.h"

#include "core/guihelpers.h"
#include "debug.h"
#include "netsocket.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QtEndian>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kRetryMs = 50;
constexpr int kBacklog = 8;
constexpr char kTaken = 1;
const QString kBaseName = QStringLiteral("OxbelTavrin");

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// False when the path does not fit a socket address.
bool socketAddress(const QString& path, sockaddr_un& address)
{
    const QByteArray native = QFile::encodeName(path);
    address = sockaddr_un {};
    address.sun_family = AF_UNIX;
    if (native.size() >= int(sizeof(address.sun_path)))
        return false;
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    return true;
}

} // namespace

SingleInstance::SingleInstance(const QString& folder)
    : mLockPath(QDir(folder).filePath(kBaseName + QStringLiteral(".lock")))
    , mSocketPath(QDir(folder).filePath(kBaseName + QStringLiteral(".socket")))
{
    QDir().mkpath(folder);
}

SingleInstance::~SingleInstance()
{
    stopServing();
    if (mListenFd >= 0) {
        ::close(mListenFd);
        ::unlink(QFile::encodeName(mSocketPath).constData());
    }
    // Closing the descriptor releases the lock; the file stays, so that two starts
    // never lock two different files of the same name.
    if (mLockFd >= 0)
        ::close(mLockFd);
}

QString SingleInstance::defaultFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir())
        return runtime;
    return QString::fromStdString(dataDirectory());
}

bool SingleInstance::takeLock()
{
    if (!tryLock())
        return false;
    prepareSocket();
    return true;
}

SingleInstance::Role SingleInstance::handOver(const QString& url, int timeoutMs)
{
    const QByteArray bytes = url.toUtf8().left(kMaxUrlBytes);
    const qint64 deadline = nowMs() + timeoutMs;
    for (;;) {
        if (sendUrl(bytes, deadline))
            return Role::HandedOver;
        if (takeLock())
            return Role::First;
        if (nowMs() >= deadline)
            return Role::NoAnswer;
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
    }
}

bool SingleInstance::tryLock()
{
    if (mLockFd < 0) {
        mLockFd = ::open(QFile::encodeName(mLockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (mLockFd < 0) {
            // Better a second client than none at all.
            ZV_LOG_WARNING("Cannot open the client lock %s: %s; not looking for a running client.",
                           QFile::encodeName(mLockPath).constData(), std::strerror(errno));
            return true;
        }
    }
    int result = 0;
    do {
        result = ::flock(mLockFd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool SingleInstance::prepareSocket()
{
    sockaddr_un address;
    if (!socketAddress(mSocketPath, address)) {
        ZV_LOG_WARNING("Client socket path too long: %s", QFile::encodeName(mSocketPath).constData());
        return false;
    }
    // What is there was left by a client that ended without removing it: the lock
    // proves that no client serves it.
    ::unlink(address.sun_path);
    zv::NetSocket listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The socket file is the user's alone (start-up runs on one thread: the mask can
    // be changed for the bind).
    const mode_t savedMask = ::umask(0177);
    const bool bound = listener.isValid() &&
        ::bind(listener.handle(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::umask(savedMask);
    if (!bound || !listener.listen(kBacklog)) {
        ZV_LOG_WARNING("Cannot listen on the client socket %s: %s", address.sun_path, std::strerror(errno));
        return false;
    }
    mListenFd = listener.release();
    return true;
}

bool SingleInstance::sendUrl(const QByteArray& url, qint64 deadlineMs) const
{
    sockaddr_un address;
    if (!socketAddress(mSocketPath, address))
        return false;
    const zv::NetSocket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.isValid() ||
        ::connect(socket.handle(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return false;
    const quint32 length = qToBigEndian(quint32(url.size()));
    if (!socket.sendAll(reinterpret_cast<const char*>(&length), sizeof(length)) ||
        !socket.sendAll(url.constData(), size_t(url.size())))
        return false;
    // The client answers once its event loop has read the URL.
    for (;;) {
        const qint64 left = deadlineMs - nowMs();
        if (left <= 0)
            return false;
        const zv::WaitResult ready = zv::waitSocket(socket, zv::WaitResult::Readable, int(left));
        if (ready == zv::WaitResult::Interrupted)
            continue;
        if (!zv::waitHas(ready, zv::WaitResult::Readable))
            return false;
        char answer = 0;
        return ::recv(socket.handle(), &answer, 1, 0) == 1 && answer == kTaken;
    }
}

void SingleInstance::serve()
{
    if (mListenFd < 0 || mServer)
        return;
    mServer = new QLocalServer(this);
    if (!mServer->listen(qintptr(mListenFd))) {
        ZV_LOG_WARNING("Cannot serve the client socket: %s", qPrintable(mServer->errorString()));
        delete mServer;
        mServer = nullptr;
        return;
    }
    mListenFd = -1; // the server's now
    connect(mServer, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = mServer->nextPendingConnection()) {
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readHandOver(socket); });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            readHandOver(socket);
        }
    });
}

void SingleInstance::stopServing()
{
    if (!mServer)
        return;
    // Connections still waiting are refused, and their starts try again.
    mServer->close();
    delete mServer;
    mServer = nullptr;
    ::unlink(QFile::encodeName(mSocketPath).constData());
}

void SingleInstance::readHandOver(QLocalSocket* socket)
{
    if (socket->bytesAvailable() < qint64(sizeof(quint32)))
        return;
    const quint32 length = qFromBigEndian<quint32>(socket->peek(sizeof(quint32)).constData());
    if (length > quint32(kMaxUrlBytes)) {
        socket->abort();
        return;
    }
    if (socket->bytesAvailable() < qint64(sizeof(quint32) + length))
        return;
    socket->read(sizeof(quint32));
    const QString url = QString::fromUtf8(socket->read(length));
    socket->write(&kTaken, 1);
    socket->disconnectFromServer();
    // Later, from the event loop: opening the URL may run a modal dialog, and the
    // start that handed it over is answered already.
    QMetaObject::invokeMethod(
        this, [this, url] { emit handedOver(url); }, Qt::QueuedConnection);
}
