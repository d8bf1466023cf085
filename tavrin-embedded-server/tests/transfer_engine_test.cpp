// The data path between a sending engine and a receiver in one process: real
// sockets on 127.0.0.1 (plain) and 127.0.0.2 (TLS), real files in temp folders.
#include "files/pathconfinement.h"
#include "netaddress.h"
#include "netsocket.h"
#include "state/receivecredentials.h"
#include "state/receivescope.h"
#include "state/destinationstore.h"
#include "state/eventlog.h"
#include "state/manifeststore.h"
#include "transfer/datareceiver.h"
#include "transfer/receiverkey.h"
#include "transfer/transferengine.h"
#include "util/ratelimiter.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

using namespace zv::tavrin::server;
using namespace servertest;
using namespace std::chrono_literals;

namespace {

// The secret a test looks for, kept as its bytes xor this mask so that the
// search's own copy is no match.
constexpr char kMask = 0x5a;

std::string masked(std::string text)
{
    for (char& c : text)
        c ^= kMask;
    return text;
}

// True when the text `maskedNeedle` unmasks to lies anywhere in this process's
// private readable memory: heap, anonymous mappings and thread stacks (huge
// reservations such as a sanitizer's shadow left out). Read through
// /proc/self/mem, which neither faults on guard pages nor trips the sanitizer
// on freed memory; the reading buffer is a mapping of its own, skipped.
bool inOwnMemory(const std::string& maskedNeedle)
{
    constexpr size_t kChunk = 1 << 20;
    constexpr unsigned long long kLargest = 1ull << 30;
    void* buffer = ::mmap(nullptr, kChunk + maskedNeedle.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                          -1, 0);
    if (buffer == MAP_FAILED)
        return true;
    char* const data = static_cast<char*>(buffer);
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    std::ifstream maps("/proc/self/maps");
    bool found = false;
    std::string line;
    while (!found && mem >= 0 && std::getline(maps, line)) {
        unsigned long long start = 0, end = 0;
        char perms[5] = {};
        unsigned long long offset = 0, inode = 0;
        char device[16] = {};
        char path[512] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s %llx %15s %llu %511[^\n]", &start, &end, perms, &offset, device,
                        &inode, path) < 6)
            continue;
        const std::string name = path;
        const bool anonymous = inode == 0 && (name.empty() || name[0] == '[' || name.find("anon") != std::string::npos);
        if (perms[0] != 'r' || perms[3] != 'p' || !anonymous || end - start > kLargest || name == "[vvar]" ||
            name == "[vsyscall]" || name == "[vdso]" || start == reinterpret_cast<unsigned long long>(buffer))
            continue;
        size_t carried = 0; // the end of the last chunk, for a match across chunks
        for (unsigned long long at = start; at < end && !found; at += kChunk) {
            const size_t want = static_cast<size_t>(std::min<unsigned long long>(kChunk, end - at));
            const ssize_t got = ::pread(mem, data + carried, want, static_cast<off_t>(at));
            if (got <= 0)
                break;
            for (ssize_t i = 0; i < got; ++i)
                data[carried + i] ^= kMask;
            const size_t held = carried + static_cast<size_t>(got);
            found = ::memmem(data, held, maskedNeedle.data(), maskedNeedle.size()) != nullptr;
            carried = std::min(held, maskedNeedle.size() - 1);
            std::memmove(data, data + held - carried, carried);
        }
    }
    if (mem >= 0)
        ::close(mem);
    ::munmap(buffer, kChunk + maskedNeedle.size());
    return found;
}

void writeFile(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

// A receiving server and a sending server's stores, in one process.
class TransferEngineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        zv::initNetworking(); // a peer that goes away must not kill the test with SIGPIPE
        char tmpl[] = "/tmp/transfer_engine_testXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        mTmp = tmpl;
        mSrc = mTmp + "/src";
        mDst = mTmp + "/dst";
        ::mkdir(mSrc.c_str(), 0755);
        ::mkdir(mDst.c_str(), 0755);
        std::string error;
        ASSERT_TRUE(mKey.makeSelfSigned("", &error)) << error;
        startReceiver(0);
    }

    void TearDown() override
    {
        mEngine.reset();
        mReceiver.reset();
        std::system(("rm -rf '" + mTmp + "'").c_str());
    }

    // Logins are bob's "secret", or the credentials of `credentials` when given.
    void startReceiver(uint16_t port, const std::string& host = "127.0.0.1",
                       const DataReceiver::Timing& timing = DataReceiver::Timing {},
                       ReceiveCredentials* credentials = nullptr)
    {
        auto confinement = std::make_shared<const PathConfinement>(std::vector<std::string> {mDst});
        mReceiver = std::make_unique<DataReceiver>(
            [confinement, credentials](const ReceiveCredentials::Login& login) {
                if (credentials != nullptr)
                    return credentials->authenticate(login);
                ReceiveCredentials::Admission admission;
                if (login.userName != "bob" || login.password != "secret")
                    return admission;
                admission.verdict = ReceiveCredentials::Admission::Verdict::Admitted;
                admission.account.userName = login.userName;
                admission.account.confinement = confinement;
                return admission;
            },
            mThrottle, mKey, "receiver-1", mIncoming, timing);
        zv::NetAddress address;
        ASSERT_TRUE(zv::lookupNetHostByName(host, port, &address, nullptr));
        std::string error;
        ASSERT_TRUE(mReceiver->listen(address, &error)) << error;
        mPort = mReceiver->port();
    }

    // Reconnects every 200 ms, "not responding" after a second, failing after `lostAfter`.
    static TransferEngine::Timing quickTiming(std::chrono::seconds lostAfter)
    {
        TransferEngine::Timing quick;
        quick.reconnectEvery = 200ms;
        quick.notRespondingAfter = 1s;
        quick.lostAfter = lostAfter;
        quick.silence = 5s;
        return quick;
    }

    std::shared_ptr<const PathConfinement> sourceRoots() const
    {
        return std::make_shared<const PathConfinement>(std::vector<std::string> {mSrc});
    }

    std::string manifest(std::vector<ManifestRequestItem> items)
    {
        std::string id, error;
        EXPECT_TRUE(mManifests.create("alice", "", std::move(items), false, true, sourceRoots(), &id, &error)) << error;
        EXPECT_TRUE(mManifests.waitBuilt(id, 30s));
        return id;
    }

    std::string destination(const std::string& ip, const std::string& key = "")
    {
        Destination d;
        d.owner = "alice";
        d.address = ip;
        d.ip = ip;
        d.port = mPort;
        d.publicKey = key;
        return mDestinations.add(d);
    }

    std::string start(const std::string& manifestId, const std::string& destinationId,
                      const std::string& password = "secret", double rate = -1, int flags = 3,
                      const std::string& userName = "bob")
    {
        TransferEngine::CreateParams p;
        p.flags = flags;
        p.owner = "alice";
        p.destinationId = destinationId;
        p.manifestId = manifestId;
        p.userName = userName;
        p.password = password;
        p.sendRateMax = rate;
        p.roots = sourceRoots();
        std::string id;
        const auto outcome = mEngine->create(std::move(p), &id);
        EXPECT_TRUE(outcome.ok) << outcome.message;
        return id;
    }

    TransferRecord record(const std::string& id)
    {
        uint64_t snapshot = 0;
        auto r = mEngine->get(id, &snapshot);
        EXPECT_TRUE(r.has_value());
        return r.value_or(TransferRecord {});
    }

    TransferRecord waitFinished(const std::string& id)
    {
        EXPECT_TRUE(waitFor([&] { return record(id).finished(); }, 120s));
        return record(id);
    }

    std::string mTmp, mSrc, mDst;
    ReceiverKey mKey;
    RateLimiter mIncoming;
    RateLimiter mOutgoing;
    LoginThrottle mThrottle;
    std::unique_ptr<DataReceiver> mReceiver;
    uint16_t mPort = 0;
    EventLog mLog;
    DestinationStore mDestinations;
    ManifestStore mManifests;
    std::unique_ptr<TransferEngine> mEngine =
        std::make_unique<TransferEngine>(mLog, mDestinations, mManifests, mOutgoing, "sender-1");
};

} // namespace

TEST_F(TransferEngineTest, TreeArrivesByteForByteWithRecordsAndEvents)
{
    ::mkdir((mSrc + "/tree").c_str(), 0755);
    ::mkdir((mSrc + "/tree/a").c_str(), 0755);
    ::mkdir((mSrc + "/tree/a/b").c_str(), 0755);
    ::mkdir((mSrc + "/tree/empty-folder").c_str(), 0755);
    const std::string big = randomBytes(3 * 1024 * 1024 + 17, 1);
    writeFile(mSrc + "/tree/a/b/big.bin", big);
    writeFile(mSrc + "/tree/a/small.txt", "small");
    writeFile(mSrc + "/tree/empty", "");
    ::chmod((mSrc + "/tree/a/small.txt").c_str(), 0640);
    // An existing target is replaced, only once the new one is complete.
    ::mkdir((mDst + "/tree").c_str(), 0755);
    writeFile(mDst + "/tree/empty", "old content");

    const std::string m = manifest({{mDst + "/tree/", mSrc + "/tree/", false, 0, 0, 0}});
    const std::string id = start(m, destination("127.0.0.1"));
    const TransferRecord r = waitFinished(id);

    ASSERT_EQ(r.status, TransferStatus::Complete) << r.errorMessage;
    EXPECT_EQ(readFile(mDst + "/tree/a/b/big.bin"), big);
    EXPECT_EQ(readFile(mDst + "/tree/a/small.txt"), "small");
    EXPECT_TRUE(exists(mDst + "/tree/empty"));
    EXPECT_EQ(readFile(mDst + "/tree/empty"), "");
    EXPECT_TRUE(exists(mDst + "/tree/empty-folder"));
    struct stat src
    {
    }, dst {};
    ::stat((mSrc + "/tree/a/small.txt").c_str(), &src);
    ::stat((mDst + "/tree/a/small.txt").c_str(), &dst);
    EXPECT_EQ(dst.st_mode & 0777, 0640u);
    EXPECT_EQ(dst.st_mtime, src.st_mtime);
    for (const auto& p : listTree(mDst)) {
        EXPECT_EQ(p.find(".tavrin-part"), std::string::npos) << p;
    }

    EXPECT_EQ(r.totalBytes, big.size() + 5);
    EXPECT_EQ(r.blocksAcked, r.totalBlocks);
    EXPECT_EQ(r.totalBlocks, (r.totalBytes + r.blockSize - 1) / r.blockSize);
    EXPECT_EQ(r.destinationPath, mDst);
    EXPECT_LE(r.requestTime, r.startTime);
    EXPECT_LE(r.startTime, r.endTime);
    const auto dest = mDestinations.get(r.destinationId);
    EXPECT_EQ(dest->lastDestinationServerId, "receiver-1");
    EXPECT_GT(dest->lastRecvTime, 0u);

    const auto events = mLog.window(0, UINT64_MAX, nullptr);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().name, "transferCreated");
    EXPECT_EQ(events.front().timestamp, r.requestTime);
    const Event& last = events.back();
    EXPECT_EQ(last.name, "transferUpdated");
    EXPECT_EQ(last.timestamp, r.endTime);
    size_t withEnd = 0;
    for (const auto& e : events) {
        for (const auto& m2 : e.members)
            withEnd += m2.first == "endTime";
    }
    EXPECT_EQ(withEnd, 1u) << "only the final update may carry endTime";
}

TEST_F(TransferEngineTest, RefusalsFailTheTransferAndWriteNothing)
{
    writeFile(mSrc + "/f.txt", "payload");
    struct Case
    {
        std::string target;
        std::string password;
        std::string message;
    };
    const Case cases[] = {
        {mDst + "/f.txt", "wrong", "Invalid user name or password"},
        {mTmp + "/elsewhere/f.txt", "secret", "Path outside the served roots"},
    };
    for (const auto& k : cases) {
        const std::string m = manifest({{k.target, mSrc + "/f.txt", false, 0, 0, 0}});
        const TransferRecord r = waitFinished(start(m, destination("127.0.0.1"), k.password));
        EXPECT_EQ(r.status, TransferStatus::Error);
        EXPECT_NE(r.errorMessage.find(k.message), std::string::npos) << r.errorMessage;
        EXPECT_TRUE(listTree(mDst).empty());
        EXPECT_FALSE(exists(mTmp + "/elsewhere"));
    }
}

TEST_F(TransferEngineTest, TlsWithPinnedKey)
{
    mReceiver.reset();
    startReceiver(0, "127.0.0.2");
    const std::string data = randomBytes(600000, 2);
    writeFile(mSrc + "/f.bin", data);
    const std::string m = manifest({{mDst + "/f.bin", mSrc + "/f.bin", false, 0, 0, 0}});

    TransferRecord r = waitFinished(start(m, destination("127.0.0.2", mKey.publicKey())));
    ASSERT_EQ(r.status, TransferStatus::Complete) << r.errorMessage;
    EXPECT_EQ(readFile(mDst + "/f.bin"), data);
    EXPECT_TRUE(mDestinations.get(r.destinationId)->encryptionEnabled);

    ::unlink((mDst + "/f.bin").c_str());
    r = waitFinished(start(m, destination("127.0.0.2", std::string(64, 'a'))));
    EXPECT_EQ(r.status, TransferStatus::Error);
    EXPECT_EQ(r.errorMessage, "Destination public key does not match");
    EXPECT_FALSE(exists(mDst + "/f.bin"));

    // Without a pinned key a self-signed receiver is refused when the
    // destination asks for authentication.
    Destination unpinned;
    unpinned.owner = "alice";
    unpinned.address = unpinned.ip = "127.0.0.2";
    unpinned.port = mPort;
    unpinned.authenticate = true;
    r = waitFinished(start(m, mDestinations.add(unpinned)));
    EXPECT_EQ(r.status, TransferStatus::Error);
    EXPECT_EQ(r.errorMessage, "Cannot authenticate destination: no receiver key");
    EXPECT_FALSE(exists(mDst + "/f.bin"));
}

TEST_F(TransferEngineTest, SuspendResumeAndFailMidway)
{
    const std::string data = randomBytes(2 * 1024 * 1024, 3);
    writeFile(mSrc + "/f.bin", data);
    const std::string m = manifest({{mDst + "/f.bin", mSrc + "/f.bin", false, 0, 0, 0}});
    // 4000 kbit/s: about four seconds for the file, time enough to act midway.
    const std::string id = start(m, destination("127.0.0.1"), "secret", 4000);
    ASSERT_TRUE(waitFor([&] { return record(id).blocksAcked >= 2; }));
    ASSERT_TRUE(mEngine->suspend(id).ok);
    EXPECT_EQ(record(id).status, TransferStatus::Suspended);
    ASSERT_TRUE(mEngine->resume(id).ok); // suspend, resume, suspend again in quick order
    ASSERT_TRUE(mEngine->suspend(id).ok);
    EXPECT_EQ(mEngine->resume("nope").message, "Unknown transfer: nope");
    std::this_thread::sleep_for(300ms); // let the pause reach the receiver
    EXPECT_TRUE(exists(partFileOf(mDst, "f.bin")));
    EXPECT_FALSE(exists(mDst + "/f.bin"));
    ASSERT_TRUE(mEngine->setSendRateMax(id, -1).ok);
    EXPECT_EQ(mEngine->setSendRateMax(id, 10).message, "Invalid send rate");
    ASSERT_TRUE(mEngine->resume(id).ok);
    EXPECT_EQ(mEngine->resume(id).message, "Transfer is not suspended");

    const TransferRecord r = waitFinished(id);
    ASSERT_EQ(r.status, TransferStatus::Complete) << r.errorMessage;
    EXPECT_EQ(readFile(mDst + "/f.bin"), data);
    EXPECT_EQ(mEngine->suspend(id).message, "Transfer has finished");
    bool sawSuspended = false, sawResumed = false;
    for (const auto& e : mLog.window(0, UINT64_MAX, nullptr)) {
        sawSuspended |= e.name == "transferSuspended";
        sawResumed |= e.name == "transferResumed";
    }
    EXPECT_TRUE(sawSuspended && sawResumed);

    // Cancel midway: the receiver drops its part file, the target never appears.
    ::unlink((mDst + "/f.bin").c_str());
    const std::string id2 = start(m, destination("127.0.0.1"), "secret", 4000);
    ASSERT_TRUE(waitFor([&] { return record(id2).blocksAcked >= 1; }));
    ASSERT_TRUE(mEngine->fail(id2, "Transfer was cancelled by the client.").ok);
    const TransferRecord failed = record(id2);
    EXPECT_EQ(failed.status, TransferStatus::Error);
    EXPECT_EQ(failed.errorMessage, "Transfer was cancelled by the client.");
    EXPECT_TRUE(waitFor([&] { return !exists(partFileOf(mDst, "f.bin")); }));
    EXPECT_FALSE(exists(mDst + "/f.bin"));
    ASSERT_TRUE(mEngine->remove(id2).ok);
    uint64_t snapshot = 0;
    EXPECT_FALSE(mEngine->get(id2, &snapshot).has_value());
}

// A source that shrinks midway fails the transfer with its name, whether its
// blocks go straight from the file (plain) or are read first (TLS).
TEST_F(TransferEngineTest, SourceChangedMidwayFailsTheTransfer)
{
    for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(host);
        mReceiver.reset();
        startReceiver(0, host);
        writeFile(mSrc + "/f.bin", randomBytes(2 * 1024 * 1024, 5));
        const std::string m = manifest({{mDst + "/f.bin", mSrc + "/f.bin", false, 0, 0, 0}});
        const std::string id = start(m, destination(host, mKey.publicKey()), "secret", 4000);
        ASSERT_TRUE(waitFor([&] { return record(id).blocksAcked >= 1; }));
        ASSERT_EQ(0, ::truncate((mSrc + "/f.bin").c_str(), 1024 * 1024));
        const TransferRecord r = waitFinished(id);
        EXPECT_EQ(r.status, TransferStatus::Error);
        EXPECT_EQ(r.errorMessage, "Source file changed: " + mSrc + "/f.bin");
        EXPECT_FALSE(exists(mDst + "/f.bin"));
    }
}

TEST_F(TransferEngineTest, LostConnectionResumesThenFails)
{
    TransferEngine::Timing quick = quickTiming(30s);
    mEngine->setTiming(quick);
    const std::string data = randomBytes(2 * 1024 * 1024, 4);
    writeFile(mSrc + "/f.bin", data);
    const std::string m = manifest({{mDst + "/f.bin", mSrc + "/f.bin", false, 0, 0, 0}});
    const std::string id = start(m, destination("127.0.0.1"), "secret", 4000);
    ASSERT_TRUE(waitFor([&] { return record(id).blocksAcked >= 2; }));

    const uint16_t port = mPort;
    mReceiver.reset(); // the receiving server goes away midway
    ASSERT_TRUE(waitFor([&] { return record(id).status == TransferStatus::NotResponding; }));
    startReceiver(port);
    ASSERT_TRUE(mEngine->setSendRateMax(id, -1).ok);
    const TransferRecord r = waitFinished(id);
    ASSERT_EQ(r.status, TransferStatus::Complete) << r.errorMessage;
    EXPECT_EQ(readFile(mDst + "/f.bin"), data);

    // Never coming back: the transfer fails with a clear message.
    quick.lostAfter = 2s;
    mEngine->setTiming(quick);
    ::unlink((mDst + "/f.bin").c_str());
    const std::string id2 = start(m, destination("127.0.0.1"), "secret", 4000);
    ASSERT_TRUE(waitFor([&] { return record(id2).blocksAcked >= 1; }));
    mReceiver.reset();
    const TransferRecord lost = waitFinished(id2);
    EXPECT_EQ(lost.status, TransferStatus::Error);
    EXPECT_EQ(lost.errorMessage, "Lost connection to destination");
}

// A receiver at its per-address cap says it is busy: the transfer beyond it waits
// "pending" with no start time and no error, however long, and starts when the
// slot frees; plain and over TLS. So also while the receiver has no answer left
// for it either (silent connections from the sender's address hold its busy
// answers) and closes its tries without a word.
TEST_F(TransferEngineTest, ATransferBeyondTheReceiversCapWaitsPendingForItsTurn)
{
    mEngine->setTiming(quickTiming(2s));
    DataReceiver::Timing oneSlot;
    oneSlot.maxConnectionsPerAddress = 1;
    const std::string data = randomBytes(2 * 1024 * 1024, 6);
    writeFile(mSrc + "/f.bin", data);
    for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(host);
        mReceiver.reset();
        startReceiver(0, host, oneSlot);
        const std::string first = manifest({{mDst + "/first.bin", mSrc + "/f.bin", false, 0, 0, 0}});
        const std::string second = manifest({{mDst + "/second.bin", mSrc + "/f.bin", false, 0, 0, 0}});
        const std::string destinationId = destination(host, mKey.publicKey());
        const std::string running = start(first, destinationId, "secret", 2000);
        ASSERT_TRUE(waitFor([&] { return record(running).blocksAcked >= 1; }));
        const std::string waiting = start(second, destinationId, "secret", -1);
        // Longer than both the not-responding time and the lost time: the first
        // second with busy answers, the rest without (shorter than the receiver
        // waits for a silent connection's hello).
        const auto since = std::chrono::steady_clock::now();
        std::vector<zv::NetSocket> silent;
        while (std::chrono::steady_clock::now() < since + 4s) {
            if (silent.empty() && std::chrono::steady_clock::now() >= since + 1s) {
                const std::uint32_t ip = std::string(host) == "127.0.0.1" ? 0x7f000001 : 0x7f000002;
                for (std::size_t i = 0; i < DataReceiver::kMaxBusyAnswersPerAddress + 2; ++i) {
                    silent.push_back(zv::NetSocket::createTcp());
                    ASSERT_TRUE(silent.back().connect(zv::NetAddress::fromIPv4(ip, mPort)));
                }
            }
            const TransferRecord r = record(waiting);
            ASSERT_EQ(transferStatusWord(r.status), std::string("pending")) << r.errorMessage;
            ASSERT_EQ(r.startTime, 0u);
            std::this_thread::sleep_for(50ms);
        }
        silent.clear();
        ASSERT_TRUE(mEngine->setSendRateMax(running, -1).ok);
        for (const std::string& id : {running, waiting}) {
            const TransferRecord r = waitFinished(id);
            EXPECT_EQ(r.status, TransferStatus::Complete) << r.errorMessage;
        }
        EXPECT_EQ(readFile(mDst + "/second.bin"), data);
    }

    // The receiver goes away: the transfer it had taken lost its connection, the
    // one still waiting for a slot never had one.
    const std::string m = manifest({{mDst + "/third.bin", mSrc + "/f.bin", false, 0, 0, 0}});
    mReceiver.reset();
    startReceiver(0, "127.0.0.1", oneSlot);
    const std::string destinationNow = destination("127.0.0.1");
    const std::string running = start(m, destinationNow, "secret", 4000);
    ASSERT_TRUE(waitFor([&] { return record(running).blocksAcked >= 1; }));
    const std::string waiting =
        start(manifest({{mDst + "/fourth.bin", mSrc + "/f.bin", false, 0, 0, 0}}), destinationNow, "secret", -1);
    ASSERT_TRUE(waitFor([&] { return record(waiting).status == TransferStatus::Pending; }));
    mReceiver.reset();
    const TransferRecord lost = waitFinished(running);
    EXPECT_EQ(lost.errorMessage, "Lost connection to destination");
    const TransferRecord never = waitFinished(waiting);
    EXPECT_EQ(never.status, TransferStatus::Error);
    EXPECT_EQ(never.errorMessage, "Cannot reach destination");
}

// The final rename is checked in place: a file swapped in right after it fails the
// transfer instead of passing for the file received.
TEST_F(TransferEngineTest, AFileSwappedInAfterTheFinalRenameFailsTheTransfer)
{
    mReceiver.reset();
    startReceiver(0);
    // Made while the received file still exists, so that it cannot reuse its inode.
    mReceiver->setAfterRenameForTests([](int folder, const std::string& name) {
        const int fd = ::openat(folder, "swapped-in", O_CREAT | O_EXCL | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "other", 5), 5);
        ::close(fd);
        ASSERT_EQ(0, ::renameat(folder, "swapped-in", folder, name.c_str()));
    });
    writeFile(mSrc + "/f.bin", randomBytes(300 * 1024, 7));
    const std::string m = manifest({{mDst + "/f.bin", mSrc + "/f.bin", false, 0, 0, 0}});
    const TransferRecord r = waitFinished(start(m, destination("127.0.0.1")));
    EXPECT_EQ(r.status, TransferStatus::Error);
    EXPECT_EQ(r.errorMessage, "Cannot replace " + mDst + "/f.bin: its part file was replaced or removed meanwhile");
}

TEST_F(TransferEngineTest, ConnectionTestTransferMovesNoFileData)
{
    // Made-up source and target outside every root, described rather than
    // walked: with flags 0 nothing is read or written, and the transfer completes.
    const std::string made = "/qwertyuiopasdfghjklzxcvbnmqwerty";
    std::string id, error;
    ASSERT_TRUE(mManifests.create("alice", "", {{made, "/mnbvcxzlkjhgfdsapoiuytrewqmnbvcx", true, 4, 262144, 0}}, false,
                                  true, sourceRoots(), &id, &error))
        << error;
    ASSERT_TRUE(mManifests.waitBuilt(id, 30s));
    TransferRecord r = waitFinished(start(id, destination("127.0.0.1"), "secret", -1, 0));
    EXPECT_EQ(r.status, TransferStatus::Complete) << r.errorMessage;
    EXPECT_EQ(r.blocksAcked, 1u);
    EXPECT_FALSE(exists(made));
    // Reading the made-up source (bit 0) fails with a clear message.
    r = waitFinished(start(id, destination("127.0.0.1"), "secret", -1, 1));
    EXPECT_EQ(r.status, TransferStatus::Error);
    EXPECT_NE(r.errorMessage.find("/mnbvcxzlkjhgfdsapoiuytrewqmnbvcx"), std::string::npos) << r.errorMessage;
}

TEST_F(TransferEngineTest, ItemsOfSeveralFramesAllReachTheReceiver)
{
    // Long made-up targets, described and never written (flags 0): megabytes of
    // items, sent in several frames after the login. The receiver refuses a stream
    // whose item sizes do not add up, so an item lost or sent twice fails it.
    std::vector<ManifestRequestItem> items;
    const std::string longName(200, 'n');
    uint64_t total = 0;
    for (int i = 0; i < 8000; ++i) {
        const uint64_t size = i % 3 + 1;
        items.push_back({"/" + longName + std::to_string(i), "/" + longName + std::to_string(i), true, 4, size, 0});
        total += size;
    }
    std::string id, error;
    ASSERT_TRUE(mManifests.create("alice", "", std::move(items), false, true, sourceRoots(), &id, &error)) << error;
    ASSERT_TRUE(mManifests.waitBuilt(id, 30s));
    const TransferRecord r = waitFinished(start(id, destination("127.0.0.1"), "secret", -1, 0));
    EXPECT_EQ(r.status, TransferStatus::Complete) << r.errorMessage;
    EXPECT_EQ(r.totalBytes, total);
}

TEST(RateLimiterTest, CapsHoldBackUntilCancelledAndNoCapPassesAtOnce)
{
    std::atomic<bool> cancelled {false};
    RateLimiter open(-1);
    EXPECT_FALSE(open.limited());
    EXPECT_TRUE(open.acquire(1ull << 40, cancelled)) << "no cap: any amount passes";

    // 8 kbit/s is 1000 bytes a second: after one large grant the next must wait
    // for the debt to be paid, and a cancel ends that wait.
    RateLimiter capped(8);
    EXPECT_TRUE(capped.limited());
    EXPECT_TRUE(capped.acquire(10'000'000, cancelled));
    std::atomic<bool> returned {false};
    bool result = true;
    std::thread waiter([&] {
        result = capped.acquire(1, cancelled);
        returned = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(returned) << "ten megabytes of debt at 1000 bytes/s cannot be paid yet";
    cancelled = true;
    waiter.join();
    EXPECT_FALSE(result);

    // Lifting the cap lets the next caller through at once.
    cancelled = false;
    capped.setRate(-1);
    EXPECT_TRUE(capped.acquire(1, cancelled));
}

// Once a transfer has ended, on either side, no copy of its credential's secret
// is left in memory: not the sender's record or the hello it wrote, not the
// receiver's hello frame, its parsed tree or the login it checked. One transfer
// completes; the other is refused by the receiver after its login, so its sender
// still holds the secret to ask for its part files to go, and wipes it after.
TEST_F(TransferEngineTest, NoCopyOfAReceiveCredentialsSecretOutlivesItsTransfer)
{
    ReceiveCredentials credentials;
    mReceiver.reset();
    ASSERT_NO_FATAL_FAILURE(startReceiver(0, "127.0.0.1", DataReceiver::Timing {}, &credentials));
    writeFile(mSrc + "/one.bin", randomBytes(300000, 7));
    const std::string destinationId = destination("127.0.0.1");
    std::vector<std::string> secrets;
    std::vector<std::string> ids;
    for (const char* target : {"/one.bin", "/not-listed.bin"}) {
        ReceiveCredentials::Issued issued = credentials.issue("bob", ReceiveScope::exact(mDst, {mDst + "/one.bin"}));
        secrets.push_back(masked(issued.password));
        const std::string m = manifest({{mDst + target, mSrc + "/one.bin", false, 0, 0, 0}});
        ids.push_back(start(m, destinationId, issued.password, -1, 3, issued.userName));
    }
    EXPECT_EQ(waitFinished(ids[0]).status, TransferStatus::Complete);
    const TransferRecord refused = waitFinished(ids[1]);
    EXPECT_EQ(refused.status, TransferStatus::Error);
    EXPECT_EQ(refused.errorMessage, "Permission denied: the receive credential does not open " + mDst + "/not-listed.bin");
    for (const std::string& secret : secrets)
        EXPECT_TRUE(waitFor([&] { return !inOwnMemory(secret); }, 30s)) << "a copy of a secret stays in memory";
    EXPECT_FALSE(inOwnMemory(masked("a text nobody wrote"))) << "the search finds nothing that is not there";
    const std::string present = masked(randomBytes(32, 3));
    const std::string plain = masked(present);
    EXPECT_TRUE(inOwnMemory(present)) << "the search finds what is there: " << plain.size();
}
