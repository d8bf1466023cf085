// A request thread's end and OpenSSL: what the library keeps for the thread (its error
// queue, its random generators) is gone by the time the thread reports its end, so an
// owner that waits for the thread and then ends the process leaves none of it behind.
// OpenSSL's allocations are counted through its allocator hooks.

#include "api/retirablethread.h"
#include "apisecuritycontext.h"

#include <QtTest>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <atomic>
#include <cstdlib>

namespace {

constexpr unsigned long kWaitMs = 60000;

std::atomic<long> liveTlsAllocations {0};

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
};

QTEST_GUILESS_MAIN(RetirableThreadTest)

#include "retirablethread_qtest.moc"
