#pragma once

#include "singleton.h"
#include "statusmessage.h"

#include <QObject>

// The one road of status reports to the user. Every reporting class calls
// `relayStatus(this)` once in its constructor; its four status signals then reach
// the relay, which the application object chains to its own signals (and from
// there to the status bar, the log panel and the tray). Without an application
// object (plain unit tests) there is no relay and the call connects nothing.
//
// Lives on the GUI thread; reports from worker threads arrive queued, as
// Qt::AutoConnection decides.
class StatusRelay final : public QObject, public Singleton<StatusRelay>
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StatusRelay)

public:
    // Made once by the application object, which owns it.
    explicit StatusRelay(QObject* parent);
    ~StatusRelay() override;

signals:
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);
};

// Chains the four status signals of `reporter` to the relay. Call once per object.
template <typename Reporter>
void relayStatus(Reporter* reporter)
{
    StatusRelay* relay = StatusRelay::instanceOrNull();
    if (!relay || !reporter)
        return;
    QObject::connect(reporter, &Reporter::statusMessage, relay, &StatusRelay::statusMessage);
    QObject::connect(reporter, &Reporter::statusWarning, relay, &StatusRelay::statusWarning);
    QObject::connect(reporter, &Reporter::statusError, relay, &StatusRelay::statusError);
    QObject::connect(reporter, &Reporter::statusNotification, relay, &StatusRelay::statusNotification);
}
