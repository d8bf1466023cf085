/*
 * Builds logins by moving their parts in and compares them field by field, with the password
 * staying in its protected form.
 */
#include "logincredentials.h"

#include <utility>

namespace {

// Runs during static initialisation and registers the type by name, as queued signal arguments
// need.
const int sMetaTypeId = qRegisterMetaType<LoginCredentials>("LoginCredentials");

} // namespace

// Leaves the type at UserPassword and the token session empty.
LoginCredentials::LoginCredentials(std::string userName, PrivateString password)
    : mUserName(std::move(userName))
    , mPassword(std::move(password))
{
    (void)sMetaTypeId;
}

LoginCredentials::LoginCredentials(Type type, std::string userName, std::string tokenSession, PrivateString password)
    : mType(type)
    , mUserName(std::move(userName))
    , mTokenSession(std::move(tokenSession))
    , mPassword(std::move(password))
{
}

std::string LoginCredentials::password() const
{
    return PrivateString::toStdString(mPassword);
}

bool LoginCredentials::operator==(const LoginCredentials& other) const
{
    return mType == other.mType && mUserName == other.mUserName && mTokenSession == other.mTokenSession
        && mPassword == other.mPassword;
}
