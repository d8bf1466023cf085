/*
 * Fills the mail settings from three stored keys; an absent one gives empty text or port 0.
 */
#include "mailsettings.h"

#include <QSettings>

void MailSettings::load(const QSettings& settings)
{
    senderAddress = settings.value(QStringLiteral("user/email")).toString();
    smtpServer = settings.value(QStringLiteral("mail/smtpServer")).toString();
    smtpPort = settings.value(QStringLiteral("mail/smtpPort"), 0).toInt();
}
