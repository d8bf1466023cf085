#pragma once

#include "api.h"
#include "core/location.h"
#include "core/monitor.h"
#include "core/singleton.h"
#include "core/statusmessage.h"

#include <QObject>
#include <QString>

class MimeMessage;
struct MailSettings;

// The process-wide mailer: the test mail of the settings dialog and the notice of a
// completed transfer to the receiving location's recipients. Each mail is one SMTP
// exchange on the GUI thread, bounded by the SMTP client's step time-outs; the
// outcome is reported through the status signals only (success as a notification,
// failure as an error).
class Mailer final : public QObject, public Singleton<Mailer>
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Mailer)

public:
    // Made once by the application object, which owns it.
    explicit Mailer(QObject* parent);
    ~Mailer() override;

    // To the sender address itself, with the settings given (possibly unsaved); does
    // nothing unless they are configured.
    void sendTestMail(const MailSettings& settings);
    // The notice for a completed transfer, with the stored mail settings. Nothing is
    // sent (nor reported) when mail is not configured, the location is unknown or has
    // no recipients, or the monitor no longer holds the transfer.
    void sendTransferNotification(const zv::tavrin::TransferId& transferId, const Location::ID& receivingLocation);

signals:
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);

private:
    void sendMail(const MimeMessage& message, const MailSettings& settings, const QString& successText);
};

// The HTML body of a transfer's notice: its id and status and, once it has ended, its
// arrival time, size and destination. Texts from the server are escaped.
QString notificationHtml(const monitor::Transfer& transfer);
