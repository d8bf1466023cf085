/*
 * Runs a discovery exchange over two server connections and turns the outcome into a
 * DiscoveryResult or a piece of HTML report. Exchange works in a fixed order: read the listener's
 * receiver port, start the listen request, alternate sends by the prober with status polls on the
 * listener, then fetch the address. Its steps share one mResult; a failure writes its message
 * there and ends the exchange. The free functions are layers over it: runRouteDiscovery runs it,
 * discoverNetworkRoute adds the timing, and reportRouteDiscovery adds the text.
 */
#include "routediscovery.h"

#include "core/servertext.h"
#include "jsonnode.h"
#include "timer.h"

#include <QCoreApplication>

#include <chrono>
#include <exception>
#include <thread>

namespace {

using zv::tavrin::API;

const std::string kPending = "pending";
const std::string kErrorStatus = "error";

QString tr(const char* text)
{
    return QCoreApplication::translate("RouteDiscovery", text);
}

QString messageOf(const ApiResponse& response)
{
    return serverText(response.message);
}

// Good for one run: ids, counters and result start at their defaults and are not reset. It keeps
// references to its arguments, the address string included, so they must outlive it.
class Exchange final
{
public:
    Exchange(API& listener, const std::string& listenerAddress, API& prober)
        : mListener(listener)
        , mListenerAddress(listenerAddress)
        , mProber(prober)
    {
    }

    DiscoveryResult run()
    {
        try {
            // A step that returns false has already stored its message, so mResult is returned as
            // it stands.
            if (readReceiverPort() && listen())
                finish(repeatUntilHeard());
        } catch (const std::exception& error) {
            // An exception from any step becomes a failed result here; the ids and counters
            // gathered so far stay in it.
            fail(QStringLiteral("failed: %1").arg(serverText(error.what())));
        }
        return mResult;
    }

private:
    // What the send loop knows of the listen request. A finished request may still have ended in
    // an error, which finish sorts out; failed means that the exchange itself cannot go on.
    struct Heard final
    {
        bool finished = false; // the listen request has left "pending"
        bool failed = false; // a request failed and the message is set
        std::string status;
        std::string errorMessage;
    };

    void fail(const QString& message)
    {
        mResult.success = false;
        mResult.message = message;
    }

    bool readReceiverPort()
    {
        ApiResponse info;
        if (!mListener.getServerInfo(&info)) {
            fail(tr("Could not get server info from sender: %1").arg(messageOf(info)));
            return false;
        }
        // Without a "receiver" node the port stays 0 and the exchange still goes on.
        if (const zv::JsonNode* receiver = info.result.find("receiver"))
            receiver->getRequired("receiverPort", mResult.receiverPort);
        return true;
    }

    // Must come before the first send: discoverId ties the prober's packets to this request, and
    // mListenRequest is the handle that poll and finish use later.
    bool listen()
    {
        ApiResponse response;
        if (!mListener.recvDiscoverPacketAsync(DiscoveryResult::kListenTimeoutSeconds, &mListenRequest, &response)) {
            fail(tr("Request to listen for discovery failed: %1").arg(messageOf(response)));
            return false;
        }
        response.result.getRequired("discoverId", mResult.discoverId);
        return true;
    }

    // Asks for a packet about every half second until the listener has heard one or
    // given up, or the time the listener was given (and some grace) has passed.
    Heard repeatUntilHeard()
    {
        // 10 s of listening plus 5 s of grace make 15 s. Each full pass sleeps 500 ms, so at most
        // 30 passes start, fewer when the calls themselves take time. The limit is checked between
        // passes, and a steady clock keeps it independent of changes to the system time.
        const auto giveUp = std::chrono::steady_clock::now() +
            std::chrono::seconds(static_cast<int>(DiscoveryResult::kListenTimeoutSeconds) +
                                 DiscoveryResult::kGraceSeconds);
        Heard heard;
        while (!heard.finished && !heard.failed && std::chrono::steady_clock::now() < giveUp) {
            ++mResult.attempts;
            if (!sendPacket(heard))
                break;
            // Polled before the pause so that a quick success ends the loop at once, and again
            // after it so that no further packet is requested once the listener is done.
            poll(heard);
            if (!heard.finished && !heard.failed) {
                std::this_thread::sleep_for(std::chrono::milliseconds(DiscoveryResult::kStatusPollPauseMs));
                poll(heard);
            }
        }
        return heard;
    }

    // Starts the send, then collects its outcome. If either call fails, the exchange ends; an
    // answer that the packet was not sent only leaves packetsSent behind attempts, and the loop
    // tries again.
    bool sendPacket(Heard& heard)
    {
        std::uint64_t requestId = 0;
        ApiResponse response;
        // Both calls fill the same response and the second runs only if the first succeeded, so
        // the message belongs to the call that failed.
        if (!mProber.sendDiscoverPacketAsync(mResult.discoverId, mListenerAddress, &mResult.receiverPort, &requestId,
                                             &response) ||
            !mProber.getRequestResult(requestId, &response)) {
            fail(tr("Could not send discovery packet: %1").arg(messageOf(response)));
            heard.failed = true;
            return false;
        }
        bool sent = false;
        response.result.getRequired("discoverPacketSent", sent);
        if (sent)
            ++mResult.packetsSent;
        return true;
    }

    // Any status other than "pending" counts as finished, an error included; finish tells them
    // apart.
    void poll(Heard& heard)
    {
        ApiResponse response;
        if (!mListener.getRequestStatus(mListenRequest, &response)) {
            fail(tr("Send discovery packet status request failed: %1").arg(messageOf(response)));
            heard.failed = true;
            return;
        }
        // Cleared first so that "pending" from an earlier poll cannot linger when a reply brings
        // no status.
        heard.status.clear();
        response.result.get("status", heard.status);
        if (heard.status == kPending)
            return;
        heard.finished = true;
        response.result.get("errorMessage", heard.errorMessage);
    }

    // The order of the checks decides which message wins. A failed request keeps the one it
    // stored, and the count of sent packets comes before the listener's status: 30 attempts with
    // none sent report "tried 30 times" even if the listener ended in an error.
    void finish(const Heard& heard)
    {
        if (heard.failed)
            return;
        // A listener still waiting has been given its time; asking for its result
        // would wait on it without a bound.
        if (mResult.packetsSent == 0 || !heard.finished) {
            fail(tr("Unable to discover external network route (tried %1 times)").arg(mResult.attempts));
            return;
        }
        if (heard.status == kErrorStatus) {
            fail(tr("Send discovery packets failed: %1").arg(serverText(heard.errorMessage)));
            return;
        }
        ApiResponse response;
        if (!mListener.getRequestResult(mListenRequest, &response)) {
            fail(tr("Could not receive discovery packet result: %1").arg(messageOf(response)));
            return;
        }
        response.result.getRequired("address", mResult.address);
        response.result.getRequired("port", mResult.port);
        mResult.success = true;
    }

    API& mListener;
    const std::string& mListenerAddress;
    API& mProber;
    std::uint64_t mListenRequest = 0;
    DiscoveryResult mResult;
};

} // namespace

// Needs a discoverId from an earlier exchange. A failed request and an unsent packet both give
// false, and the counters of the result stay as they were.
bool DiscoveryResult::sendDiscoverPacket(const std::string& destinationAddress, std::uint16_t destinationPort,
                                         API& prober) const
{
    std::uint64_t requestId = 0;
    ApiResponse response;
    if (!prober.sendDiscoverPacketAsync(discoverId, destinationAddress, &destinationPort, &requestId, &response) ||
        !prober.getRequestResult(requestId, &response))
        return false;
    bool sent = false;
    response.result.get("discoverPacketSent", sent);
    return sent;
}

DiscoveryResult runRouteDiscovery(API& listener, const std::string& listenerAddress, API& prober)
{
    return Exchange(listener, listenerAddress, prober).run();
}

DiscoveryResult discoverNetworkRoute(API& listener, const std::string& listenerAddress, API& prober)
{
    const double frequency = static_cast<double>(zv::performanceFrequency);
    // Ticks become microseconds, and the difference milliseconds: at 10,000,000 ticks per second,
    // 25,000,000 ticks are 2,500,000 microseconds, so elapsedMs is 2500.
    const double start = static_cast<double>(zv::performanceCounter()) * 1000000.0 / frequency;
    DiscoveryResult result = runRouteDiscovery(listener, listenerAddress, prober);
    const double end = static_cast<double>(zv::performanceCounter()) * 1000000.0 / frequency;
    result.elapsedMs = (end - start) * 0.001;
    return result;
}

// Appends to `report` and keeps what it already holds. The time is cut to whole milliseconds:
// 1234.9 shows as 1234.
DiscoveryResult reportRouteDiscovery(API& listener, const std::string& listenerAddress, API& prober, QString& report,
                                     const QString& label)
{
    DiscoveryResult result = discoverNetworkRoute(listener, listenerAddress, prober);
    // Filled in one step: a location name or an address holding "%2" must not take
    // the numbers' places.
    report += tr("%1 %2 ms, %3/%4 discovery packets sent. ")
                  .arg(label, QString::number(static_cast<long long>(result.elapsedMs)),
                       QString::number(result.packetsSent), QString::number(result.attempts));
    if (result.success) {
        // On the left the prober as the listener saw it, on the right the listener's address and
        // receiver port. The report gets an escaped copy, but `message` holds the plain text, so a
        // caller that shows it as rich text must escape it.
        const QString route = QStringLiteral("%1:%2 \u279B %3:%4")
                                  .arg(QString::fromStdString(result.address), QString::number(result.port),
                                       QString::fromStdString(listenerAddress), QString::number(result.receiverPort));
        report += QStringLiteral("<br>") + route.toHtmlEscaped();
        result.message = route;
    } else {
        report += tr("Could not discover external address: %1").arg(result.message.toHtmlEscaped());
    }
    return result;
}
