#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <string>

namespace zv::tavrin::server {

// The addresses users logged in from with their passwords: the last few of each
// user, for the last users that logged in. What such an address is spared (the
// pace of new connections, the account's turns, a wait behind strangers' checks)
// is then worth one account's few addresses, however many addresses one party
// logs in from. Not thread-safe: its owner guards it.
class KnownLogins final
{
public:
    static constexpr std::size_t DefaultPerUser = 8;
    static constexpr std::size_t DefaultMaxUsers = 4096;

    explicit KnownLogins(std::size_t perUser = DefaultPerUser, std::size_t maxUsers = DefaultMaxUsers);

    // `user` logged in from `address` with a password just now.
    void remember(const std::string& user, const std::string& address);
    bool knows(const std::string& user, const std::string& address) const;
    // Some user logged in from `address` and keeps it among their last ones.
    bool knowsAddress(const std::string& address) const;

private:
    struct User
    {
        std::deque<std::string> addresses; // the latest last
        std::list<std::string>::iterator age;
    };

    void forgetAddress(const std::string& address);
    void forgetOldestUser();

    const std::size_t mPerUser;
    const std::size_t mMaxUsers;
    std::map<std::string, User> mUsers;
    std::list<std::string> mUserAge; // user names, least recently logged in first
    std::map<std::string, std::size_t> mUsersOf; // address: how many users keep it
};

} // namespace zv::tavrin::server
