/*
 * Prepares mails and delivers them over SMTP on the queue's thread. sendTestMail() and
 * sendTransferNotification() check what they need and build a message; send() packs it with the
 * settings, the password and the success text into a MailJob and queues deliver() for it. The
 * outcome returns through the queue's ended signal to onMailEnded(), which turns it into a status
 * message.
 */
#include "mailer.h"

#include "core/globaltexts.h"
#include "core/mailsettings.h"
#include "core/statusrelay.h"
#include "debug.h"
#include "locations/locationmodel.h"
#include "mailqueue.h"
#include "platform.h"
#include "transfers/transfersmonitor.h"

#include "emailaddress.h"
#include "mimehtml.h"
#include "mimemessage.h"
#include "mimemultipart.h"
#include "mimetext.h"
#include "smtpclient.h"

#include <QDateTime>
#include <QHostAddress>
#include <QLocale>
#include <QTextDocument>

#include <cstdlib>
#include <limits>
#include <memory>

namespace {

// Where a login may go over a plain connection: nothing leaves the machine.
bool isLoopbackHost(const QString& host)
{
    // Accepts a literal loopback address or the name "localhost" in any case. Other names are not
    // resolved, so one that happens to point to this machine counts as remote.
    QHostAddress address;
    if (address.setAddress(host))
        return address.isLoopback();
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
}

// A message from the sender with its optional Reply-To; recipients and body follow.
std::unique_ptr<MimeMessage> newMessage(const MailSettings& settings, const QString& subject)
{
    auto message = std::make_unique<MimeMessage>(true);
    message->setSender(EmailAddress(settings.email));
    if (!settings.replyTo.isEmpty())
        message->setReplyTo(EmailAddress(settings.replyTo));
    message->setSubject(subject);
    return message;
}

// What one exchange needs on the queue's thread. The password is decrypted on the GUI
// thread and wiped with the job.
struct MailJob final
{
    Q_DISABLE_COPY_MOVE(MailJob)
    MailJob() = default;
    // The queued function holds the job by shared_ptr, so this runs when the last copy of that
    // function goes.
    ~MailJob() { zv::secureWipe(password); }

    std::unique_ptr<const MimeMessage> message;
    MailSettings settings;
    std::string password;
    QString successText;
};

// The SMTP exchange for one prepared message. Queue thread.
MailQueue::Outcome deliver(const MailJob& job, const std::function<bool()>& cancelled)
{
    const MailSettings& settings = job.settings;
    const bool withLogin = settings.smtpAuthentication == MailSettings::PasswordAuthentication;
    // Checked before a client exists, so a refused mail opens no connection. A plain connection
    // passes for "localhost", and for other hosts when no login is used, as no password is sent
    // then.
    if (withLogin && settings.smtpConnection == MailSettings::PlainConnection && !isLoopbackHost(settings.smtpServer)) {
        return {MailQueue::Failed,
                Mailer::tr("Mail: Not sending the password for '%1' to '%2' over an unencrypted connection. Choose "
                           "SSL/TLS connection security.")
                    .arg(QString::fromStdString(settings.credentials.user()), settings.smtpServer)};
    }

    SmtpClient client(settings.smtpServer, settings.smtpPort,
                      settings.smtpConnection == MailSettings::TlsConnection ? SmtpClient::TlsConnection
                                                                             : SmtpClient::TcpConnection);
    // Set before connecting, so that the check is in place for the whole exchange.
    client.setCancelCheck(cancelled);
    if (withLogin) {
        client.setUser(QString::fromStdString(settings.credentials.user()));
        client.setPassword(job.password);
    }
    // The same extra trust as the connections to remote locations.
    if (const char* caFile = std::getenv("TAVRIN_TLS_CA_FILE"); caFile && *caFile)
        client.setCaCertificatesFile(QString::fromLocal8Bit(caFile));

    // Each step runs only if the one before it succeeded, and the login is skipped when none is
    // configured. The first failure decides the text; the server's response goes to the log for
    // connection and login failures, and into the text itself for a refused mail.
    MailQueue::Outcome outcome;
    if (!client.connectToHost()) {
        ZV_LOG_ERROR("Mail: no connection to '%s': %s", qUtf8Printable(settings.smtpServer),
                     qUtf8Printable(client.getResponseText()));
        outcome = {MailQueue::Failed, Mailer::tr("Mail: Unable to connect to host '%1'.").arg(settings.smtpServer)};
    } else if (withLogin && !client.login()) {
        ZV_LOG_ERROR("Mail: login to '%s' failed: %s", qUtf8Printable(settings.smtpServer),
                     qUtf8Printable(client.getResponseText()));
        outcome = {MailQueue::Failed,
                   Mailer::tr("Mail: Server login failed for user '%1'.")
                       .arg(QString::fromStdString(settings.credentials.user()))};
    } else if (!client.sendMail(*job.message)) {
        outcome = {MailQueue::Failed,
                   Mailer::tr("Mail: Could not send mail. Response: '%1'.").arg(client.getResponseText())};
    } else {
        outcome = {MailQueue::Delivered, job.successText};
    }
    // Comes after the outcome is filled in, since the texts above read the client's latest
    // response.
    client.quit();
    return outcome;
}

} // namespace

Mailer::Mailer(QObject* parent)
    : QObject(parent)
    , mQueue(new MailQueue)
{
    relayStatus(this);
    // Queued, so the slot runs from the event loop of the Mailer's thread, whichever thread emits
    // the signal. It also cannot run before send() has returned, so the caller knows its ticket by
    // the time mailEnded arrives.
    connect(mQueue, &MailQueue::ended, this, &Mailer::onMailEnded, Qt::QueuedConnection);
}

Mailer::~Mailer()
{
    // Disconnected first, so that nothing emitted while the queue closes reaches a Mailer that is
    // being destroyed. The queue has no parent; retire() is where the Mailer gives it up.
    disconnect(mQueue, nullptr, this, nullptr);
    mQueue->close();
    mQueue->retire();
}

void Mailer::cancel(Ticket ticket)
{
    mQueue->cancel(ticket);
}

void Mailer::onMailEnded(quint64 ticket, int result, const QString& text)
{
    if (result == MailQueue::Delivered)
        emit statusNotification(StatusMessage(text));
    else if (result == MailQueue::Failed)
        emit statusError(StatusMessage(text));
    // Emitted for every result: one that is neither Delivered nor Failed shows no message, but
    // whoever waits for the ticket still hears of its end.
    emit mailEnded(ticket);
}

Mailer::Ticket Mailer::send(std::unique_ptr<MimeMessage> message, const MailSettings& settings,
                            const QString& successText)
{
    auto job = std::make_shared<MailJob>();
    job->message = std::move(message);
    job->settings = settings;
    // Read here, on the caller's thread, and only when a login is wanted; otherwise the job's
    // password stays empty.
    if (settings.smtpAuthentication == MailSettings::PasswordAuthentication)
        job->password = settings.credentials.password();
    job->successText = successText;
    // Capturing the shared_ptr keeps the function copyable although MailJob is not.
    return mQueue->add([job](const std::function<bool()>& cancelled) { return deliver(*job, cancelled); });
}

// Sends the mail from the configured address to that same address. Returns 0, with nothing queued,
// when the settings are incomplete.
Mailer::Ticket Mailer::sendTestMail(const MailSettings& settings)
{
    if (!settings.isConfigured())
        return 0;
    auto message = newMessage(settings, tr("Oxbel:Tavrin Transfer Notification Test"));
    message->addRecipient(EmailAddress(settings.email), MimeMessage::To);
    message->addPart(std::make_unique<MimeText>(tr("This is a test message from the Tavrin client application.")));
    return send(std::move(message), settings, tr("Test notification email delivered."));
}

// Mails the recipients of the receiving location about one transfer. It returns without any
// message when the location, a usable recipient, the mail settings or the transfer is missing.
void Mailer::sendTransferNotification(const zv::tavrin::TransferId& transferId, const Location::ID& receivingLocation)
{
    const Location* location = LocationModel::instance()->find(receivingLocation);
    if (!location)
        return;
    // An entry without an address would have the mail server refuse the whole notice.
    const RecipientList recipients = withAddresses(location->recipients);
    if (recipients.isEmpty())
        return;
    MailSettings settings;
    settings.load(QSettings());
    if (!settings.isConfigured())
        return;
    const monitor::Transfer transfer = TransfersMonitor::instance()->transfer(transferId);
    // The monitor returns a transfer by value, so a differing id is how a failed lookup shows.
    if (transfer.id != transferId)
        return;

    auto message = newMessage(settings, tr("Oxbel:Tavrin Transfer Notification"));
    for (const Recipient& recipient : recipients) {
        const EmailAddress address(recipient.email);
        switch (recipient.emailType) {
        case Recipient::To:
            message->addRecipient(address, MimeMessage::To);
            break;
        case Recipient::Cc:
            message->addCc(address);
            break;
        case Recipient::Bcc:
            message->addBcc(address);
            break;
        // A recipient of an unknown type is skipped; the others still get the mail.
        default:
            break;
        }
    }
    const QString html = notificationHtml(transfer);
    QTextDocument document;
    document.setHtml(html);
    // The plain text is derived from the same HTML, so both versions tell the same. It goes first
    // because mail programs take the last alternative they can show.
    auto body = std::make_unique<MimeMultiPart>(MimeMultiPart::Alternative);
    body->addPart(std::make_unique<MimeText>(document.toPlainText()));
    body->addPart(std::make_unique<MimeHtml>(html));
    message->setContent(std::move(body));
    send(std::move(message), settings,
         tr("Notification email for transfer %1 delivered.").arg(QString::fromStdString(transferId)));
}

// Builds the table of the notice. Text from the transfer is escaped, so that a path with "<" or
// "&" cannot break the markup.
QString notificationHtml(const monitor::Transfer& transfer)
{
    QString html = QStringLiteral("<html><table>");
    html += QStringLiteral("<tr><td align=right>Transfer id:<td>%1")
                .arg(QString::fromStdString(transfer.id).toHtmlEscaped());
    // arg() fills the lowest-numbered marker present, so a lone %2 works like %1.
    html += QStringLiteral("<tr><td align=right>Status:<td>%2")
                .arg(QString::fromStdString(monitor::statusText(transfer.status)).toHtmlEscaped());
    // The largest value marks a transfer without an end time; its notice has the id and the status
    // alone.
    if (transfer.endTime != std::numeric_limits<uint64_t>::max()) {
        html += QStringLiteral("<tr><td align=right>Arrival Time:<td>%1")
                    .arg(QLocale::system().toString(monitor::dateTimeFromUsec(transfer.endTime).toLocalTime(),
                                                    QLocale::LongFormat));
        // The L in a marker asks for the locale's digit grouping: 1234567 bytes read "1,234,567"
        // under US English.
        html += QStringLiteral("<tr><td align=right>Size:<td>%1 (%L2 bytes); %L3 files")
                    .arg(formatByteSize(transfer.totalBytes, 3))
                    .arg(qulonglong(transfer.totalBytes))
                    .arg(qulonglong(transfer.manifest.totalFiles));
        html += QStringLiteral("<tr><td align=right>Location:<td>%1")
                    .arg(QString::fromStdString(transfer.destinationPath).toHtmlEscaped());
    }
    html += QStringLiteral("</table></html>");
    return html;
}
