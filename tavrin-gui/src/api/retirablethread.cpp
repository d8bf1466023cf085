#include "retirablethread.h"

#include "apisecuritycontext.h"

#include <QEventLoop>

std::atomic<int> RetirableThread::sRetiredAlive {0};

RetirableThread::RetirableThread(QObject* parent)
    : QThread(parent)
{
    // Direct: on the thread itself, first at its start and first at its very end.
    connect(
        this, &QThread::started, this,
        [this] {
            QMutexLocker lock(&mEndMutex);
            mEnded = false;
        },
        Qt::DirectConnection);
    // What OpenSSL keeps for this thread goes before anyone hears of the end: an owner
    // that waits for the thread and then ends the process leaves none of it behind.
    connect(
        this, &QThread::finished, this,
        [this] {
            zv::tavrin::ApiSecurityContext::releaseThreadState();
            QMutexLocker lock(&mEndMutex);
            mEnded = true;
            if (mRetired)
                deleteLater();
        },
        Qt::DirectConnection);
}

RetirableThread::~RetirableThread()
{
    if (mRetired)
        --sRetiredAlive;
}

int RetirableThread::retiredAlive()
{
    return sRetiredAlive.load();
}

void RetirableThread::retire()
{
    Q_ASSERT(!parent());
    QMutexLocker lock(&mEndMutex);
    mRetired = true;
    ++sRetiredAlive;
    if (neverStarted()) {
        deleteLater();
    } else if (mEnded) {
        // Past the end of its run and in QThread's last steps: gone in a moment. (Or a
        // run started again that has not begun yet; the owner interrupted it already.)
        lock.unlock();
        wait();
        deleteLater();
    }
}

void RetirableThread::waitForEnd()
{
    QEventLoop loop;
    // Queued from the thread after mEnded is set: connected first and looked at
    // second, an end is either seen here or quits the loop.
    connect(this, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    if (hasEnded())
        return;
    loop.exec();
}

bool RetirableThread::hasEnded() const
{
    QMutexLocker lock(&mEndMutex);
    return mEnded || neverStarted();
}

bool RetirableThread::neverStarted() const
{
    // Not "!isRunning()": from the start of QThread's last steps isRunning() is false
    // while the end slot above still runs on the thread and uses this object. Until
    // that slot has set mEnded under the mutex the object must stay.
    return !isRunning() && !isFinished();
}
