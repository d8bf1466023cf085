#pragma once

#include "privatestring.h"

#include <QMetaType>

#include <cstdint>
#include <string>

// How the client logs in to a location: a user name and password, or a shared-link
// token (as the user name) with an optional passphrase (as the password). The
// password is only ever held in its protected form.
class LoginCredentials final
{
public:
    enum Type : uint8_t
    {
        UserPassword = 0,
        Token = 1
    };

    LoginCredentials() = default;
    LoginCredentials(std::string userName, PrivateString password);
    LoginCredentials(Type type, std::string userName, std::string tokenSession, PrivateString password);
    LoginCredentials(const LoginCredentials&) = default;
    LoginCredentials(LoginCredentials&&) noexcept = default;
    LoginCredentials& operator=(const LoginCredentials&) = default;
    LoginCredentials& operator=(LoginCredentials&&) noexcept = default;
    // The bytes are protected already; nothing to wipe.
    ~LoginCredentials() = default;

    std::string user() const { return mUserName; }
    std::string tokenSession() const { return mTokenSession; }
    PrivateString privatePassword() const { return mPassword; }
    // The plain password; the caller wipes it (zv::secureWipe) as soon as it is used.
    std::string password() const;

    // Complete: a user name and password bytes. Only a complete login is offered to a
    // server, and only a complete login may replace or be replaced by another.
    bool isComplete() const { return !mUserName.empty() && !mPassword.empty(); }

    bool operator==(const LoginCredentials& other) const;
    bool operator!=(const LoginCredentials& other) const { return !(*this == other); }

    Type mType = UserPassword;
    std::string mUserName;
    std::string mTokenSession;
    PrivateString mPassword;
};

Q_DECLARE_METATYPE(LoginCredentials)
