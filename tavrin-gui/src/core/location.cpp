/*
 * Builds location records, passes the bandwidth of the Local one on to the running Local server,
 * and turns a record into the map form of the settings store. The bandwidth functions and save
 * recognise the Local location by comparing its id with localId(), while sameServer compares the
 * mLocal flag. The setters store the value first and send it afterwards, so the record keeps the
 * new value even when there is no session or the call fails.
 */
#include "location.h"

#include "settingshelpers.h"

#include "debug.h"
#include "localserversession.h"
#include "platform.h"
#include "settingsevents.h"

#include <QProcessEnvironment>

Location::ID Location::localId()
{
    // Parsed once, on the first call; being inside the function, it is also ready for callers that
    // run during static initialisation.
    static const ID id(QStringLiteral("{00000000-0000-0000-0000-000000000001}"));
    return id;
}

Location::Location()
    : id(QUuid::createUuid())
{
}

Location Location::local()
{
    Location location;
    // Replaces the random id the constructor has just made. With that one left in place, the
    // setters and save would treat this record as a remote server.
    location.id = localId();
    location.mName = QStringLiteral("Local");
    location.mAddress = QStringLiteral("localhost");
    location.mNavigation = boost::filesystem::path(zv::userProfileDir());
    // Without a Local server session (before start-up made one) the Local location
    // has no port and no login; it cannot be reached then anyway.
    if (const LocalServerSession* server = LocalServerSession::instanceOrNull()) {
        location.apiControlPort = server->apiControlPort();
        location.mLogin = server->loginCredentials();
    } else {
        // Overrides the default API port that a new record starts with.
        location.apiControlPort = 0;
    }
    location.mLocal = true;
    return location;
}

QStringList Location::recipientEmails() const
{
    QStringList emails;
    emails.reserve(recipients.size());
    for (const Recipient& r : recipients)
        emails.append(r.email);
    return emails;
}

namespace {

// The Local server's bandwidth follows the Local location at once. Without a
// session nothing is sent; a failed call means the session is gone, which its own
// liveness check reports.
template <typename Call>
void passToLocalServer(Call call)
{
    LocalServerSession* server = LocalServerSession::instanceOrNull();
    if (!server)
        return;
    // A call that throws is logged and dropped here, so a bandwidth setter does not fail over a
    // lost session, and its caller gets no sign that the server missed the change.
    try {
        call(*server);
    } catch (const std::exception& e) {
        ZV_LOG_ERROR("%s", e.what());
    }
}

void passBandwidthLimits(const Location& local)
{
    // Both rates travel in one call, so changing one of them sends the other again as the record
    // holds it.
    passToLocalServer([&local](LocalServerSession& server) {
        server.setBandwidthLimits(local.incomingBandwidth, local.outgoingBandwidth);
    });
}

} // namespace

void Location::setAutoBandwidth(bool on)
{
    autoBandwidth = on;
    if (id == localId())
        passToLocalServer([on](LocalServerSession& server) { server.setAutoBandwidth(on); });
}

void Location::setIncomingBandwidth(zv::tavrin::SendRate rate)
{
    incomingBandwidth = rate;
    if (id == localId())
        passBandwidthLimits(*this);
}

void Location::setOutgoingBandwidth(zv::tavrin::SendRate rate)
{
    outgoingBandwidth = rate;
    if (id == localId())
        passBandwidthLimits(*this);
}

void Location::sendBandwidthToLocalServer() const
{
    if (id != localId())
        return;
    const bool on = autoBandwidth;
    // This call and the next each look up the session and handle their own errors, so a failure
    // here does not keep the limits from being tried.
    passToLocalServer([on](LocalServerSession& server) { server.setAutoBandwidth(on); });
    passBandwidthLimits(*this);
}

bool Location::sameServer(const Location& other) const
{
    const bool sameHost = mLocal == other.mLocal && mAddress == other.mAddress && apiControlPort == other.apiControlPort;
    // Two password logins are matched by host and port alone. With a token on either side, the
    // login type and the user name, which holds the token, must match as well, so two shared links
    // on one server stay apart.
    if (mLogin.mType == LoginCredentials::UserPassword && other.mLogin.mType == LoginCredentials::UserPassword)
        return sameHost;
    return sameHost && mLogin.mType == other.mLogin.mType && mLogin.mUserName == other.mLogin.mUserName;
}

void Location::touch()
{
    const QDateTime now = QDateTime::currentDateTime();
    // A null creation time marks a record that has not been stamped yet. The creator is set only
    // together with it, and because both times come from the same `now`, they are equal after the
    // first stamp.
    if (mCreateTime.isNull()) {
        QString user = qEnvironmentVariable("USER");
        if (user.isEmpty())
            user = qEnvironmentVariable("USERNAME");
        mCreateUser = user;
        mCreateTime = now;
    }
    mUpdateTime = now;
}

void Location::save(QVariantMap& map, SettingsWriteMode mode) const
{
    // Cleared before the temporary check, so that a reused map does not keep the entries of an
    // earlier record.
    map.clear();
    if (mTemporary)
        return;

    map.insert(QStringLiteral("id"), id);
    const QString navigationText = QString::fromStdString(mNavigation.string());
    if (id == localId()) {
        // Name, address, port and login of the Local location always come from the
        // Local server session; only what the user chose is kept.
        map.insert(QStringLiteral("autoBandwidth"), autoBandwidth);
        map.insert(QStringLiteral("incomingBandwidth"), QVariant::fromValue(incomingBandwidth));
        map.insert(QStringLiteral("outgoingBandwidth"), QVariant::fromValue(outgoingBandwidth));
        map.insert(QStringLiteral("navigation"), navigationText);
        saveRecipients(recipients, map);
        return;
    }

    map.insert(QStringLiteral("name"), mName);
    map.insert(QStringLiteral("address"), mAddress);
    map.insert(QStringLiteral("apiControlPort"), int(apiControlPort));
    map.insert(QStringLiteral("navigation"), navigationText);
    // In any other mode the map has no "loginPassword" entry at all, which is not the same as an
    // empty one.
    if (mode == WithPasswords) {
        // A value read in the legacy layout is written back in the current one.
        const PrivateString& password = mLogin.mPassword.empty() ? mUndecryptablePassword : mLogin.mPassword;
        map.insert(QStringLiteral("loginPassword"), storedBytes(PrivateString::forStorage(password)));
    }
    map.insert(QStringLiteral("loginUser"), QString::fromStdString(mLogin.mUserName));
    map.insert(QStringLiteral("createUser"), mCreateUser);
    map.insert(QStringLiteral("createTime"), mCreateTime);
    map.insert(QStringLiteral("updateTime"), mUpdateTime);
    // The key is null when custom options are off, and also when symlinkOptionKey returns none for
    // the value. Either way the flag is stored as false and the first table entry fills the text,
    // so a value without a key is not saved as a custom choice.
    const char* key = useCustomSymlinkOptions ? symlinkOptionKey(symlinkOptions) : nullptr;
    map.insert(QStringLiteral("useCustomSymlinkOptions"), key != nullptr);
    map.insert(QStringLiteral("symlinkOptions"), QString::fromLatin1(key ? key : symlinkOptionTable[0].key));
    saveRecipients(recipients, map);
}
