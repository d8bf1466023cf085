// A request thread's end and OpenSSL: what the library keeps for the thread (its error
// queue, its random generators) is gone by the time the thread reports its end, so an
// owner that waits for the thread and then ends the process leaves none of it behind.
// OpenSSL's allocations are counted through its allocator hooks. And letting go of a
// thread: retire never waits for a run, and a thread let go of in its last steps is
// deleted only after its end slot is through with it.

#include "api/retirablethread.h"
#include "apisecuritycontext.h"

#include <QtTest>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <QElapsedTimer>
#include <QSemaphore>

#include <atomic>
#include <cstdlib>

namespace {

constexpr unsigned long kWaitMs = 60000;

std::atomic<long> liveTlsAllocations {0};

// The last steps of a thread's run, between QThread's finish and the end slot's mark:
// the end slot first frees the thread's OpenSSL state, so a thread that armed the hook
// stops at its next free inside that window until the test lets it go on.
struct EndWindow final
{
    QSemaphore entered;
    QSemaphore leave;
    std::atomic<bool> held {false};
};
EndWindow endWindow;
thread_local bool stopAtNextFree = false;

void holdInEndWindow()
{
    endWindow.held = true;
    endWindow.entered.release();
    endWindow.leave.tryAcquire(1, static_cast<int>(kWaitMs));
    endWindow.held = false;
}

void* countedMalloc(std::size_t size, const char*, int)
{
    void* block = std::malloc(size);
    if (block)
        ++liveTlsAllocations;
    return block;
}

void countedFree(void* block, const char*, int)
{
    if (block)
        --liveTlsAllocations;
    std::free(block);
    if (block && stopAtNextFree) {
        stopAtNextFree = false;
        holdInEndWindow();
    }
}

void* countedRealloc(void* block, std::size_t size, const char* file, int line)
{
    if (!block)
        return countedMalloc(size, file, line);
    if (size == 0) {
        countedFree(block, file, line);
        return nullptr;
    }
    return std::realloc(block, size);
}

// What an API connection does to OpenSSL on its thread: a client context (whose
// session ticket keys come from the thread's random generators) and a queued error.
bool useTls()
{
    const bool made = zv::tavrin::ApiSecurityContext::create() != nullptr;
    ERR_raise_data(ERR_LIB_SYS, 0, "%s", "a queued error with its text");
    return made;
}

class TlsThread final : public RetirableThread
{
public:
    std::atomic<bool> mUsedTls {false};

protected:
    void run() override { mUsedTls = useTls(); }
};

// A run that ignores interruption for a while.
class StubbornThread final : public RetirableThread
{
public:
    static constexpr unsigned long kRunMs = 2000;
    QSemaphore mRunning;

protected:
    void run() override
    {
        mRunning.release();
        QThread::msleep(kRunMs);
    }
};

// Stops in the window of its last steps; says whether it was deleted while held there.
class EndWindowThread final : public RetirableThread
{
public:
    static std::atomic<bool> sDeletedInWindow;

    ~EndWindowThread() override
    {
        if (endWindow.held) {
            sDeletedInWindow = true;
            // Else QThread's destructor would wait for it for good.
            endWindow.leave.release();
        }
    }

protected:
    void run() override
    {
        // OpenSSL state of its own, which its end slot frees.
        useTls();
        stopAtNextFree = true;
    }
};
std::atomic<bool> EndWindowThread::sDeletedInWindow {false};

} // namespace

class RetirableThreadTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Before OpenSSL's first allocation.
        QVERIFY(CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree));
        zv::tavrin::ApiSecurityContext::initialize();
        // The library's shared state (its primary random generator, fetched ciphers)
        // is made here once, so that a thread's own state is all that a thread adds.
        QVERIFY(useTls());
        ERR_clear_error();
    }

    void cleanupTestCase() { zv::tavrin::ApiSecurityContext::cleanup(); }

    void theThreadsTlsStateIsFreedBeforeItsEndIsReported()
    {
        for (int run = 0; run < 2; ++run) {
            TlsThread thread;
            const long before = liveTlsAllocations;
            long atEnd = -1;
            connect(
                &thread, &QThread::finished, &thread, [&atEnd] { atEnd = liveTlsAllocations; }, Qt::DirectConnection);
            thread.start();
            QVERIFY(thread.wait(kWaitMs));
            QVERIFY(thread.mUsedTls);
            QCOMPARE(atEnd, before);
        }
    }

    void retireNeverWaitsForARun()
    {
        const int before = RetirableThread::retiredAlive();
        auto* thread = new StubbornThread;
        thread->start();
        QVERIFY(thread->mRunning.tryAcquire(1, static_cast<int>(kWaitMs)));
        thread->requestInterruption();
        QElapsedTimer timer;
        timer.start();
        thread->retire();
        // Generous for a loaded machine, far below the run's length.
        QVERIFY2(timer.elapsed() < 500, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(RetirableThread::retiredAlive(), before + 1);
        QTRY_COMPARE_WITH_TIMEOUT(RetirableThread::retiredAlive(), before, static_cast<int>(kWaitMs));
    }

    // QThread reports the run no longer running before the end slot has marked its end;
    // a thread let go of then must stay until the slot is through with it.
    void aThreadRetiredInItsLastStepsOutlivesItsEndSlot()
    {
        const int before = RetirableThread::retiredAlive();
        EndWindowThread::sDeletedInWindow = false;
        auto* thread = new EndWindowThread;
        thread->start();
        QVERIFY(endWindow.entered.tryAcquire(1, static_cast<int>(kWaitMs)));
        QVERIFY(!thread->isRunning());
        thread->retire();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!EndWindowThread::sDeletedInWindow);
        endWindow.leave.release();
        QTRY_COMPARE_WITH_TIMEOUT(RetirableThread::retiredAlive(), before, static_cast<int>(kWaitMs));
        QVERIFY(!EndWindowThread::sDeletedInWindow);
    }
};

QTEST_GUILESS_MAIN(RetirableThreadTest)

#include "retirablethread_qtest.moc"
