#pragma once
// Random-input driver for the fuzz tests: mutations of seed inputs, bounded both in
// count and in time so that a run stays short under the sanitizers. TAVRIN_FUZZ_SEED
// and TAVRIN_FUZZ_ITERATIONS reproduce or lengthen a run.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace fuzzinput {

inline std::uint64_t envNumber(const char* name, std::uint64_t fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

class Mutator final {
public:
    explicit Mutator(std::vector<std::string> seeds, std::vector<std::string> tokens = {})
        : mSeeds(std::move(seeds)), mTokens(std::move(tokens)), mRng(envNumber("TAVRIN_FUZZ_SEED", 20261217))
    {
    }

    std::string next()
    {
        std::string data = mSeeds[pick(mSeeds.size())];
        if (pick(16) == 0)
            data = randomBytes(pick(64));
        const std::size_t edits = 1 + pick(8);
        for (std::size_t i = 0; i < edits; ++i)
            mutate(data);
        return data;
    }

    std::size_t pick(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(mRng() % n); }

private:
    std::string randomBytes(std::size_t n)
    {
        std::string s(n, '\0');
        for (char& c : s)
            c = static_cast<char>(mRng());
        return s;
    }

    void mutate(std::string& data)
    {
        const std::size_t at = pick(data.size() + 1);
        switch (pick(7)) {
        case 0: // flip a bit
            if (!data.empty())
                data[pick(data.size())] ^= static_cast<char>(1u << pick(8));
            break;
        case 1: // random byte
            if (!data.empty())
                data[pick(data.size())] = static_cast<char>(mRng());
            break;
        case 2: // erase a run
            if (!data.empty())
                data.erase(at == data.size() ? 0 : at, 1 + pick(16));
            break;
        case 3: // insert random bytes
            data.insert(at, randomBytes(1 + pick(8)));
            break;
        case 4: // duplicate a run
            if (!data.empty()) {
                const std::size_t from = pick(data.size());
                data.insert(at, data.substr(from, 1 + pick(32)));
            }
            break;
        case 5: // insert a token of the format
            if (!mTokens.empty())
                data.insert(at, mTokens[pick(mTokens.size())]);
            break;
        default: // cut the end
            data.resize(pick(data.size() + 1));
            break;
        }
    }

    std::vector<std::string> mSeeds;
    std::vector<std::string> mTokens;
    std::mt19937_64 mRng;
};

// Calls `body` with mutated inputs until the iteration count or the time runs out.
// Returns the number of inputs tried.
inline std::uint64_t run(Mutator& mutator, const std::function<void(const std::string&)>& body)
{
    const std::uint64_t iterations = envNumber("TAVRIN_FUZZ_ITERATIONS", 300000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(envNumber("TAVRIN_FUZZ_SECONDS", 30));
    std::uint64_t done = 0;
    while (done < iterations) {
        body(mutator.next());
        ++done;
        if (done % 1024 == 0 && std::chrono::steady_clock::now() > deadline)
            break;
    }
    return done;
}

} // namespace fuzzinput
