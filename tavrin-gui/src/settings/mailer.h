#pragma once

#include "api.h"
#include "core/location.h"
#include "core/singleton.h"
#include "core/statusmessage.h"

#include <QObject>

// The process-wide mailer. This version has no SMTP support yet: a notification is
// not sent, and nothing is reported for it.
class Mailer final : public QObject, public Singleton<Mailer>
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Mailer)

public:
    // The application object owns the one instance.
    explicit Mailer(QObject* parent);
    ~Mailer() override;

    // The notification for a completed transfer, to the receiving location's
    // recipients; its outcome is reported only through the status signals.
    void sendTransferNotification(const zv::tavrin::TransferId& transferId,
                                  const Location::ID& receivingLocation);

signals:
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);
};
