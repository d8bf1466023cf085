#pragma once

#include "api/asyncapirequest.h"
#include "core/monitor.h"
#include "eventlogrequest.h"
#include "manifestfilesrequest.h"
#include "transfercommandrequest.h"
#include "transfersrequest.h"

#include <QDeadlineTimer>
#include <QtGlobal>

#include <array>
#include <memory>
#include <string>

// The four request threads of one monitored server: polling, manifest files, event log
// and commands, each with its own connection. Destroying it interrupts all four at once
// and lets go of them (see retireRequestThread): it never waits, and each thread deletes
// itself once it has ended.
class MonitorConnection final
{
    Q_DISABLE_COPY_MOVE(MonitorConnection)

public:
    MonitorConnection(monitor::MonitorId monitorId, const std::string& host, int port,
                      const LoginCredentials& credentials, EventLogRequest::TransferLookup lookup);
    ~MonitorConnection();

    // Starts the four threads in the order above, at the starting thread's priority.
    void start();
    // Each thread sends "superuser" before its next step.
    void requestSuperuser();
    // The server, its login, and whether superuser was asked for: what a new
    // connection to the same server needs.
    const std::string& host() const { return mHost; }
    int port() const { return mPort; }
    const LoginCredentials& login() const { return mLogin; }
    bool superuser() const { return mSuperuser; }
    // Asks all four to end and interrupts the calls they wait in; returns at once.
    void interrupt();
    // Nothing the four emit from now on reaches `receiver`.
    void disconnectFrom(const QObject* receiver) const;
    // Waits until all four have ended or `deadline` has passed; true when they ended,
    // else the late ones are named in the log. For the end of the process only, after
    // interrupt, which makes the wait short.
    bool waitForEnd(const QDeadlineTimer& deadline) const;
    // The first status other than Ok among the threads that have ended, in the order
    // above; Ok when there is none.
    AsyncAPIRequest::Status errorState() const;

    TransfersRequest& transfers() { return *mTransfers; }
    ManifestFilesRequest& manifestFiles() { return *mManifestFiles; }
    EventLogRequest& eventLog() { return *mEventLog; }
    TransferCommandRequest& commands() { return *mCommands; }

private:
    template <typename Request> struct Retire final
    {
        void operator()(Request* request) const { retireRequestThread(request); }
    };
    template <typename Request> using Owned = std::unique_ptr<Request, Retire<Request>>;

    // The four in the order above.
    std::array<AsyncAPIRequest*, 4> requests() const;

    const std::string mHost;
    const int mPort;
    const LoginCredentials mLogin;
    bool mSuperuser = false;
    const Owned<TransfersRequest> mTransfers;
    const Owned<ManifestFilesRequest> mManifestFiles;
    const Owned<EventLogRequest> mEventLog;
    const Owned<TransferCommandRequest> mCommands;
};
