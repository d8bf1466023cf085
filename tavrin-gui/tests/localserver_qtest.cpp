// The Local server session against the real Local server program: what it learns at
// start, and what happens when the server dies.

#include "api/localserver.h"
#include "apisecuritycontext.h"
#include "app/startup.h"
#include "debug.h"
#include "kit/messagedialog.h"
#include "logcapture.h"
#include "platform.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

boost::filesystem::path binFolder()
{
    return boost::filesystem::path(std::getenv("TAVRIN_BUILD_DIR")) / "bin";
}

} // namespace

class LocalServerTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        logCapture();
        QVERIFY(std::getenv("TAVRIN_BUILD_DIR"));
        zv::initNetworking();
        zv::tavrin::ApiSecurityContext::initialize();
    }

    void cleanupTestCase() { zv::tavrin::ApiSecurityContext::cleanup(); }

    void learnsIdentityLoginAndLicences()
    {
        zv::Process server;
        zv::NetSocket connection;
        QVERIFY(launchEmbeddedServer(server, binFolder(), connection, 0, false, false, "", false));
        auto local = std::make_unique<LocalServer>(connection);
        QVERIFY(!connection.isValid());  // taken over
        QVERIFY(local->api()->connected());
        QVERIFY(!local->serverId().empty());
        QCOMPARE(local->apiVersion(), 27u);
        QVERIFY(local->apiControlPort() != 0);
        QVERIFY(local->socketRecvBufferSize() > 0);
        const LoginCredentials login = local->loginCredentials();
        QCOMPARE(login.user(), zv::currentUserName());
        QVERIFY(login.isComplete());
        QVERIFY(!local->licenses().empty());
        for (const auto& [name, text] : local->licenses()) {
            QVERIFY(!name.empty());
            QVERIFY(!text.empty());
        }
        local->setBandwidthLimits(1000.1, -1.0);
        QVERIFY(local->api()->connected());

        // Destruction tells the server to terminate; it ends by itself.
        local.reset();
        server.wait(30000);
        QVERIFY(!server.isRunning());
        QCOMPARE(server.exitCode(), 0);
    }

    void deadServerShowsTheFatalDialogOnceAndClosesTheWindows()
    {
        zv::Process server;
        zv::NetSocket connection;
        QVERIFY(launchEmbeddedServer(server, binFolder(), connection, 0, false, false, "", false));
        auto local = std::make_unique<LocalServer>(connection);

        QWidget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // The dialog runs its own event loop: answer it from a timer inside that loop.
        int dialogs = 0;
        QString text;
        QTimer answer;
        connect(&answer, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<MessageDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            ++dialogs;
            for (QLabel* label : dialog->findChildren<QLabel*>())
                text += label->text() + QLatin1Char('|');
            QPushButton* sorry = dialog->buttonBox()->button(QDialogButtonBox::Yes);
            text += sorry->text();
            sorry->click();
        });
        answer.start(50);

        QVERIFY(server.kill());
        QTRY_VERIFY_WITH_TIMEOUT(local->disconnected(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 30000);
        QCOMPARE(dialogs, 1);
        QVERIFY2(text.contains(QStringLiteral("Local Server Disconnected")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral(
            "<p>A problem has been encountered with the Tavrin Local server.</p>"
            "<p>The application must now shut down.</p>")));
        QVERIFY(text.endsWith(QStringLiteral("Sorry")));
        QVERIFY(logged("The connection to the Local server has been lost."));

        // "terminate" to a dead server fails quietly.
        local.reset();
    }
};

QTEST_MAIN(LocalServerTest)
#include "localserver_qtest.moc"
