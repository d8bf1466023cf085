#pragma once

#include "apidefaults.h"
#include "logincredentials.h"
#include "netaddress.h"
#include "recipient.h"
#include "sendrate.h"
#include "symlinkoptions.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariantMap>

#include <boost/filesystem/path.hpp>

#include <cstdint>

enum SettingsWriteMode : int;

// A server the client knows: the Local location (the companion server the client
// starts itself) or a remote server the user added, opened from a URL or imported.
// A plain value; the list of all locations is LocationModel.
//
// Fields with an accessor of the same name carry the prefix "m"; the model and the
// location dialog set all fields directly.
class Location final
{
public:
    using ID = QUuid;
    using port_number = zv::NetAddress::port_number;

    static constexpr port_number defaultApiControlPort = zv::tavrin::kDefaultApiPort;
    static constexpr double defaultBandwidth = 50000.0;

    // {00000000-0000-0000-0000-000000000001}: the Local location is recognised by
    // this id alone, never by its name.
    static ID localId();

    // A new record with a fresh random id.
    Location();
    Location(const Location&) = default;
    Location(Location&&) noexcept = default;
    Location& operator=(const Location&) = default;
    Location& operator=(Location&&) noexcept = default;
    ~Location() = default;

    // The Local location, with the port and login that the Local server reported.
    static Location local();

    QString name() const { return mName; }
    QString address() const { return mAddress; }
    LoginCredentials login() const { return mLogin; }
    boost::filesystem::path navigation() const { return mNavigation; }
    QString createUser() const { return mCreateUser; }
    QDateTime createTime() const { return mCreateTime; }
    QDateTime updateTime() const { return mUpdateTime; }
    QStringList recipientEmails() const;
    bool temporary() const { return mTemporary; }
    bool isLocal() const { return mLocal; }

    // The bandwidth of the Local location also reaches the Local server at once.
    void setAutoBandwidth(bool on);
    void setIncomingBandwidth(zv::tavrin::SendRate rate);
    void setOutgoingBandwidth(zv::tavrin::SendRate rate);
    // Sends the Local location's automatic flag and both rates to the Local server,
    // changed or not, so that what the location shows is what the server applies.
    // Nothing for any other location.
    void sendBandwidthToLocalServer() const;

    // Whether both records address the same server account.
    bool sameServer(const Location& other) const;

    // The audit stamp: creator and creation time once, update time always.
    void touch();

    // The stored form, in the layout of the settings store. A temporary location
    // gives an empty map.
    void save(QVariantMap& map, SettingsWriteMode mode) const;

    ID id;
    QString mName;
    QString mAddress;
    port_number apiControlPort = defaultApiControlPort;
    zv::tavrin::SendRate incomingBandwidth = defaultBandwidth;
    zv::tavrin::SendRate outgoingBandwidth = defaultBandwidth;
    bool autoBandwidth = false;
    LoginCredentials mLogin;
    // Password bytes from the store that cannot be decrypted on this computer
    // (another or no protection key, a legacy value without the legacy key). While
    // the login has no password of its own they are written back as they were, so
    // that a run without the right key erases nothing; the location needs its
    // password meanwhile, and the user's new entry replaces them.
    PrivateString mUndecryptablePassword;
    RecipientList recipients;
    boost::filesystem::path mNavigation;
    bool useCustomSymlinkOptions = false;
    zv::tavrin::CopyLinksFlags symlinkOptions = 1;
    QString mCreateUser;
    QDateTime mCreateTime;
    QDateTime mUpdateTime;
    bool mTemporary = false;
    bool mLocal = false;
};

Q_DECLARE_METATYPE(Location)
