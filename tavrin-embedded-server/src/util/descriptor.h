#pragma once

#include <unistd.h>

#include <utility>

namespace zv::tavrin::server {

// Owns one file descriptor (-1 = none) and closes it when it goes.
class Descriptor final
{
public:
    Descriptor() = default;
    explicit Descriptor(int fd)
        : mFd(fd)
    {
    }
    ~Descriptor() { close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept
        : mFd(std::exchange(other.mFd, -1))
    {
    }
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            close();
            mFd = std::exchange(other.mFd, -1);
        }
        return *this;
    }

    int get() const { return mFd; }
    bool valid() const { return mFd >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives the descriptor up to the caller, who closes it.
    int release() { return std::exchange(mFd, -1); }

    // False when close() reports an error (a write that did not reach the disk).
    bool close()
    {
        const int fd = std::exchange(mFd, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int mFd = -1;
};

} // namespace zv::tavrin::server
