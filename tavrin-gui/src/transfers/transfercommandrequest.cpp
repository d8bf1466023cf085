/*
 * Takes commands from callers and sends them to the server in the order they were queued, so that
 * no caller waits for an answer. The public methods wrap their values in a Command for queue();
 * runRequest takes all that waits as one batch and passes each to send(). A refusal becomes a
 * status warning and the batch goes on, while a connection error puts the unfinished commands back
 * and is thrown on.
 */
#include "transfercommandrequest.h"

#include "core/servertext.h"
#include "core/statusrelay.h"

#include <algorithm>
#include <iterator>

namespace {

const std::string kCancelMessage = "Transfer was cancelled by the client.";

} // namespace

TransferCommandRequest::TransferCommandRequest(std::string host, int port, LoginCredentials credentials)
    : WaitingRequest("transfer command", std::move(host), port, std::move(credentials))
{
    relayStatus(this);
}

TransferCommandRequest::~TransferCommandRequest() = default;

void TransferCommandRequest::queue(Command command)
{
    handOver([&] { mQueue.push_back(std::move(command)); });
}

void TransferCommandRequest::suspendTransfer(const std::string& transferId)
{
    // The values are kind, transfer id, priority, send rate and lane. Those a kind does not use
    // are zero or empty, and send() does not read them.
    queue({Suspend, transferId, 0, 0.0, {}});
}

void TransferCommandRequest::resumeTransfer(const std::string& transferId)
{
    queue({Resume, transferId, 0, 0.0, {}});
}

void TransferCommandRequest::deleteTransfer(const std::string& transferId)
{
    queue({Delete, transferId, 0, 0.0, {}});
}

void TransferCommandRequest::cancelTransfer(const std::string& transferId)
{
    queue({Cancel, transferId, 0, 0.0, {}});
}

void TransferCommandRequest::setSendRate(const std::string& transferId, double rate)
{
    queue({SendRate, transferId, 0, rate, {}});
}

void TransferCommandRequest::setPriority(const std::string& transferId, int priority, const std::string& lane)
{
    queue({Priority, transferId, priority, 0.0, lane});
}

void TransferCommandRequest::runRequest(zv::tavrin::API& api)
{
    std::vector<Command> batch;
    // The swap empties mQueue in one step, so new commands can be queued while this batch is being
    // sent.
    if (takeWork([this] { return !mQueue.empty(); }, [&] { batch.swap(mQueue); }) != Wait::Taken)
        return;

    for (auto command = batch.begin(); command != batch.end(); ++command) {
        // A stop drops the rest of the batch; only a connection error puts commands back.
        if (stopRequested())
            return;
        ApiResponse response;
        try {
            // False means that the command was refused over a working connection, so the next one
            // can still be sent.
            if (!send(api, *command, response))
                emit statusWarning(StatusMessage(refusalText(*command, response.message)));
        } catch (const zv::tavrin::APIError&) {
            // Whether the broken call reached the server is unknown; running it again
            // after the reconnection is harmless for every kind. Commands queued in
            // the meantime come after.
            QMutexLocker lock(&mWorkMutex);
            // If the batch is A, B, C, the call for B breaks and D was queued meanwhile, the queue
            // becomes B, C, D; A is not sent twice.
            mQueue.insert(mQueue.begin(), std::make_move_iterator(command), std::make_move_iterator(batch.end()));
            throw;
        }
    }
}

bool TransferCommandRequest::send(zv::tavrin::API& api, const Command& command, ApiResponse& response)
{
    std::uint64_t requestId = 0;
    switch (command.kind) {
    case Suspend:
        // The first call only yields a request id, and the second gets the outcome for it. Both
        // must succeed, and `response` holds the answer of the last one made, so a warning tells
        // of the step that failed.
        return api.suspendTransferAsync(command.transferId, &requestId, &response)
               && api.getRequestResult(requestId, &response);
    case Resume:
        return api.resumeTransferAsync(command.transferId, &requestId, &response)
               && api.getRequestResult(requestId, &response);
    case Delete:
        return api.deleteTransfer(command.transferId, &response);
    case Cancel:
        return api.failTransfer(command.transferId, &kCancelMessage, &response);
    case SendRate:
        return api.setTransferSendRateMax(command.transferId, command.sendRate, &response);
    case Priority: {
        // A negative priority becomes 0; cast directly, -1 would turn into the largest unsigned
        // value.
        const auto priority = static_cast<unsigned>(std::max(command.priority, 0));
        return api.setTransferPriority(command.transferId, &priority, &command.lane, &response);
    }
    // An unknown kind sends nothing and counts as done, so it raises no warning.
    default:
        return true;
    }
}

QString TransferCommandRequest::refusalText(const Command& command, const std::string& message)
{
    const QString id = QString::fromStdString(command.transferId);
    QString text;
    switch (command.kind) {
    case Suspend:
        text = tr("Could not suspend transfer %1").arg(id);
        break;
    case Resume:
        text = tr("Could not resume transfer %1").arg(id);
        break;
    case Delete:
        text = tr("Could not delete transfer %1").arg(id);
        break;
    case Cancel:
        text = tr("Could not cancel transfer %1").arg(id);
        break;
    case SendRate:
        text = tr("Could not change the send rate of transfer %1").arg(id);
        break;
    // Priority commands get their text here.
    default:
        text = tr("Could not change the priority of transfer %1").arg(id);
        break;
    }
    // Without a server message the text ends in a full stop, as in "Could not cancel transfer 7.";
    // otherwise the message follows a colon. Both parts go in with one call, so a "%2" in the id
    // stays as it is.
    return message.empty() ? text + QLatin1Char('.') : QStringLiteral("%1: %2").arg(text, serverText(message));
}
