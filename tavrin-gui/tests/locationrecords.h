#pragma once
// Location records for the tests of the location list and its store.

#include "core/location.h"

#include <QString>

#include <string>

inline PrivateString secret(const char* text)
{
    return PrivateString::fromStdString(text);
}

// A remote location with a user-and-password login; no password when `password` is
// null.
inline Location makeLocation(const QString& name, const QString& address, const std::string& user,
                             const char* password)
{
    Location l;
    l.mName = name;
    l.mAddress = address;
    l.mLogin = LoginCredentials(user, password ? secret(password) : PrivateString());
    return l;
}
