#pragma once

#include "api.h"
#include "core/location.h"
#include "core/monitor.h"
#include "core/singleton.h"
#include "core/statusmessage.h"

#include <QObject>
#include <QString>

#include <memory>

class MailQueue;
class MimeMessage;
struct MailSettings;

// The process-wide mailer: the test mail of the settings dialog and the notice of a
// completed transfer to the receiving location's recipients. The message is made on the
// GUI thread; its SMTP exchange runs on the mail queue's thread, one mail at a time in
// the order sent, so that a slow or silent mail server never holds up the window. The
// outcome is reported through the status signals only (success as a notification,
// failure as an error), then mailEnded tells that the mail is done with.
class Mailer final : public QObject, public Singleton<Mailer>
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Mailer)

public:
    using Ticket = quint64;

    // Made once by the application object, which owns it.
    explicit Mailer(QObject* parent);
    // Cancels what is queued or under way without waiting for it.
    ~Mailer() override;

    // To the sender address itself, with the settings given (possibly unsaved). Returns
    // the mail's ticket, or 0 when nothing is sent because they are not configured.
    Ticket sendTestMail(const MailSettings& settings);
    // The notice for a completed transfer, with the stored mail settings. Nothing is
    // sent (nor reported) when mail is not configured, the location is unknown or has
    // no recipients, or the monitor no longer holds the transfer.
    void sendTransferNotification(const zv::tavrin::TransferId& transferId, const Location::ID& receivingLocation);
    // Gives up a mail that waits or is under way; it then reports nothing but mailEnded.
    void cancel(Ticket ticket);

signals:
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);
    // After the mail's outcome has been reported.
    void mailEnded(quint64 ticket);

private:
    Ticket send(std::unique_ptr<MimeMessage> message, const MailSettings& settings, const QString& successText);
    void onMailEnded(quint64 ticket, int result, const QString& text);

    MailQueue* mQueue = nullptr;
};

// The HTML body of a transfer's notice: its id and status and, once it has ended, its
// arrival time, size and destination. Texts from the server are escaped.
QString notificationHtml(const monitor::Transfer& transfer);
