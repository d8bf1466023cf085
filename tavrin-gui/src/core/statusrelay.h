#pragma once

#include "singleton.h"
#include "statusmessage.h"

#include <QObject>

#include <utility>
#include <vector>

// The one road of status reports to the user. Every reporting class calls
// `relayStatus(this)` once in its constructor; its four status signals then reach
// the relay, which the application object chains to its own signals (and from
// there to the status bar, the log panel and the tray). Without an application
// object (plain unit tests) there is no relay and the call connects nothing.
//
// Much is reported while the client starts (the location list loading, the Local
// server session), before the main window and its status bar and log panel exist.
// The relay holds those reports and, once the window says its receivers listen
// (startDelivery), hands them on in the order they came; from then on every report
// goes straight through.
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

    // The status bar, the log panel and the tray listen: the reports held so far go
    // out first, in order. Later calls change nothing.
    void startDelivery();
    bool delivering() const { return mDelivering; }

    // The entries of the road. relayStatus connects reporters to them; code without
    // status signals of its own (start-up in main) reports through them directly.
    void relayMessage(const StatusMessage& msg);
    void relayWarning(const StatusMessage& msg);
    void relayError(const StatusMessage& msg);
    void relayNotification(const StatusMessage& msg);

signals:
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);

private:
    enum class Kind { Message, Warning, Error, Notification };

    void relay(Kind kind, const StatusMessage& msg);
    void deliver(Kind kind, const StatusMessage& msg);

    std::vector<std::pair<Kind, StatusMessage>> mHeld;
    bool mDelivering = false;
};

// Chains the four status signals of `reporter` to the relay. Call once per object.
template <typename Reporter> void relayStatus(Reporter* reporter)
{
    StatusRelay* relay = StatusRelay::instanceOrNull();
    if (!relay || !reporter)
        return;
    QObject::connect(reporter, &Reporter::statusMessage, relay, &StatusRelay::relayMessage);
    QObject::connect(reporter, &Reporter::statusWarning, relay, &StatusRelay::relayWarning);
    QObject::connect(reporter, &Reporter::statusError, relay, &StatusRelay::relayError);
    QObject::connect(reporter, &Reporter::statusNotification, relay, &StatusRelay::relayNotification);
}
