#pragma once
// Allocators for RapidJSON's buffers that zero what they give back, so that a
// document holding a password or key leaves no copy in freed memory.

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace zv {

// Zeroes `size` bytes at `data` in a way the compiler does not drop as a dead store.
inline void wipeBytes(void* data, std::size_t size)
{
    if (data != nullptr && size != 0)
        explicit_bzero(data, size);
}

// Every block is zeroed before it is given back, when it grows and when it is
// freed: for the parser's stack, which holds each string while it is read and
// stays small (the largest string of a document).
class WipingAllocator final {
public:
    static const bool kNeedFree = true;
    void* Malloc(std::size_t size) { return size != 0 ? std::malloc(size) : nullptr; }
    void* Realloc(void* original, std::size_t originalSize, std::size_t newSize)
    {
        if (newSize == 0) {
            Free(original);
            return nullptr;
        }
        void* grown = std::malloc(newSize);
        if (grown != nullptr && original != nullptr) {
            std::memcpy(grown, original, originalSize < newSize ? originalSize : newSize);
            Free(original);
        }
        return grown;
    }
    static void Free(void* data)
    {
        if (data != nullptr) {
            wipeBytes(data, ::malloc_usable_size(data));
            std::free(data);
        }
    }
};

// As the default allocator, but once told that it holds a secret (`wipe`) it
// zeroes each block it moves while growing; its owner zeroes the last one.
class SecretAwareAllocator final {
public:
    static const bool kNeedFree = true;
    bool wipe = false;
    void* Malloc(std::size_t size) { return size != 0 ? std::malloc(size) : nullptr; }
    void* Realloc(void* original, std::size_t originalSize, std::size_t newSize)
    {
        if (!wipe || original == nullptr || newSize == 0)
            return newSize != 0 ? std::realloc(original, newSize) : (std::free(original), nullptr);
        void* grown = std::malloc(newSize);
        if (grown != nullptr) {
            std::memcpy(grown, original, originalSize < newSize ? originalSize : newSize);
            wipeBytes(original, originalSize);
            std::free(original);
        }
        return grown;
    }
    static void Free(void* data) { std::free(data); }
};

}  // namespace zv
