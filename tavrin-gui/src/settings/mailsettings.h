#pragma once

#include <QString>

class QSettings;

// The e-mail settings the client keeps in its settings store.
class MailSettings final
{
public:
    // Reads "user/email", "mail/smtpServer" and "mail/smtpPort" (0 when absent).
    void load(const QSettings& settings);

    // E-mail can be sent once a sender, an SMTP server and its port are set.
    bool configured() const { return !senderAddress.isEmpty() && !smtpServer.isEmpty() && smtpPort != 0; }

    QString senderAddress;
    QString smtpServer;
    int smtpPort = 0;
};
