#pragma once

#include "api/asyncapirequest.h"
#include "core/monitor.h"
#include "eventlogrequest.h"
#include "manifestfilesrequest.h"
#include "transfercommandrequest.h"
#include "transfersrequest.h"

#include <QtGlobal>

#include <array>
#include <memory>
#include <string>

// The four request threads of one monitored server: polling, manifest files, event log
// and commands, each with its own connection. Destroying it stops them one after the
// other in that order and deletes them in the reverse order.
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
    // Asks all four to end (waking those that wait for work); returns at once.
    void requestStop();
    // The first status other than Ok among the threads that have ended, in the order
    // above; Ok when there is none.
    AsyncAPIRequest::Status errorState() const;

    TransfersRequest& transfers() { return *mTransfers; }
    ManifestFilesRequest& manifestFiles() { return *mManifestFiles; }
    EventLogRequest& eventLog() { return *mEventLog; }
    TransferCommandRequest& commands() { return *mCommands; }

private:
    // The four in stop order.
    std::array<AsyncAPIRequest*, 4> requests() const;

    const std::string mHost;
    const int mPort;
    const LoginCredentials mLogin;
    bool mSuperuser = false;
    // Declared in stop order, so that they are deleted in the reverse order.
    const std::unique_ptr<TransfersRequest> mTransfers;
    const std::unique_ptr<ManifestFilesRequest> mManifestFiles;
    const std::unique_ptr<EventLogRequest> mEventLog;
    const std::unique_ptr<TransferCommandRequest> mCommands;
};
