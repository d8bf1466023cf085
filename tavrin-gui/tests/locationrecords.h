#pragma once
// Location records for the tests of the location list and its store.

#include "core/location.h"

#include <QDateTime>
#include <QString>

#include <string>

inline PrivateString secret(const char* text)
{
    return PrivateString::fromStdString(text);
}

// A remote location with a user-and-password login; no password when `password` is
// null.
inline Location makeLocation(const QString& name, const QString& address, const std::string& user, const char* password)
{
    Location l;
    l.mName = name;
    l.mAddress = address;
    l.mLogin = LoginCredentials(user, password ? secret(password) : PrivateString());
    return l;
}

// "A" at h1:9000, user "ann" with password "pw", and every other stored field set to
// something other than its default.
inline Location fullLocation()
{
    Location a = makeLocation("A", "h1", "ann", "pw");
    a.apiControlPort = 9000;
    a.mNavigation = "/data";
    a.useCustomSymlinkOptions = true;
    a.symlinkOptions = 0;
    a.recipients = {{QStringLiteral("a@x"), 0}, {QStringLiteral("b@x"), 1}};
    a.mCreateUser = QStringLiteral("carol");
    a.mCreateTime = QDateTime(QDate(2021, 5, 6), QTime(7, 8, 9));
    a.mUpdateTime = QDateTime(QDate(2022, 1, 2), QTime(3, 4, 5));
    return a;
}
