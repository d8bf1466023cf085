#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// One client per user at a time. Two clients would each start a Local server, and
// the one that exits last would overwrite the other's settings (its locations, for a
// start); the URL handler would start a client for every link clicked.
//
// The first start takes a lock file (flock) in the user's runtime folder and listens
// on a local socket beside it. A later start finds the lock taken, hands its
// command-line URL (or nothing) to the running client over the socket and ends before
// it touches the settings store; the running client opens the URL and comes to the
// front. The lock goes with the process that held it, so a client that crashed
// blocks nothing: the next start takes the lock and replaces the stale socket file.
//
// Hand-over: a 4-byte big-endian length, then the URL in UTF-8; the running client
// answers one byte once it has taken the URL.
class SingleInstance final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SingleInstance)

public:
    enum class Role {
        First, // this process is the one client
        HandedOver, // the running client took the URL; this process ends
        NoAnswer, // a client holds the lock but did not answer in time
    };

    // How long a second start waits for the running client, which may be starting
    // (its event loop not yet running) or ending (waiting for its Local server).
    static constexpr int kHandOverTimeoutMs = 20000;
    static constexpr int kMaxUrlBytes = 64 * 1024;

    // `folder` holds the lock and the socket; made when missing.
    explicit SingleInstance(const QString& folder = defaultFolder());
    ~SingleInstance() override;

    // The user's runtime folder ($XDG_RUNTIME_DIR), or the client's data folder
    // without one.
    static QString defaultFolder();

    // Both run before the application object exists: they block and need no event
    // loop.
    // True when this process is now the one client (its socket is prepared).
    bool takeLock();
    // For a start that did not get the lock: hands `url` to the running client, trying
    // again until `timeoutMs` has passed. Should that client end meanwhile, this start
    // takes the lock after all (First).
    Role handOver(const QString& url, int timeoutMs = kHandOverTimeoutMs);

    // Reads hand-overs in the event loop from now on; each arrives as handedOver.
    // Only for the one client.
    void serve();
    // Stops reading them, once the event loop has ended: a later start then waits for
    // the lock instead of handing its URL to a client that no longer reads it.
    void stopServing();

signals:
    // A later start's URL text; empty when it had none.
    void handedOver(QString url);

private:
    bool tryLock();
    bool prepareSocket();
    // One attempt: connect, send, wait for the answer until `deadlineMs` (steady
    // clock). False when no client took the URL.
    bool sendUrl(const QByteArray& url, qint64 deadlineMs) const;
    void readHandOver(QLocalSocket* socket);

    QString mLockPath;
    QString mSocketPath;
    int mLockFd = -1;
    int mListenFd = -1;
    QLocalServer* mServer = nullptr;
};
