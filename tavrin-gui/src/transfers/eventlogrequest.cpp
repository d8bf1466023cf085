/*
 * Collects one transfer's events from the server log in successive time windows and passes the
 * growing log on by signal. An id handed over by requestTransfer is taken in waitForWork, where
 * follow resets the log and sets the first window; poll then fetches a window, filters and formats
 * its events and moves the window on. The idle flag links these steps: it makes the wait endless
 * and suppresses polling until another id arrives.
 */
#include "eventlogrequest.h"

#include "core/servertext.h"
#include "jsonnode.h"

#include <QDeadlineTimer>

#include <vector>

namespace {

// A transfer's events are fetched up to this long after its end.
constexpr uint64_t kAfterEndUs = 1000000;

// Declared ahead because mappings and nodes format each other recursively.
void appendNode(QString& text, const zv::JsonNode& node, bool elementOfSequence);

// Doubles get four fixed decimals, so 1.5 reads 1.5000; other scalars are escaped because the
// result is placed between markup tags.
QString scalarText(const zv::JsonNode& node)
{
    if (node.scalarTag() == zv::JsonNode::Double)
        return QString::number(node.value().d, 'f', 4);
    return serverText(node.toString()).toHtmlEscaped();
}

// Plain members are written in the first pass while lists and objects are only collected, to be
// appended afterwards. With a=1, _x=2 and b=3 the text is "<b>a</b>=1, <b>b</b>=3".
void appendMapping(QString& text, const zv::JsonNode& mapping)
{
    if (mapping.mMapping.empty())
        text += QStringLiteral("_empty=true");
    std::vector<const zv::JsonNode*> sequences;
    std::vector<const zv::JsonNode*> mappings;
    bool scalarAppended = false;
    std::size_t index = 0;
    const std::size_t last = mapping.mMapping.size() - 1;
    for (const auto& [key, member] : mapping.mMapping) {
        // Counted before the underscore test, so skipped members also advance the position.
        const bool isLast = index++ == last;
        if (!key.empty() && key.front() == '_')
            continue;
        if (member->isScalar()) {
            text += QStringLiteral("<b>%1</b>=").arg(serverText(key).toHtmlEscaped()) + scalarText(*member);
            scalarAppended = true;
        } else if (member->isSequence()) {
            sequences.push_back(member);
        } else if (member->isMapping()) {
            mappings.push_back(member);
        }
        if (scalarAppended && !isLast)
            text += QStringLiteral(", ");
    }
    for (const zv::JsonNode* sequence : sequences)
        appendNode(text, *sequence, false);
    for (const zv::JsonNode* nested : mappings)
        appendNode(text, *nested, false);
}

void appendNode(QString& text, const zv::JsonNode& node, bool elementOfSequence)
{
    switch (node.kind()) {
    case zv::JsonNode::Mapping:
        appendMapping(text, node);
        break;
    case zv::JsonNode::Sequence:
        // A list shows its length first, then its elements: two objects give "_size=2, " followed
        // by the members of both.
        text += QStringLiteral("_size=%1, ").arg(node.size());
        for (const zv::JsonNode* element : node.mSequence)
            appendNode(text, *element, true);
        break;
    case zv::JsonNode::Scalar:
        // Lists of plain values are not shown element by element.
        if (elementOfSequence)
            text += QStringLiteral("** Type not handled: %1").arg(node.kind());
        break;
    default:
        text += QStringLiteral("_empty=true");
        break;
    }
}

} // namespace

QString eventDetailsText(const zv::JsonNode& event)
{
    QString text;
    appendNode(text, event, false);
    return text;
}

EventLogRequest::EventLogRequest(std::string host, int port, LoginCredentials credentials, TransferLookup lookup)
    : WaitingRequest("event log", std::move(host), port, std::move(credentials))
    , mLookup(std::move(lookup))
    , mEventNames{TransferStatistics::kCreated.toStdString(), TransferStatistics::kUpdated.toStdString(),
                  TransferStatistics::kSuspended.toStdString(), TransferStatistics::kResumed.toStdString()}
{
}

EventLogRequest::~EventLogRequest() = default;

void EventLogRequest::requestTransfer(const std::string& transferId)
{
    // Only the newest id is kept: a second request made before the first is taken replaces it. An
    // empty id does not count as work and wakes nothing.
    handOver([&] { mPendingTransferId = transferId; });
}

void EventLogRequest::runRequest(zv::tavrin::API& api)
{
    if (!waitForWork())
        return;
    // Taking an id can still leave the thread idle, when follow finds no record of the transfer;
    // there is no window to ask for then.
    if (!mIdle && !mTransferId.empty())
        poll(api);
}

bool EventLogRequest::waitForWork()
{
    // Idle, only a new id ends the wait; following, the next poll is due after the
    // interval anyway.
    const QDeadlineTimer deadline = mIdle ? QDeadlineTimer(QDeadlineTimer::Forever)
                                          : QDeadlineTimer(kFollowIntervalMs);
    const Wait wait = takeWork([this] { return !mPendingTransferId.empty(); },
                               [this] {
                                   std::string transferId;
                                   // The swap also empties the pending id, so the wait condition
                                   // is false again until the next request.
                                   transferId.swap(mPendingTransferId);
                                   // The monitor never takes this mutex while it holds its
                                   // own, so looking the transfer up under it cannot deadlock.
                                   follow(transferId);
                               },
                               deadline);
    return wait != Wait::Stopped;
}

void EventLogRequest::follow(const std::string& transferId)
{
    mTransferId = transferId;
    // A new object rather than a cleared one, since receivers may still hold the log last emitted
    // for the previous transfer.
    mEventLog = std::make_shared<monitor::EventLog>();
    mStatistics = TransferStatistics();

    const monitor::Transfer transfer = mLookup(transferId);
    // A transfer the monitor no longer holds has no window: asking without one would
    // fetch the server's whole log.
    if (transfer.id.empty()) {
        mIdle = true;
        return;
    }
    // Times are in microseconds. A request at 5000000 starts the window at 4999999; an end at
    // 8000000 closes it at 9000000, while a running transfer with its snapshot at 9000000 gets
    // 9000001.
    mAfter = transfer.requestTime - 1;
    mBefore = transfer.endTime != monitor::kUnsetTime ? transfer.endTime + kAfterEndUs : transfer.snapshotTime + 1;
    mIdle = false;
}

void EventLogRequest::poll(zv::tavrin::API& api)
{
    ApiResponse response;
    api.getEventLog(&mBefore, &mAfter, &response);
    const zv::JsonNode* log = response.result.isMapping() ? response.result.find("eventLog") : nullptr;
    // Counts the events of all transfers in the window, so an update can go out even if none of
    // them belongs to the followed one.
    const std::size_t count = log && log->isSequence() ? log->size() : 0;

    if (count > 0)
        TransferStatistics::beginBatch(*mEventLog);

    bool ended = false;
    for (std::size_t i = 0; i < count; ++i) {
        const zv::JsonNode& event = log->at(i);
        std::string name;
        std::string transferId;
        event.get("_event", name);
        event.get("transferId", transferId);
        // The window selects by time only; other transfers' events and other event kinds are
        // dropped here.
        if (transferId != mTransferId || !mEventNames.count(name))
            continue;
        monitor::EventLogEntry entry;
        event.get("_timestamp", entry.timestamp);
        entry.event = QString::fromStdString(name);
        entry.details = eventDetailsText(event);
        // Stored before the statistics are fed, because feed is given the entry inside the log,
        // not the local one.
        mEventLog->entries.push_back(std::move(entry));
        mStatistics.feed(event, mEventLog->entries.back(), *mEventLog);
        ended = event.find("endTime") != nullptr;
    }
    // The next window begins where this one ended, so successive polls cover adjoining stretches
    // of time.
    mAfter = mBefore;

    if (ended) {
        mIdle = true;
        if (count > 0)
            emit eventLogUpdate(mTransferId, mEventLog);
        return;
    }
    // This thread goes on appending to its log, so the receiver gets a copy that stays as it is.
    if (count > 0)
        emit eventLogUpdate(mTransferId, std::make_shared<monitor::EventLog>(*mEventLog));
    const monitor::Transfer transfer = mLookup(mTransferId);
    // Gone from the monitor: its snapshot is unset, and a window up to it would ask
    // for everything the server logged since.
    if (transfer.id.empty()) {
        mIdle = true;
        return;
    }
    // The upper bound follows the monitor's latest snapshot of the transfer, not the local clock.
    mBefore = transfer.snapshotTime;
}
