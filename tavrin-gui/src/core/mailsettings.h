#pragma once

#include "core/logincredentials.h"
#include "core/settingsevents.h"

#include <QString>

#include <cstdint>

class QSettings;

// The e-mail settings: the sender, the SMTP server and how to reach and log in to it.
struct MailSettings final
{
    enum Connection : int {
        PlainConnection = 0,
        TlsConnection = 1,
    };
    enum Authentication : int {
        NoAuthentication = 0,
        PasswordAuthentication = 1,
    };

    // Reads "user/email", "user/replyto" and the "mail/" keys; absent keys give the
    // defaults of a new record, any non-zero connection or authentication counts as 1,
    // the port as its low 16 bits. The login is always replaced as a whole; its
    // password only comes from a stored "mail/smtpPassword".
    void load(const QSettings& settings);
    // Writes every key, removing empty ones. The login is written only when it has a
    // user name and a password, the password only with `mode` WithPasswords (with
    // WithoutPasswords a stored one is left as it is); it is never written in plain.
    void save(QSettings& settings, SettingsWriteMode mode) const;

    // Mail can be sent once a sender, an SMTP server and its port are set.
    bool isConfigured() const { return !email.isEmpty() && !smtpServer.isEmpty() && smtpPort != 0; }

    QString email;    // the sender, also the recipient of the test mail
    QString replyTo;  // empty: none
    QString smtpServer;
    uint16_t smtpPort = 0;
    int smtpConnection = PlainConnection;
    int smtpAuthentication = NoAuthentication;
    LoginCredentials credentials;
};
