/*
 * Keeps each user's last addresses in a deque, the users in a list by latest login, and a count of
 * users per address. remember() changes all three together, so that knowsAddress() needs one map
 * lookup rather than a walk through every user.
 */
#include "knownlogins.h"

#include <algorithm>

namespace zv::tavrin::server {

KnownLogins::KnownLogins(std::size_t perUser, std::size_t maxUsers)
    : mPerUser(std::max<std::size_t>(1, perUser))
    , mMaxUsers(std::max<std::size_t>(1, maxUsers))
{
}

void KnownLogins::remember(const std::string& user, const std::string& address)
{
    auto found = mUsers.find(user);
    if (found == mUsers.end()) {
        if (mUsers.size() >= mMaxUsers)
            forgetOldestUser();
        found = mUsers.emplace(user, User {{}, mUserAge.insert(mUserAge.end(), user)}).first;
    } else {
        // Splicing moves the node without invalidating the iterator the user's record holds.
        mUserAge.splice(mUserAge.end(), mUserAge, found->second.age);
    }
    std::deque<std::string>& addresses = found->second.addresses;
    const auto known = std::find(addresses.begin(), addresses.end(), address);
    if (known != addresses.end()) {
        // Only the order changes here: this user is already in the address's count.
        addresses.erase(known);
        addresses.push_back(address);
        return;
    }
    addresses.push_back(address);
    ++mUsersOf[address];
    if (addresses.size() > mPerUser) {
        // Uncounted before the pop, which destroys the string passed by reference. With two per
        // user, A, B, then C leaves B and C.
        forgetAddress(addresses.front());
        addresses.pop_front();
    }
}

bool KnownLogins::knows(const std::string& user, const std::string& address) const
{
    const auto found = mUsers.find(user);
    if (found == mUsers.end())
        return false;
    const std::deque<std::string>& addresses = found->second.addresses;
    return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

bool KnownLogins::knowsAddress(const std::string& address) const
{
    return mUsersOf.count(address) != 0;
}

void KnownLogins::forgetAddress(const std::string& address)
{
    const auto found = mUsersOf.find(address);
    if (found != mUsersOf.end() && --found->second == 0)
        mUsersOf.erase(found);
}

void KnownLogins::forgetOldestUser()
{
    const auto oldest = mUsers.find(mUserAge.front());
    for (const std::string& address : oldest->second.addresses)
        forgetAddress(address);
    mUsers.erase(oldest);
    mUserAge.pop_front();
}

} // namespace zv::tavrin::server
