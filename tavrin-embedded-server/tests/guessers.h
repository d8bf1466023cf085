#pragma once
// Test helper: peers that loop wrong logins against a server program, each from a
// loopback address of its own (127.x.y.z) with one guess in flight, each guess
// under a fresh user name so that every one costs the server a password check and
// earns no delay. For tests and benchmarks of what guessing takes from others.

#include "datapeer.h"
#include "testsupport.h"
#include "transfer/datachannel.h"

#include "api.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace servertest {

// A data connection from `address` to 127.0.0.1:`port` that has sent a hello of
// `userName` for `transferId`, writing nothing; null when it could not be opened
// or sent. A later connection of the same transfer takes over from an earlier
// one, so connections meant to stand side by side name transfers of their own.
inline std::unique_ptr<zv::tavrin::server::DataChannel>
helloFrom(const std::string& address, std::uint16_t port, const std::string& userName, const std::string& password,
          const std::string& transferId = "7")
{
    zv::NetSocket socket = connectFrom(address, port);
    if (!socket.isValid())
        return nullptr;
    auto channel = std::make_unique<zv::tavrin::server::DataChannel>(std::move(socket));
    Hello hello;
    hello.userName = userName;
    hello.password = password;
    hello.transferId = transferId;
    hello.flags = 0;
    return channel->sendControl(helloText(hello)) ? std::move(channel) : nullptr;
}

class Guessers final
{
public:
    // Where a thread of guessers sends its wrong logins.
    enum class Port { Api, Receiver };

    Guessers() = default;
    ~Guessers() { stop(); }
    Guessers(const Guessers&) = delete;
    Guessers& operator=(const Guessers&) = delete;

    // A thread looping wrong logins from each of `addresses` to 127.0.0.1:`port`,
    // which is the server's API port or its receiver port as `kind` says.
    void start(Port kind, std::uint16_t port, std::vector<std::string> addresses)
    {
        mThreads.emplace_back([this, kind, port, addresses = std::move(addresses)] {
            for (std::size_t round = 0; !mStop; ++round) {
                const std::size_t answered =
                    kind == Port::Api ? apiRound(port, addresses, round) : receiverRound(port, addresses, round);
                mAnswered += answered;
                if (answered == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }

    // Ends every thread once its round is over.
    void stop()
    {
        mStop = true;
        for (auto& thread : mThreads)
            thread.join();
        mThreads.clear();
    }

    // Wrong logins answered so far.
    std::size_t answered() const { return mAnswered.load(); }

private:
    static std::string guessName(const std::string& address, std::size_t round)
    {
        return "guess-" + address + "-" + std::to_string(round);
    }

    // A hello of every address, then their answers; those rejected.
    static std::size_t receiverRound(std::uint16_t port, const std::vector<std::string>& addresses, std::size_t round)
    {
        std::vector<std::unique_ptr<zv::tavrin::server::DataChannel>> inFlight;
        for (const std::string& address : addresses) {
            if (auto channel = helloFrom(address, port, guessName(address, round), "guess"))
                inFlight.push_back(std::move(channel));
        }
        std::size_t answered = 0;
        for (const auto& channel : inFlight)
            answered += nextReply(*channel).type == "reject" ? 1 : 0;
        return answered;
    }

    // An "authAsync" of every address on a connection of its own, then the
    // state of each job until none is pending; those answered.
    std::size_t apiRound(std::uint16_t port, const std::vector<std::string>& addresses, std::size_t round)
    {
        struct Guess
        {
            zv::NetSocket socket;
            std::string requestId;
        };
        std::vector<Guess> inFlight;
        for (const std::string& address : addresses) {
            Guess guess {connectFrom(address, port), {}};
            const std::string frame = plainFrame(zv::tavrin::API::buildRawRequest(
                "authAsync", "\"userName\": \"" + guessName(address, round) + "\", \"password\": \"guess\""));
            if (!guess.socket.isValid() || !guess.socket.sendAll(frame.data(), frame.size()))
                continue;
            const std::string response = readResponse(guess.socket, 30000);
            const auto id = response.find("\"requestId\":");
            if (id == std::string::npos)
                continue;
            guess.requestId = std::to_string(std::strtoull(response.c_str() + id + 12, nullptr, 10));
            inFlight.push_back(std::move(guess));
        }
        std::size_t answered = 0;
        while (!inFlight.empty() && !mStop) {
            for (auto guess = inFlight.begin(); guess != inFlight.end();) {
                const std::string frame = plainFrame(
                    zv::tavrin::API::buildRawRequest("getRequestStatus", "\"requestId\": " + guess->requestId));
                const std::string response = guess->socket.sendAll(frame.data(), frame.size())
                    ? readResponse(guess->socket, 30000)
                    : std::string();
                const bool pending = response.find("\"pending\"") != std::string::npos;
                answered += !response.empty() && !pending ? 1 : 0;
                guess = pending ? guess + 1 : inFlight.erase(guess);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return answered;
    }

    std::atomic<bool> mStop {false};
    std::atomic<std::size_t> mAnswered {0};
    std::vector<std::thread> mThreads;
};

// Peers that each hold a connection open and send nothing, from an address of
// their own, opening a new one `reopenAfter` after the server closed the last: a
// crowd that keeps every slot of connections that have not logged in taken.
class SilentHolders final
{
public:
    SilentHolders(std::uint16_t port, const std::vector<std::string>& addresses,
                  std::chrono::milliseconds reopenAfter = std::chrono::milliseconds(1500))
        : mReopenAfter(reopenAfter)
    {
        for (const std::string& address : addresses)
            mHolders.push_back({address, {}, {}});
        mThread = std::thread([this, port] { run(port); });
    }
    ~SilentHolders()
    {
        mStop = true;
        mThread.join();
    }
    SilentHolders(const SilentHolders&) = delete;
    SilentHolders& operator=(const SilentHolders&) = delete;

    // Connections the server has closed so far.
    std::size_t closedByServer() const { return mClosed.load(); }

private:
    struct Holder
    {
        std::string address;
        zv::NetSocket socket;
        std::chrono::steady_clock::time_point closedAt;
    };

    // Without waiting: a silent peer reads nothing but the server's close.
    static bool closed(const zv::NetSocket& socket)
    {
        char byte = 0;
        const ssize_t got = ::recv(socket.handle(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
    }

    void run(std::uint16_t port)
    {
        using namespace std::chrono_literals;
        while (!mStop) {
            for (Holder& holder : mHolders) {
                if (holder.socket.isValid() && closed(holder.socket)) {
                    holder.socket.close();
                    holder.closedAt = std::chrono::steady_clock::now();
                    ++mClosed;
                }
                if (!holder.socket.isValid() && std::chrono::steady_clock::now() - holder.closedAt >= mReopenAfter) {
                    holder.socket = connectFrom(holder.address, port);
                    holder.closedAt = std::chrono::steady_clock::now();
                }
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    const std::chrono::milliseconds mReopenAfter;
    std::vector<Holder> mHolders;
    std::atomic<bool> mStop {false};
    std::atomic<std::size_t> mClosed {0};
    std::thread mThread;
};

} // namespace servertest
