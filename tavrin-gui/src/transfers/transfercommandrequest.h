#pragma once

#include "core/statusmessage.h"
#include "waitingrequest.h"

#include <cstdint>
#include <string>
#include <vector>

// Runs the user's commands on one monitored server: suspend, resume, delete, cancel,
// send rate and priority, in the order they were queued. Their effect shows in the
// next poll; a command the server refuses is reported as a warning with the server's
// message, and commands a broken connection kept from the server run again after the
// reconnection.
class TransferCommandRequest final : public WaitingRequest
{
    Q_OBJECT

public:
    enum Kind : int
    {
        Suspend = 1,
        Resume = 2,
        Delete = 3,
        Cancel = 4,
        SendRate = 5,
        Priority = 6,
    };

    struct Command {
        int kind = 0;
        std::string transferId;
        int32_t priority = 0;
        double sendRate = 0.0;  // kbit/s; negative = automatic
        std::string lane;
    };

    TransferCommandRequest(std::string host, int port, LoginCredentials credentials);
    ~TransferCommandRequest() override;

    // Queueing; any thread.
    void suspendTransfer(const std::string& transferId);
    void resumeTransfer(const std::string& transferId);
    void deleteTransfer(const std::string& transferId);
    void cancelTransfer(const std::string& transferId);
    void setSendRate(const std::string& transferId, double rate);
    void setPriority(const std::string& transferId, int priority, const std::string& lane);

signals:
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);

protected:
    void runRequest(zv::tavrin::API& api) override;

private:
    void queue(Command command);
    // False with the server's answer in `response` when it refused the command.
    static bool send(zv::tavrin::API& api, const Command& command, ApiResponse& response);
    static QString refusalText(const Command& command, const std::string& message);

    std::vector<Command> mQueue;  // under mWorkMutex
};
