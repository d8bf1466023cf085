/*
 * Counts open connections under one mutex, in total and per address; what admit() or add()
 * counted, release() with the same address gives back.
 */
#include "connectioncaps.h"

#include <cerrno>

namespace zv::tavrin::server {

bool ConnectionCaps::mustBackOff(int acceptError)
{
    return acceptError == EMFILE || acceptError == ENFILE || acceptError == ENOBUFS || acceptError == ENOMEM;
}

bool ConnectionCaps::admit(const std::string& address)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mPerAddress.find(address);
    // Both caps are tested before either count changes: an address holding 32 of 32 is refused
    // even when the total is only 40.
    if (mTotal >= mMaxTotal || (found != mPerAddress.end() && found->second >= mMaxPerAddress))
        return false;
    ++mTotal;
    ++mPerAddress[address];
    return true;
}

void ConnectionCaps::add(const std::string& address)
{
    std::lock_guard<std::mutex> lock(mMutex);
    ++mTotal;
    ++mPerAddress[address];
}

void ConnectionCaps::release(const std::string& address)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mPerAddress.find(address);
    if (found == mPerAddress.end())
        return;
    // Reached only for a counted address, so the unsigned total cannot wrap below zero.
    --mTotal;
    if (--found->second == 0)
        mPerAddress.erase(found);
}

} // namespace zv::tavrin::server
