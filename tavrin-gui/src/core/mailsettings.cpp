/*
 * Moves the e-mail settings between the struct and the settings store. Load overwrites every
 * field, so nothing of the earlier record remains. Save removes a key rather than storing an empty
 * text or a port of 0, and load turns the absent key back into that same value.
 */
#include "mailsettings.h"

#include "core/settingshelpers.h"

#include <QSettings>

namespace {

const QString kEmailKey = QStringLiteral("user/email");
const QString kReplyToKey = QStringLiteral("user/replyto");
const QString kServerKey = QStringLiteral("mail/smtpServer");
const QString kPortKey = QStringLiteral("mail/smtpPort");
const QString kConnectionKey = QStringLiteral("mail/smtpConnection");
const QString kAuthenticationKey = QStringLiteral("mail/smtpAuthentication");
const QString kUserKey = QStringLiteral("mail/smtpUser");
const QString kPasswordKey = QStringLiteral("mail/smtpPassword");

// Removing matters: a key that was merely skipped would keep its earlier value in the store, and a
// field the user had emptied would come back at the next load.
void setOrRemove(QSettings& settings, const QString& key, const QVariant& value, bool keep)
{
    if (keep)
        settings.setValue(key, value);
    else
        settings.remove(key);
}

} // namespace

void MailSettings::load(const QSettings& settings)
{
    email = settings.value(kEmailKey).toString();
    replyTo = settings.value(kReplyToKey).toString();
    smtpServer = settings.value(kServerKey).toString();
    // A stored 65561 wraps to 25.
    smtpPort = static_cast<uint16_t>(settings.value(kPortKey, 0).toInt());
    smtpConnection = settings.value(kConnectionKey, 0).toInt() != 0 ? TlsConnection : PlainConnection;
    smtpAuthentication =
        settings.value(kAuthenticationKey, 0).toInt() != 0 ? PasswordAuthentication : NoAuthentication;
    // The contains check gives an absent key an empty password directly, without passing empty
    // bytes through privateStringFromStored.
    const PrivateString password = settings.contains(kPasswordKey)
        ? privateStringFromStored(settings.value(kPasswordKey).toByteArray())
        : PrivateString();
    credentials = LoginCredentials(LoginCredentials::UserPassword,
                                   settings.value(kUserKey).toString().toUtf8().toStdString(), std::string(),
                                   password);
}

void MailSettings::save(QSettings& settings, SettingsWriteMode mode) const
{
    setOrRemove(settings, kEmailKey, email, !email.isEmpty());
    setOrRemove(settings, kReplyToKey, replyTo, !replyTo.isEmpty());
    setOrRemove(settings, kServerKey, smtpServer, !smtpServer.isEmpty());
    setOrRemove(settings, kPortKey, int(smtpPort), smtpPort != 0);
    settings.setValue(kConnectionKey, smtpConnection);
    settings.setValue(kAuthenticationKey, smtpAuthentication);
    // A user name without a password, or the reverse, counts as no login: both keys go, whatever
    // the mode, so no half of an earlier login stays behind.
    if (!credentials.isComplete()) {
        settings.remove(kPasswordKey);
        settings.remove(kUserKey);
        return;
    }
    if (mode == WithPasswords)
        settings.setValue(kPasswordKey, storedBytes(PrivateString::forStorage(credentials.privatePassword())));
    settings.setValue(kUserKey, QString::fromStdString(credentials.user()));
}
