// The status relay alone: reports made before the receivers listen are held and then
// delivered in the order they came, with their kinds; later ones go straight
// through, also from worker threads.

#include "core/metatypes.h"
#include "core/statusrelay.h"

#include <QtTest>

#include <thread>

namespace {

// Stands for any object with the four status signals. relayStatus is given the object but no
// relay, so the tests create the StatusRelay before the Reporter.
class Reporter final : public QObject
{
    Q_OBJECT

public:
    Reporter() { relayStatus(this); }

signals:
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);
};

// Everything the relay handed on, as "kind:text".
class Received final
{
public:
    explicit Received(StatusRelay& relay)
    {
        const auto record = [this](const char* kind) {
            return [this, kind](const StatusMessage& msg) {
                lines << QStringLiteral("%1:%2").arg(QLatin1String(kind), msg.text());
            };
        };
        // With the relay as context object, the handlers run in the relay's thread even for
        // reports from a worker, so lines needs no lock. They hold this, so the Received has to
        // live as long as reports may come.
        QObject::connect(&relay, &StatusRelay::statusMessage, &relay, record("message"));
        QObject::connect(&relay, &StatusRelay::statusWarning, &relay, record("warning"));
        QObject::connect(&relay, &StatusRelay::statusError, &relay, record("error"));
        QObject::connect(&relay, &StatusRelay::statusNotification, &relay, record("notification"));
    }

    QStringList lines;
};

} // namespace

class StatusRelayTest final : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the tests. A signal that crosses threads is queued with copies of its
    // arguments, for which Qt has to know their type.
    void initTestCase() { registerMetaTypes(); }

    void reportsBeforeTheReceiversAreHeldAndDeliveredInOrder()
    {
        StatusRelay relay(nullptr);
        Received received(relay);
        Reporter reporter;
        emit reporter.statusWarning(StatusMessage(QStringLiteral("w1")));
        emit reporter.statusMessage(StatusMessage(QStringLiteral("m1")));
        // Goes into the relay without a signal and must still keep its place, the third, among the
        // signalled reports.
        relay.relayError(StatusMessage(QStringLiteral("e1")));
        emit reporter.statusNotification(StatusMessage(QStringLiteral("n1")));
        emit reporter.statusWarning(StatusMessage(QStringLiteral("w2")));
        QVERIFY(received.lines.isEmpty());
        QVERIFY(!relay.delivering());

        relay.startDelivery();
        QCOMPARE(received.lines,
                 QStringList({"warning:w1", "message:m1", "error:e1", "notification:n1", "warning:w2"}));

        // From now on straight through; a second start delivers nothing again.
        emit reporter.statusError(StatusMessage(QStringLiteral("e2")));
        relay.startDelivery();
        QCOMPARE(received.lines.size(), 6);
        QCOMPARE(received.lines.last(), QStringLiteral("error:e2"));
    }

    void reportsFromWorkerThreadsArriveQueued()
    {
        StatusRelay relay(nullptr);
        Received received(relay);
        Reporter reporter;
        std::thread worker([&reporter] { emit reporter.statusWarning(StatusMessage(QStringLiteral("held"))); });
        worker.join();
        // Runs whatever the worker's report left queued for this thread. Without it the list could
        // be empty merely because nothing had been processed yet, not because the relay held the
        // report.
        QCoreApplication::processEvents();
        QVERIFY(received.lines.isEmpty());
        relay.startDelivery();
        std::thread later([&reporter] { emit reporter.statusMessage(StatusMessage(QStringLiteral("direct"))); });
        // The join ensures that the signal was emitted, not that the report has reached the list,
        // so the comparison below keeps trying while events are processed.
        later.join();
        QTRY_COMPARE(received.lines, QStringList({"warning:held", "message:direct"}));
    }
};

QTEST_GUILESS_MAIN(StatusRelayTest)
#include "statusrelay_qtest.moc"
