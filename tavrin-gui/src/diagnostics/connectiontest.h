#pragma once

#include "api.h"
#include "api/retirablethread.h"
#include "core/connectiontestresult.h"
#include "core/location.h"

#include <QString>
#include <QThread>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

struct DiscoveryResult;

namespace connection_test {

// What the Server info stage reads from the location's getServerInfo result; missing
// keys keep the start values.
struct ServerSummary
{
    std::int32_t apiVersion = 0;
    std::int32_t apiControlPort = 0;
    std::string serverId;
    std::string serverName;
    bool multiplexAvailable = false;
    bool sharedTokensAvailable = false;
    bool receiverAuthRequired = false;
    bool receiverEncryptionEnabled = false;
    std::uint16_t receiverPort = 0;
    std::uint64_t socketSendBufferSize = 0;
    std::uint64_t socketRecvBufferSize = 0;
};

} // namespace connection_test

// Diagnoses the path between this client's Local server and one location (or the
// server behind one shared link) in up to six stages: open an API connection, read and
// judge the server information, log in, discover the network route, exchange UDP
// pings, and move a small made-up file in both directions. Each stage that runs
// publishes one result (the Transfer stage may publish two); all of them write an HTML
// report with a system overview in front. A stage runs only when every stage before it
// passed, except that Transfer also runs after a failed Ping.
//
// Connections: its own to the location (mApi) and its own to the Local server
// (mLocalApi, as prober and as the sending side of the upload). The GUI thread's
// session with the Local server is never used, so nothing here can interleave with
// the GUI's requests, and a stop can interrupt every call the thread waits on.
//
// Thread contract: the owner (GUI thread) sets the location or link, then calls
// startTest, which also takes the Local location and server facts while the GUI
// thread owns them. Results arrive through resultAvailable (queued to the owner);
// report() is read after `finished`. interrupt stops a run without waiting: interruption
// is looked at between stages, and a stage blocked on a server (or on a host-name
// lookup) is woken by interrupting both connections. An owner that goes away while the
// test runs interrupts and retires it (see RetirableThread). No stop terminates the
// thread.
class ConnectionTest final : public RetirableThread
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ConnectionTest)

public:
    static constexpr int kRequiredApiVersion = 13;
    static constexpr int kTransferApiVersion = 21;
    // Sending servers below this want "sendRateMax" on new destinations.
    static constexpr int kSendRateMaxApiVersion = 22;
    static constexpr int kKeepAliveSeconds = 20;
    static constexpr int kPingCount = 3;
    static constexpr std::uint64_t kTestFileSize = 262144;
    // The ping job ends within a few seconds on a server that follows the protocol;
    // its status is polled with a pause, and given up after the limit.
    static constexpr int kPingPollPauseMs = 100;
    static constexpr int kPingPollLimitSeconds = 15;

    ConnectionTest();
    ~ConnectionTest() override;

    // Before the test starts. A copy of the location is tested.
    void setLocation(const Location& location);
    const Location& location() const { return mLocation; }
    // Tests the server of a download link with the link's token and passphrase. A text
    // that is not a valid download link changes nothing; the return says whether it
    // was taken.
    bool setSharedLink(const QString& link, const QString& passphrase);
    bool isSharedLink() const { return mSharedLink; }

    // GUI thread: takes what the test needs of the Local location and the Local server
    // session, then starts the thread.
    void startTest();

    // The HTML report of the last run; read after `finished`.
    QString report() const { return mReport; }

    // Any thread: asks the run to end and makes the calls it waits in fail; returns at
    // once.
    void interrupt();

signals:
    // Emitted on the test thread once per published stage result.
    void resultAvailable(connection_test::ResultRef result);

protected:
    void run() override;

private:
    // The Local location and server as the GUI thread saw them when the test started.
    struct LocalSide
    {
        Location listed; // the first entry of the location list, for the overview
        Location server; // address, port and login of the Local server
        unsigned int apiVersion = 0;
        std::uint16_t apiControlPort = 0;
    };
    // Made-up names of the two test transfers: target and source of each.
    using TestNames = std::array<std::string, 4>;

    void runStages();
    bool stopping() const { return isInterruptionRequested(); }

    void writeSystemOverview();
    void writeClientOverview();
    void writeEmbeddedServerOverview();
    void writeLocalOverview();
    void writeLocationOverview();

    bool testConnection();
    bool testServerInfo();
    void readServerInfo(const ApiResponse& response);
    void writeServerInfo();
    bool testAuthorization();
    bool testAddressDiscovery(DiscoveryResult& route);
    bool testPing(const DiscoveryResult& route);
    bool pollPing(std::uint64_t requestId, connection_test::Result& result);
    bool testTransfer(const DiscoveryResult& route);
    // `receiver` is a logged-in session on the receiving server, which issues the
    // sender's login for the test transfer.
    bool runTestTransfer(zv::tavrin::API& sender, const std::string& address, std::uint16_t port,
                         zv::tavrin::API& receiver, zv::tavrin::API* prober, const DiscoveryResult& route,
                         const std::string& target, const std::string& source);

    // An exception in a stage that has no handling of its own: reported and published
    // as the stage's failure.
    bool guarded(connection_test::Stage stage, const std::function<bool()>& body);
    bool connectLocal(QString& error);
    bool failWithResponse(connection_test::Result& result, const ApiResponse& response);
    void publish(const connection_test::Result& result);
    // The server's sendRateMax for destinations, or null when it wants none.
    const double* sendRateMax() const;
    // The login's user name as the report shows it: a link token is masked.
    QString reportedUser(const LoginCredentials& login) const;

    Location mLocation;
    bool mSharedLink = false;
    QString mReport;
    connection_test::ServerSummary mServerSummary;
    LocalSide mLocal;
    TestNames mTestNames;
    // Connections last: they close before anything they report into goes away.
    zv::tavrin::API mApi;
    zv::tavrin::API mLocalApi;
};
