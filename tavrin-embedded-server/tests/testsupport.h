#pragma once
// Test helper: files, folder trees, waiting for a condition, and reading fields of
// the JSON records the server answers with.

#include "jsonnode.h"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace servertest {

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool exists(const std::string& path)
{
    struct stat st
    { };
    return ::lstat(path.c_str(), &st) == 0;
}

// Everything below `root`, as relative paths, so tests can say "nothing written".
inline std::vector<std::string> listTree(const std::string& root, const std::string& rel = "")
{
    std::vector<std::string> out;
    DIR* d = ::opendir((root + rel).c_str());
    if (d == nullptr)
        return out;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        out.push_back(rel + "/" + name);
        auto sub = listTree(root, rel + "/" + name);
        out.insert(out.end(), sub.begin(), sub.end());
    }
    ::closedir(d);
    return out;
}

// Polls `condition` until it holds or `limit` ran out; generous for a loaded CI machine.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(120))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

inline std::string text(const zv::JsonNode& record, const char* key)
{
    const zv::JsonNode* node = record.find(key);
    return node != nullptr ? node->mText : std::string("<absent>");
}

inline std::uint64_t number(const zv::JsonNode& record, const char* key)
{
    const zv::JsonNode* node = record.find(key);
    return node != nullptr ? node->mValue.u : 0;
}

} // namespace servertest
