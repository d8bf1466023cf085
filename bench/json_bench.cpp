// JSON reading and writing speed against RapidJSON's own DOM parse and writers, on a
// transfer list as a server returns it (2,000 records is about 1 MB, 40,000 about 20 MB).
// Goals: JsonReader within 1.5x of Document::Parse, JsonWriter within 2x of RapidJSON's
// writer. The ratios are printed after the runs, each with its goal.
//
// Before the runs, the memory a parsed document holds: the bytes per JSON value of
// JsonReader's tree beside RapidJSON's DOM, for the transfer lists and for a dense
// array of small numbers (the shape that costs a tree the most per byte of text).
// Goal: the tree within 2x of the DOM. Bytes are counted at the allocator: every
// operator new of this program is counted, and the DOM's pool takes its chunks from
// operator new too.

#include "rapidjsonconfig.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <thread>

#include <malloc.h>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "jsonnode.h"
#include "jsonreader.h"
#include "jsonwriter.h"

namespace {

// Bytes handed out by operator new and not yet given back, while counting is on.
std::atomic<bool> sCounting{false};
std::atomic<long long> sLiveBytes{0};

}  // namespace

void* operator new(std::size_t size)
{
    void* block = std::malloc(size ? size : 1);
    if (!block)
        throw std::bad_alloc();
    if (sCounting.load(std::memory_order_relaxed))
        sLiveBytes.fetch_add(static_cast<long long>(malloc_usable_size(block)),
                             std::memory_order_relaxed);
    return block;
}

void operator delete(void* block) noexcept
{
    if (block && sCounting.load(std::memory_order_relaxed))
        sLiveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(block)),
                             std::memory_order_relaxed);
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    ::operator delete(block);
}

namespace {

// One record with the fields and value kinds of a polled transfer.
template <typename Writer>
void writeRecord(Writer& w, int i)
{
    const std::string id = "tr-" + std::to_string(1000000 + i);
    w.StartObject();
    w.Key("transferId");
    w.String(id.c_str());
    w.Key("destinationId");
    w.String(("dst-" + std::to_string(i)).c_str());
    w.Key("manifestId");
    w.String(("man-" + std::to_string(i)).c_str());
    w.Key("status");
    w.String(i % 3 ? "sending" : "complete");
    w.Key("name");
    w.String(("/home/user/projects/data/set-" + std::to_string(i) + "/archive.tar").c_str());
    w.Key("priority");
    w.Int(i % 5);
    w.Key("bytesWritten");
    w.Uint64(1234567890123ull + static_cast<uint64_t>(i) * 7919);
    w.Key("bytesTotal");
    w.Uint64(9876543210987ull);
    w.Key("filesWritten");
    w.Uint(static_cast<unsigned>(i % 1000));
    w.Key("filesTotal");
    w.Uint(1000);
    w.Key("sendRate");
    w.Double(812.5 + i * 0.25);
    w.Key("sendRateMax");
    w.Double(-1.0);
    w.Key("timeStarted");
    w.Uint64(1700000000000000ull + static_cast<uint64_t>(i));
    w.Key("timeCompleted");
    w.Uint64(18446744073709551615ull);
    w.Key("offset");
    w.Int64(-static_cast<int64_t>(i));
    w.Key("superuser");
    w.Bool(i % 2 == 0);
    w.Key("error");
    w.Null();
    w.EndObject();
}

template <typename Writer>
void writeDocument(Writer& w, int records)
{
    w.StartObject();
    w.Key("success");
    w.Bool(true);
    w.Key("message");
    w.String("");
    w.Key("return");
    w.StartObject();
    w.Key("transfers");
    w.StartArray();
    for (int i = 0; i < records; ++i)
        writeRecord(w, i);
    w.EndArray();
    w.EndObject();
    w.EndObject();
}

// JsonWriter spells containers as directives; this gives it the writer shape above.
struct DirectiveWriter {
    zv::JsonWriter& w;
    void StartObject() { w << zv::JsonWriter::StartObject; }
    void EndObject() { w << zv::JsonWriter::EndObject; }
    void StartArray() { w << zv::JsonWriter::StartArray; }
    void EndArray() { w << zv::JsonWriter::EndArray; }
    void Key(const char* k) { w.Key(k); }
    void String(const char* s) { w.String(s); }
    void Int(int v) { w.Int(v); }
    void Uint(unsigned v) { w.Uint(v); }
    void Int64(int64_t v) { w.Int64(v); }
    void Uint64(uint64_t v) { w.Uint64(v); }
    void Double(double v) { w.Double(v); }
    void Bool(bool v) { w.Bool(v); }
    void Null() { w.Null(); }
};

const std::string& document(int records)
{
    static std::map<int, std::string> cache;
    auto it = cache.find(records);
    if (it == cache.end()) {
        zv::JsonWriter writer;
        DirectiveWriter w{writer};
        writeDocument(w, records);
        it = cache.emplace(records, writer.text()).first;
    }
    return it->second;
}

void BM_JsonReader(benchmark::State& state)
{
    const std::string& text = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        zv::JsonReader reader;
        if (!reader.parse(text))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(reader.root());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}

void BM_RapidJsonDocument(benchmark::State& state)
{
    const std::string& text = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse(text.c_str());
        if (doc.HasParseError())
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc.IsObject());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}

void BM_JsonWriter(benchmark::State& state)
{
    for (auto _ : state) {
        zv::JsonWriter writer;
        DirectiveWriter w{writer};
        writeDocument(w, static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(writer.text());
    }
}

void BM_RapidJsonPrettyWriter(benchmark::State& state)
{
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buffer);
        w.SetIndent(' ', 1);
        writeDocument(w, static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(std::string(buffer.GetString(), buffer.GetSize()));
    }
}

void BM_RapidJsonWriter(benchmark::State& state)
{
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
        writeDocument(w, static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(std::string(buffer.GetString(), buffer.GetSize()));
    }
}

// ---- Memory per value ---------------------------------------------------------------

// RapidJSON's base allocator concept over operator new, so that the DOM's pool chunks
// are counted like every other allocation.
class NewAllocator {
public:
    static const bool kNeedFree = true;
    void* Malloc(size_t size) { return size ? ::operator new(size) : nullptr; }
    void* Realloc(void* original, size_t originalSize, size_t newSize)
    {
        if (newSize == 0) {
            Free(original);
            return nullptr;
        }
        void* block = ::operator new(newSize);
        if (original)
            std::memcpy(block, original, std::min(originalSize, newSize));
        Free(original);
        return block;
    }
    static void Free(void* block) { ::operator delete(block); }
};

using CountedDocument = rapidjson::GenericDocument<rapidjson::UTF8<>,
                                                   rapidjson::MemoryPoolAllocator<NewAllocator>,
                                                   NewAllocator>;

// The number of JSON values (scalars and containers; keys are not values).
struct ValueCounter : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ValueCounter> {
    size_t values = 0;
    bool Default()
    {
        ++values;
        return true;
    }
    bool StartObject() { return Default(); }
    bool Key(const char*, rapidjson::SizeType, bool) { return true; }
    bool EndObject(rapidjson::SizeType) { return true; }
    bool StartArray() { return Default(); }
    bool EndArray(rapidjson::SizeType) { return true; }
};

size_t valueCount(const std::string& text)
{
    ValueCounter counter;
    rapidjson::Reader reader;
    rapidjson::StringStream stream(text.c_str());
    reader.Parse(stream, counter);
    return counter.values;
}

// The bytes that `parse` leaves allocated while what it made is alive, measured on a
// thread of its own: the reader keeps the memory of earlier trees per thread, which a
// fresh thread does not have.
template <typename Parse>
long long heldBytes(Parse parse)
{
    long long held = 0;
    std::thread([&] {
        sLiveBytes = 0;
        sCounting = true;
        parse(held);
        sCounting = false;
    }).join();
    return held;
}

long long readerBytes(const std::string& text)
{
    return heldBytes([&text](long long& held) {
        zv::JsonReader reader;
        if (!reader.parse(text))
            std::fprintf(stderr, "JsonReader failed\n");
        held = sLiveBytes.load();
    });
}

long long documentBytes(const std::string& text)
{
    return heldBytes([&text](long long& held) {
        CountedDocument doc;
        doc.Parse(text.c_str());
        if (doc.HasParseError())
            std::fprintf(stderr, "Document::Parse failed\n");
        held = sLiveBytes.load();
    });
}

// A flat array of one-digit numbers: two bytes of text per value.
std::string numberArray(size_t count)
{
    std::string text = "[";
    for (size_t i = 0; i < count; ++i) {
        text += i ? "," : "";
        text += static_cast<char>('0' + i % 10);
    }
    return text + "]";
}

// The most bytes per value the tree may hold, as a multiple of the DOM's.
constexpr double kMemoryGoal = 2.0;

void printMemory()
{
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {{"transfers/2000", document(2000)},
                          {"transfers/40000", document(40000)},
                          {"numbers/1000000", numberArray(1000000)}};
    std::printf("Memory held by a parsed document (bytes per JSON value):\n");
    std::printf("  %-18s %10s %12s %12s %7s\n", "document", "values", "JsonReader", "RapidJSON",
                "ratio");
    for (const Case& c : cases) {
        const double values = static_cast<double>(valueCount(c.text));
        const double tree = static_cast<double>(readerBytes(c.text)) / values;
        const double dom = static_cast<double>(documentBytes(c.text)) / values;
        std::printf("  %-18s %10.0f %12.1f %12.1f %7.2f (goal <= %.1f)\n", c.name, values, tree, dom, tree / dom,
                    kMemoryGoal);
    }
    std::printf("\n");
    std::fflush(stdout);
}

// A few seconds each, so that the 20 MB case runs more than once and does not only
// measure the first touch of fresh memory.
BENCHMARK(BM_JsonReader)->Arg(2000)->Arg(40000)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonDocument)->Arg(2000)->Arg(40000)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonWriter)->Arg(2000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonPrettyWriter)->Arg(2000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonWriter)->Arg(2000)->Arg(40000)->Unit(benchmark::kMillisecond);

// Keeps each run's time so that the ratios can be printed at the end.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                std::string name = run.benchmark_name();
                name = name.substr(0, name.find("/min_time"));
                // The thread's CPU time: the same as the wall-clock time on an idle
                // machine, and not lengthened by other programs on a busy one.
                mTimes[name] = run.GetAdjustedCPUTime();
            }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const
    {
        std::printf("\nRatios (ours / RapidJSON):\n");
        for (const char* size : {"2000", "40000"}) {
            ratio("JsonReader / Document::Parse", "BM_JsonReader", "BM_RapidJsonDocument", size, kReaderGoal);
            ratio("JsonWriter / PrettyWriter", "BM_JsonWriter", "BM_RapidJsonPrettyWriter", size, kWriterGoal);
            ratio("JsonWriter / Writer", "BM_JsonWriter", "BM_RapidJsonWriter", size, kWriterGoal);
        }
    }

private:
    static constexpr double kReaderGoal = 1.5;
    static constexpr double kWriterGoal = 2.0;

    void ratio(const char* label, const std::string& ours, const std::string& theirs, const std::string& size,
               double goal) const
    {
        const auto a = mTimes.find(ours + "/" + size);
        const auto b = mTimes.find(theirs + "/" + size);
        if (a == mTimes.end() || b == mTimes.end() || b->second <= 0)
            return;
        std::printf("  %-30s %6s records: %.2f (goal <= %.1f)\n", label, size.c_str(), a->second / b->second, goal);
    }

    std::map<std::string, double> mTimes;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    printMemory();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
