// Route discovery between two real servers: the route found and its report line, a
// listener that never hears a packet, a prober that may not send, and the extra packet
// towards a sender port. A server's failure text is shown in the report as text (a
// scripted listener, since a real server says nothing that looks like markup).
#include "api.h"
#include "apisecuritycontext.h"
#include "diagnostics/routediscovery.h"
#include "standaloneserver.h"
#include "testpeer.h"

#include <QTextDocument>
#include <QtTest>

#include <memory>

using namespace connectiontest;

namespace {

std::unique_ptr<zv::tavrin::API> connectTo(std::uint16_t port, bool logIn = true)
{
    auto api = std::make_unique<zv::tavrin::API>();
    api->connect("127.0.0.1", port, 20);
    if (logIn && !api->auth(kUser, kPassword, nullptr))
        return nullptr;
    return api;
}

std::uint16_t receiverPortOf(zv::tavrin::API& api)
{
    ApiResponse info;
    std::uint16_t port = 0;
    if (api.getServerInfo(&info))
        info.result.find("receiver")->get("receiverPort", port);
    return port;
}

} // namespace

class RouteDiscoveryTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        zv::initNetworking();
        zv::tavrin::ApiSecurityContext::initialize();
        QVERIFY(mListener.start());
        QVERIFY(mProber.start());
    }

    void cleanupTestCase() { zv::tavrin::ApiSecurityContext::cleanup(); }

    void theProberIsSeenAtItsReceiverPortAndReported()
    {
        auto listener = connectTo(mListener.port());
        auto prober = connectTo(mProber.port());
        QVERIFY(listener && prober);
        QString report;
        // A label (it holds a location name) with placeholders of its own keeps them.
        const QString label = QStringLiteral("Discovery via %2 %3%4:");
        const DiscoveryResult result = reportRouteDiscovery(*listener, "127.0.0.1", *prober, report, label);
        QVERIFY2(result.success, qPrintable(result.message));
        QCOMPARE(result.address, std::string("127.0.0.1"));
        QCOMPARE(result.port, receiverPortOf(*prober));
        QCOMPARE(result.receiverPort, receiverPortOf(*listener));
        QVERIFY(result.discoverId != 0);
        QVERIFY(result.attempts >= 1);
        QVERIFY(result.packetsSent >= 1);
        QVERIFY(result.elapsedMs > 0);
        const QString route =
            QStringLiteral("127.0.0.1:%1 \u279B 127.0.0.1:%2").arg(result.port).arg(result.receiverPort);
        QCOMPARE(result.message, route);
        QCOMPARE(report,
                 label +
                     QStringLiteral(" %1 ms, %2/%3 discovery packets sent. <br>%4")
                         .arg(static_cast<long long>(result.elapsedMs))
                         .arg(result.packetsSent)
                         .arg(result.attempts)
                         .arg(route));

        // The receiving side can reach the listener's destination port once more.
        QVERIFY(result.sendDiscoverPacket("127.0.0.1", result.receiverPort, *prober));
    }

    // Packets that cannot go out (a broadcast address is refused): the listener gives
    // up after its own time-out, and the exchange says how often it tried.
    void aListenerThatHearsNothingEndsTheExchange()
    {
        auto listener = connectTo(mListener.port());
        auto prober = connectTo(mProber.port());
        QString report;
        const DiscoveryResult result =
            reportRouteDiscovery(*listener, "255.255.255.255", *prober, report, QStringLiteral("Discovery:"));
        QVERIFY(!result.success);
        QCOMPARE(result.packetsSent, 0);
        QVERIFY(result.attempts >= 1);
        const QString message =
            QStringLiteral("Unable to discover external network route (tried %1 times)").arg(result.attempts);
        QCOMPARE(result.message, message);
        QVERIFY(report.endsWith(QStringLiteral("Could not discover external address: ") + message));
    }

    void refusedRequestsEndTheExchangeWithTheirReason()
    {
        auto listener = connectTo(mListener.port());
        auto stranger = connectTo(mProber.port(), false);
        QVERIFY(listener && stranger);
        DiscoveryResult result = runRouteDiscovery(*listener, "127.0.0.1", *stranger);
        QVERIFY(!result.success);
        QCOMPARE(result.message, QStringLiteral("Could not send discovery packet: Not logged in"));
        QCOMPARE(result.attempts, 1);

        result = runRouteDiscovery(*stranger, "127.0.0.1", *listener);
        QCOMPARE(result.message, QStringLiteral("Request to listen for discovery failed: Not logged in"));

        // A connection that breaks: the exchange ends with the error's text.
        auto broken = connectTo(mProber.port());
        broken->close();
        result = runRouteDiscovery(*broken, "127.0.0.1", *listener);
        QVERIFY(!result.success);
        QVERIFY(result.message.startsWith(QStringLiteral("failed: ")));
    }

    void aFailureTextWithMarkupIsReportedAsText()
    {
        const std::string markup = "<b>no</b> info & <a href='x'>more</a><br>";
        testpeer::ScriptedPeer peer;
        peer.serveReplies({testpeer::reply(false, markup)});
        auto listener = connectTo(peer.port(), false);
        auto prober = connectTo(mProber.port());
        QVERIFY(prober);
        QString report;
        const DiscoveryResult result =
            reportRouteDiscovery(*listener, "127.0.0.1", *prober, report, QStringLiteral("Discovery:"));
        QVERIFY(!result.success);
        const QString message = QStringLiteral("Could not get server info from sender: ") + QString::fromStdString(markup);
        QCOMPARE(result.message, message);
        // As the connection test's report shows it.
        QTextDocument shown;
        shown.setHtml(report);
        QVERIFY2(shown.toPlainText().endsWith(QStringLiteral("Could not discover external address: ") + message),
                 qPrintable(shown.toPlainText()));
    }

private:
    StandaloneServer mListener;
    StandaloneServer mProber;
};

// A GUI application: the report is laid out as rich text.
QTEST_MAIN(RouteDiscoveryTest)
#include "routediscovery_qtest.moc"
