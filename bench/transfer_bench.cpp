// Moving files between two server processes on 127.0.0.1, driven over the API,
// beside `cp -r` and `rsync -a` of the same data on the same machine:
//   (a) one 1 GiB file, (b) a tree of 10,000 files of 4 KiB.
// Goal for both: within 1.2x of cp (the ratio is printed next to it), and faster
// than rsync -a. Each transfer also prints its steps (manifest, connection up to
// the receiver's accept, the stream), and the sender's CPU use while idle is
// reported (no busy loops).
//
// Run from the build tree (the server is bin/server/tavrin-embedded-server beside
// this program): bin/transfer_bench [--benchmark_filter=...]; only the 1 GiB file
// beside cp: --benchmark_filter='BM_(Tavrin|Cp)OneGiB'

#include "api.h"
#include "apisecuritycontext.h"
#include "jsonnode.h"
#include "netsocket.h"
#include "platform.h"
#include "process.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using zv::tavrin::API;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kBigSize = 1ull << 30;
constexpr int kTreeFiles = 10000;
constexpr int kTreeFolders = 100;
constexpr size_t kTreeFileSize = 4096;
constexpr double kGoal = 1.2; // tavrin / cp

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string serverProgram() {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/server/tavrin-embedded-server";
}

std::string base64(const unsigned char* data, size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, static_cast<int>(size));
    out.resize(static_cast<size_t>(n));
    return out;
}

// A users-file hash with few rounds: every data connection logs in on the
// receiver, and the login's deliberate slowness (about a third of a second at the
// default rounds) is a fixed cost per transfer, not part of moving the data.
std::string cheapHash(const std::string& password) {
    unsigned char salt[16];
    unsigned char key[32];
    RAND_bytes(salt, sizeof salt);
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt, 1000, EVP_sha256(),
                      sizeof key, key);
    return "pbkdf2-sha256$1000$" + base64(salt, sizeof salt) + "$" + base64(key, sizeof key);
}

uint16_t freePort() {
    zv::NetSocket s = zv::NetSocket::createTcp();
    s.bind(zv::NetAddress::fromIPv4(0x7f000001, 0));
    zv::NetAddress a;
    s.localAddress(&a);
    return a.port();
}

void writeData(const std::string& path, uint64_t size, uint64_t seed) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (uint64_t done = 0; done < size;) {
        for (auto& v : block) {
            x ^= x << 13; x ^= x >> 7; x ^= x << 17;
            v = x;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, block.size() * 8));
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("write failed");
        done += n;
    }
    ::close(fd);
}

uint64_t cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = close + 2; i <= all.size(); ++i) {
        if (i == all.size() || all[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += all[i];
        }
    }
    // utime and stime are fields 14 and 15 of the line (12 and 13 after the name).
    return std::stoull(fields.at(11)) + std::stoull(fields.at(12));
}

// Two standalone servers, the data, and an API session on the sender.
class Bench final {
public:
    Bench() {
        char tmpl[] = "/tmp/transfer_benchXXXXXX";
        if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        mDir = tmpl;
        for (const char* d : {"/src", "/dst", "/a", "/b"}) ::mkdir((mDir + d).c_str(), 0755);
        const std::string hash = cheapHash("bench-pw");
        for (const char* side : {"/a", "/b"}) {
            const std::string users = mDir + side + "/users.json";
            std::ofstream(users) << "{\"users\": [{\"userName\": \"bench\", \"passwordHash\": \"" << hash << "\"}]}";
            ::chmod(users.c_str(), 0600);
        }
        mSenderPort = startServer(mSender, "/a", "/src");
        mReceiverPort = startServer(mReceiver, "/b", "/dst");

        connect(mApi, mSenderPort);
        connect(mReceiverApi, mReceiverPort);
        ApiResponse info;
        mReceiverApi.getServerInfo(&info);
        mRecvPort = static_cast<uint16_t>(info.result.find("receiver")->find("receiverPort")->value().u);
        mKey = info.result.find("publicKey")->mText;
        const bool no = false;
        ApiResponse r;
        if (!mApi.createDestination("127.0.0.1", nullptr, &mRecvPort, &no, &mKey, nullptr, nullptr, &r)) {
            throw std::runtime_error("createDestination: " + r.message);
        }
        mDestination = r.result.find("destinationId")->mText;
    }

    ~Bench() {
        mApi.close();
        mReceiverApi.close();
        mSender.kill();
        mReceiver.kill();
        std::system(("rm -rf '" + mDir + "'").c_str());
    }

    // The source data of `name`, written on first use (a filtered run writes only its own).
    void prepare(const std::string& name) {
        if (!mPrepared.insert(name).second) return;
        if (name == "big.bin") {
            writeData(mDir + "/src/big.bin", kBigSize, 1);
            return;
        }
        ::mkdir((mDir + "/src/tree").c_str(), 0755);
        for (int f = 0; f < kTreeFolders; ++f) ::mkdir((mDir + "/src/tree/d" + std::to_string(f)).c_str(), 0755);
        for (int i = 0; i < kTreeFiles; ++i) {
            writeData(mDir + "/src/tree/d" + std::to_string(i % kTreeFolders) + "/f" + std::to_string(i), kTreeFileSize,
                      static_cast<uint64_t>(i) + 2);
        }
    }

    // Seconds from manifest creation to a complete transfer of `name` into dst.
    double transfer(const std::string& name, bool folder) {
        prepare(name);
        shell("rm -rf '" + mDir + "/dst/" + name + "'");
        // As before cp and rsync: no write-back of earlier runs left to slow this one down.
        shell("sync");
        zv::tavrin::ManifestMappings mappings;
        const std::string suffix = folder ? "/" : "";
        mappings[mDir + "/dst/" + name + suffix] = ManifestMapping{mDir + "/src/" + name + suffix, 0, 0, 0};
        const uint64_t senderTicks = cpuTicks(mSender.pid());
        const uint64_t receiverTicks = cpuTicks(mReceiver.pid());
        const auto start = Clock::now();
        ApiResponse r;
        if (!mApi.createManifest(mappings, nullptr, &r)) throw std::runtime_error("createManifest: " + r.message);
        const std::string manifest = r.result.find("manifestId")->mText;
        if (!mApi.waitForManifest(manifest, &r)) throw std::runtime_error("manifest: " + r.message);
        const auto built = Clock::now();
        // The receiver's login for this drop, as the client asks for one.
        const zv::tavrin::ReceiveCredential credential = credentialFor(manifest, mDir + "/dst/" + name);
        const std::string& user = credential.userName;
        std::string password = PrivateString::decrypt(credential.password);
        const zv::WipeOnExit wipe(password);
        if (!mApi.createTransfer(mDestination, manifest, nullptr, nullptr, nullptr, &user, &password, &r)) {
            throw std::runtime_error("createTransfer: " + r.message);
        }
        const std::string id = r.result.find("transferId")->mText;
        // The server answers once the transfer has settled: no polling load here.
        if (!mApi.waitForTransfer(id, &r) || r.result.find("status")->mText != "complete") {
            throw std::runtime_error("transfer failed: " + r.message);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const auto micros = [&r](const char* key) { return static_cast<double>(r.result.find(key)->value().u); };
        // Where the wall time goes: on a shared machine the CPU each side used
        // varies far less than the wall time, and shows which side bounds it.
        const auto cpu = [](const zv::Process& p, uint64_t before) {
            return static_cast<double>(cpuTicks(p.pid()) - before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        };
        std::fprintf(stderr,
                     "  %s: manifest %.3f s, to accept %.3f s, stream %.3f s, all %.3f s; CPU sender %.2f s, "
                     "receiver %.2f s\n",
                     name.c_str(), std::chrono::duration<double>(built - start).count(),
                     (micros("startTime") - micros("requestTime")) / 1e6,
                     (micros("endTime") - micros("startTime")) / 1e6, seconds, cpu(mSender, senderTicks),
                     cpu(mReceiver, receiverTicks));
        mApi.deleteTransfer(id);
        mApi.deleteManifest(manifest);
        return seconds;
    }

    double command(const std::string& what, const std::string& name, bool folder) {
        prepare(name);
        const std::string target = mDir + "/dst/" + what + "-" + name;
        shell("rm -rf '" + target + "'");
        shell("sync");
        const auto start = Clock::now();
        if (what == "cp") {
            shell("cp -r '" + mDir + "/src/" + name + "' '" + target + "'");
        } else {
            shell("rsync -a '" + mDir + "/src/" + name + (folder ? "/" : "") + "' '" + target + "'");
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        shell("rm -rf '" + target + "'");
        return seconds;
    }

    // CPU seconds the idle sender used over `wall`.
    double idleCpu(std::chrono::seconds wall) {
        const uint64_t before = cpuTicks(mSender.pid());
        std::this_thread::sleep_for(wall);
        return static_cast<double>(cpuTicks(mSender.pid()) - before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

private:
    // A receive credential for exactly what `manifest` sends and the `dropped` item itself.
    zv::tavrin::ReceiveCredential credentialFor(const std::string& manifest, const std::string& dropped) {
        ApiResponse r;
        if (!mApi.getManifestFiles(manifest, &r)) throw std::runtime_error("getManifestFiles: " + r.message);
        std::vector<std::string> targets{dropped};
        if (const zv::JsonNode* files = r.result.find("fileMappings")) {
            for (const zv::JsonNode* file : files->mSequence) targets.push_back(file->find("destPath")->mText);
        }
        zv::tavrin::ReceiveCredential credential;
        if (!mReceiverApi.createReceiveCredential(mDir + "/dst", targets, credential, &r)) {
            throw std::runtime_error("createReceiveCredential: " + r.message);
        }
        return credential;
    }

    uint16_t startServer(zv::Process& process, const std::string& side, const std::string& root) {
        const uint16_t port = freePort();
        const std::vector<std::string> args{serverProgram(), "standalone", "--listen",
                                            "127.0.0.1:" + std::to_string(port), "--root", mDir + root,
                                            "--users", mDir + side + "/users.json", "--log", mDir + side + "/log.txt"};
        if (!process.launchProcess(args, {})) throw std::runtime_error("cannot start " + serverProgram());
        return port;
    }

    static void connect(API& api, uint16_t port) {
        for (int attempt = 0;; ++attempt) {
            try {
                api.connect("127.0.0.1", port, 20);
                if (!api.auth("bench", "bench-pw")) throw std::runtime_error("login refused");
                return;
            } catch (const std::exception&) {
                if (attempt > 100) throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }

    std::string mDir;
    std::set<std::string> mPrepared;
    zv::Process mSender;
    zv::Process mReceiver;
    uint16_t mSenderPort = 0;
    uint16_t mReceiverPort = 0;
    uint16_t mRecvPort = 0;
    std::string mKey;
    std::string mDestination;
    API mApi;
    API mReceiverApi;
};

std::unique_ptr<Bench> gBench;
std::map<std::string, double> gBest; // label -> best seconds

Bench& bench() {
    if (!gBench) gBench = std::make_unique<Bench>();
    return *gBench;
}

void record(const std::string& label, double seconds, benchmark::State& state) {
    state.SetIterationTime(seconds);
    auto it = gBest.find(label);
    if (it == gBest.end() || seconds < it->second) gBest[label] = seconds;
}

void BM_TavrinOneGiB(benchmark::State& state) {
    for (auto _ : state) record("tavrin 1 GiB", bench().transfer("big.bin", false), state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}
void BM_CpOneGiB(benchmark::State& state) {
    for (auto _ : state) record("cp -r 1 GiB", bench().command("cp", "big.bin", false), state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}
void BM_RsyncOneGiB(benchmark::State& state) {
    for (auto _ : state) record("rsync -a 1 GiB", bench().command("rsync", "big.bin", false), state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}
void BM_TavrinTree(benchmark::State& state) {
    for (auto _ : state) record("tavrin tree", bench().transfer("tree", true), state);
}
void BM_CpTree(benchmark::State& state) {
    for (auto _ : state) record("cp -r tree", bench().command("cp", "tree", true), state);
}
void BM_RsyncTree(benchmark::State& state) {
    for (auto _ : state) record("rsync -a tree", bench().command("rsync", "tree", true), state);
}

BENCHMARK(BM_TavrinOneGiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpOneGiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RsyncOneGiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TavrinTree)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpTree)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RsyncTree)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void summary(const char* what, const std::string& ours, double goal) {
    const std::string cp = std::string("cp -r ") + what;
    const std::string rsync = std::string("rsync -a ") + what;
    if (!gBest.count(ours) || !gBest.count(cp)) return;
    const double ratio = gBest[ours] / gBest[cp];
    std::printf("%-6s tavrin %8.3f s   cp -r %8.3f s   tavrin/cp %.2f (goal <= %.1f): %s", what, gBest[ours], gBest[cp],
                ratio, goal, ratio <= goal ? "met" : "missed");
    // A filtered run (--benchmark_filter='BM_(Tavrin|Cp)OneGiB') leaves rsync out.
    if (gBest.count(rsync)) {
        std::printf("   rsync -a %8.3f s, faster than rsync: %s", gBest[rsync],
                    gBest[ours] < gBest[rsync] ? "yes" : "no");
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    zv::initNetworking();
    zv::tavrin::ApiSecurityContext::initialize();
    benchmark::Initialize(&argc, argv);
    int status = 0;
    try {
        benchmark::RunSpecifiedBenchmarks();
        std::printf("\nBest of each (seconds):\n");
        summary("1 GiB", "tavrin 1 GiB", kGoal);
        summary("tree", "tavrin tree", kGoal);
        if (gBench) {
            const double cpu = gBench->idleCpu(std::chrono::seconds(3));
            std::printf("Idle sender CPU: %.3f s over 3 s\n", cpu);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "transfer_bench: %s\n", e.what());
        status = 1;
    }
    gBench.reset();
    benchmark::Shutdown();
    return status;
}
