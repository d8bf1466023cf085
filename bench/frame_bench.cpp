// API frames over loopback between two threads: round trips of a small request and
// of a 1 MB response, against a bare TCP exchange of the same bytes as the limit.
// Goals: a small round trip within 1.5x of the bare exchange; a compressed 1 MB
// response at 200 MB/s or more.

#include "api.h"
#include "apisocket.h"
#include "framecodec.h"
#include "netsocket.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <functional>
#include <string>
#include <thread>

using zv::tavrin::ApiSocket;
using zv::tavrin::FrameCodec;
using zv::tavrin::FrameLimits;
using zv::tavrin::FrameStatus;

namespace {

const std::string kRequest = "{\n \"request\": \"getServerInfo\",\n \"apiVersion\": 27,\n"
                             " \"compressResponse\": true,\n \"parameters\": {}\n}";
const std::string kSmallResponse = "{\"success\": true, \"message\": \"\", \"return\": {\"apiVersion\": 27}}";

// A directory listing of about 1 MB: the kind of large response the client gets.
std::string listingResponse()
{
    std::string text = "{\"success\": true, \"message\": \"\", \"return\": {\"ls\": [";
    for (int i = 0; text.size() < 1000000; ++i) {
        text += "{\"name\": \"file_" + std::to_string(i) + ".dat\", \"size\": " + std::to_string(1000 + i * 37)
                + ", \"mtime\": " + std::to_string(1700000000000000ll + i * 1000003ll) + ", \"type\": \"file\"},";
    }
    text.back() = ']';
    return text + "}}";
}

// A loopback connection: the server end runs `serve` on its own thread.
class Loopback final {
public:
    explicit Loopback(std::function<void(zv::NetSocket&)> serve)
    {
        zv::initNetworking();
        zv::NetSocket listener = zv::NetSocket::createTcp();
        listener.bind(zv::NetAddress::fromIPv4(INADDR_LOOPBACK, 0));
        listener.listen(1);
        zv::NetAddress address;
        listener.localAddress(&address);
        mThread = std::thread([listener = std::move(listener), serve = std::move(serve)]() mutable {
            zv::NetSocket connection = zv::acceptConnection(listener);
            serve(connection);
        });
        client = zv::NetSocket::createTcp();
        client.setNoDelay(true);
        client.connect(address);
    }
    ~Loopback()
    {
        client.close();
        mThread.join();
    }
    zv::NetSocket client;

private:
    std::thread mThread;
};

// Answers every request frame with `response` framed (compressed when asked). The
// frame is encoded once: the server's compression speed is not the client's to measure.
std::function<void(zv::NetSocket&)> frameServer(const std::string& response, bool compress)
{
    std::string wire;
    FrameCodec::encodeToString(response, compress, wire);
    return [wire](zv::NetSocket& s) {
        zv::tavrin::FrameReader reader([&](char* b, std::size_t n) { return static_cast<long>(::recv(s.handle(), b, n, 0)); });
        std::string request;
        while (reader.readFrame(FrameLimits{}, &request) == FrameStatus::Ok)
            s.sendAll(wire.data(), wire.size());
    };
}

// Reads `in` bytes and answers with `out` bytes, without framing.
std::function<void(zv::NetSocket&)> bareServer(std::size_t in, const std::string& out)
{
    return [in, out](zv::NetSocket& s) {
        std::string buffer(in, '\0');
        while (s.receiveAll(buffer.data(), in) && s.sendAll(out.data(), out.size())) {
        }
    };
}

std::size_t frameSize(const std::string& payload, bool compress)
{
    std::string wire;
    FrameCodec::encodeToString(payload, compress, wire);
    return wire.size();
}

void frameRoundTrip(benchmark::State& state, const std::string& response, bool compress)
{
    Loopback loop(frameServer(response, compress));
    ApiSocket socket;
    socket.Establish(loop.client, {});
    std::string received;
    for (auto _ : state) {
        socket.sendFrame(kRequest, true);
        if (socket.receiveFrame(&received) != FrameStatus::Ok)
            state.SkipWithError("receive failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * response.size()));
    socket.close();
}

void bareRoundTrip(benchmark::State& state, const std::string& response, bool compress)
{
    // The same bytes on the wire as the framed exchange.
    const std::string request(frameSize(kRequest, true), 'q');
    const std::string answer(frameSize(response, compress), 'a');
    Loopback loop(bareServer(request.size(), answer));
    std::string buffer(answer.size(), '\0');
    for (auto _ : state) {
        loop.client.sendAll(request.data(), request.size());
        loop.client.receiveAll(buffer.data(), buffer.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * response.size()));
}

void BM_SmallRoundTrip_Frames(benchmark::State& state) { frameRoundTrip(state, kSmallResponse, true); }
void BM_SmallRoundTrip_BareTcp(benchmark::State& state) { bareRoundTrip(state, kSmallResponse, true); }

void BM_SmallRoundTrip_ApiRequest(benchmark::State& state)
{
    Loopback loop(frameServer(kSmallResponse, true));
    zv::tavrin::API api;
    api.establishSecurity(loop.client, "127.0.0.1");
    for (auto _ : state) {
        ApiResponse response;
        benchmark::DoNotOptimize(api.sendRequest(kRequest, &response));
    }
    api.close();
}

// Where the time of a compressed response goes, one side at a time.
void BM_1MBCompress(benchmark::State& state)
{
    const std::string response = listingResponse();
    std::string wire;
    for (auto _ : state)
        FrameCodec::encodeToString(response, true, wire);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * response.size()));
}

void BM_1MBInflate(benchmark::State& state)
{
    const std::string response = listingResponse();
    std::string wire;
    FrameCodec::encodeToString(response, true, wire);
    std::string payload;
    for (auto _ : state)
        FrameCodec::decodeFrame(wire, FrameLimits{}, &payload);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * response.size()));
}

void BM_1MBResponse_Compressed(benchmark::State& state) { frameRoundTrip(state, listingResponse(), true); }
void BM_1MBResponse_Plain(benchmark::State& state) { frameRoundTrip(state, listingResponse(), false); }
void BM_1MBResponse_BareTcp(benchmark::State& state) { bareRoundTrip(state, listingResponse(), false); }

} // namespace

BENCHMARK(BM_SmallRoundTrip_Frames)->UseRealTime();
BENCHMARK(BM_SmallRoundTrip_BareTcp)->UseRealTime();
BENCHMARK(BM_SmallRoundTrip_ApiRequest)->UseRealTime();
BENCHMARK(BM_1MBResponse_Compressed)->UseRealTime();
BENCHMARK(BM_1MBResponse_Plain)->UseRealTime();
BENCHMARK(BM_1MBResponse_BareTcp)->UseRealTime();
BENCHMARK(BM_1MBCompress);
BENCHMARK(BM_1MBInflate);

int main(int argc, char** argv)
{
    zv::tavrin::ApiSecurityContext::initialize();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    zv::tavrin::ApiSecurityContext::cleanup();
    return 0;
}
