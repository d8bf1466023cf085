// The connection console against a real server: aliases, raw parameter text, request
// names that cannot break the request, a refused login that keeps the console
// serving, a server that goes away, and a stop that wakes the waiting thread. Its
// window: the printed answer, one command at a time, quoted keys, an escaped echo,
// the history, an unusable location, Ctrl+K and the Clear menu, and a console whose
// connection could not be made taking the next command.

#include "apisecuritycontext.h"
#include "core/metatypes.h"
#include "diagnostics/connectionconsole.h"
#include "diagnostics/connectionconsoledialog.h"
#include "diagnostics/consolecommandlineedit.h"
#include "diagnostics/consoleplaintextedit.h"
#include "kit/dialogbanner.h"
#include "logcapture.h"
#include "platform.h"
#include "retrypause.h"
#include "serversessions.h"
#include "standaloneserver.h"

#include <QAction>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <string>

using namespace connectiontest;

namespace {

// One resultAvailable signal, with its arguments kept in the order they arrive. The result starts
// as false, so an Answer that was never filled in cannot pass for a success.
struct Answer
{
    QString name;
    QString params;
    bool result = false;
    QString message;
    QString response;
};

// The name "Console" is what the window test later expects in the banner title. Passing another
// password, as the refused login test does with "wrong", changes nothing but the login.
Location serverLocation(std::uint16_t port, const std::string& password = kPassword)
{
    return remoteLocation(QStringLiteral("Console"), port, password);
}

// A console on one location and the answers it gave, in order.
class Session final
{
public:
    // The constructor sets up the connection but does not start the thread. Each test calls
    // start() itself, so a command can also be queued before the console runs.
    explicit Session(const Location& location)
        : console(location, location.mAddress.toStdString(), location.apiControlPort, location.mLogin)
    {
        // With mContext as the receiver, Qt runs the lambda in the thread mContext lives in. The
        // list is then changed only while the test's own thread handles events, so it needs no
        // lock although the console runs as a thread. Without a context object the lambda would
        // run in whichever thread emits the signal.
        QObject::connect(&console, &ConnectionConsole::resultAvailable, &mContext,
                         [this](const QString& name, const QString& params, bool result, const QString& message,
                                const QString& response) {
                             answers.append(Answer {name, params, result, message, response});
                         });
    }
    // The thread has to end before the members are destroyed, because Qt aborts the program when a
    // running QThread is destroyed. Doing it here also covers a QVERIFY that leaves the test
    // early.
    ~Session() { shutdownRequestThread(&console); }

    // Sends one command and waits for its answer.
    bool ask(const std::string& command, Answer& answer)
    {
        // An answer is recognised by the list growing, not by its name. Commands must therefore be
        // asked one at a time: an earlier answer still on its way would be taken for this one.
        const int before = answers.size();
        console.addRequest(command);
        QElapsedTimer clock;
        clock.start();
        // The loop has to process events, since that is what runs the lambda that appends the
        // answer. A plain sleep would wait out the whole 30 seconds with the list unchanged.
        while (answers.size() == before && clock.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // On a timeout the caller's answer is left as it was, so it must not be read unless ask()
        // returned true.
        if (answers.size() == before)
            return false;
        answer = answers.last();
        return true;
    }

    ConnectionConsole console;
    QList<Answer> answers;

private:
    // Declared last and so destroyed first: the connection is cut before the list the lambda
    // writes to and the console itself go away.
    QObject mContext;
};

// Text for failure messages. The strings go into one arg() call, which fills all the places in a
// single pass, so a "%1" inside a server's message is not replaced by the next argument.
QString describe(const Answer& answer)
{
    return QStringLiteral("%1 | %2 | %3 | %4 | %5")
        .arg(answer.name, answer.params, answer.result ? QStringLiteral("pass") : QStringLiteral("fail"),
             answer.message, answer.response);
}

} // namespace

// The test functions share one server and one main window. Those that stop a server start one of
// their own, so that the shared one keeps answering the functions after them.
class ConnectionConsoleTest final : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, before the first test function. The names are set first because a QSettings made
    // without arguments picks its store by them. If the server does not start, the failed QVERIFY
    // here keeps Qt Test from running the other functions.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Pellorin"));
        QCoreApplication::setApplicationName(QStringLiteral("Oxbel:Tavrin"));
        initClientNetworking();
        QVERIFY(mServer.start());
        mWindow.resize(900, 700);
        mWindow.show();
    }

    // The cleanup is a static call that belongs to no single session, so it is made once, after
    // the last test function, and not after each of them.
    void cleanupTestCase() { zv::tavrin::ApiSecurityContext::cleanup(); }

    // The space after an alias is consumed and the expansion brings its own text up to the value.
    // "r 12" loses "r " and gains the request name with "requestId":, giving getRequestResult
    // "requestId":12. For the same reason "i more" becomes getServerInfomore, with no space left
    // between the two.
    void aliasesExpandTheFirstWord_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("expanded");
        QTest::newRow("i") << QStringLiteral("i") << QStringLiteral("getServerInfo");
        QTest::newRow("r 12") << QStringLiteral("r 12") << QStringLiteral("getRequestResult \"requestId\":12");
        QTest::newRow("x 5") << QStringLiteral("x 5") << QStringLiteral("send.getTransfer \"transferId\":5");
        QTest::newRow("d alone") << QStringLiteral("d") << QStringLiteral("send.getDestination \"destinationId\":");
        QTest::newRow("m") << QStringLiteral("m 7") << QStringLiteral("send.getManifest \"manifestId\":7");
        QTest::newRow("ds xs ms") << QStringLiteral("ms") << QStringLiteral("send.getManifests");
        QTest::newRow("word glued on") << QStringLiteral("i more") << QStringLiteral("getServerInfomore");
        QTest::newRow("no alias") << QStringLiteral("send.getTransfers") << QStringLiteral("send.getTransfers");
        QTest::newRow("case counts") << QStringLiteral("I") << QStringLiteral("I");
        QTest::newRow("only the first word") << QStringLiteral("getServerInfo i") << QStringLiteral("getServerInfo i");
    }

    void aliasesExpandTheFirstWord()
    {
        QFETCH(QString, command);
        QFETCH(QString, expanded);
        QCOMPARE(expandConsoleAlias(command), expanded);
    }

    // The cases run in turn through one session, so a rejected request must also leave the
    // connection usable for the next row.
    void commandsReachTheServerAsTyped()
    {
        Session session(serverLocation(mServer.port()));
        session.console.start();
        // An empty message or response matches anything, because startsWith() and contains() are
        // true for an empty string. Rows that expect a failure get a stricter check on the
        // response at the end of the loop.
        struct Case
        {
            const char* command;
            const char* name;
            const char* params;
            bool result;
            const char* message; // the start of the message
            const char* response; // contained in the response
        };
        // The alias is expanded first, then the command is split at its first space. "r 999999"
        // gives the name getRequestResult and the parameters "requestId":999999. With two spaces
        // after send.getTransfers, the second one stays at the front of the parameters.
        const Case cases[] = {
            {"i", "getServerInfo", "", true, "", "\"apiVersion\": 27"},
            {"xs", "send.getTransfers", "", true, "", "[]"},
            {"send.getTransfers  \"limit\":1", "send.getTransfers", " \"limit\":1", true, "", "[]"},
            {"r 999999", "getRequestResult", "\"requestId\":999999", false, "Unknown request id: 999999", ""},
            // Not valid JSON: sent unchanged, and the server says so.
            {"d", "send.getDestination", "\"destinationId\":", false, "Invalid request: not valid JSON", ""},
            {"i more", "getServerInfomore", "", false, "Unknown request: getServerInfomore", ""},
            // A quote in the name stays inside the name.
            {"get\"x\\", "get\"x\\", "", false, "Unknown request: get\"x\\", ""},
            {"", "", "", false, "Unknown request: ", ""},
        };
        for (const Case& c : cases) {
            Answer answer;
            QVERIFY2(session.ask(c.command, answer), c.command);
            const QString what = describe(answer);
            QCOMPARE(answer.name, QString::fromUtf8(c.name));
            QCOMPARE(answer.params, QString::fromUtf8(c.params));
            QVERIFY2(answer.result == c.result, qPrintable(what));
            QVERIFY2(answer.message.startsWith(QString::fromUtf8(c.message)), qPrintable(what));
            QVERIFY2(answer.response.contains(QString::fromUtf8(c.response)), qPrintable(what));
            // The empty expected response of a failing row would match any text, so its absence is
            // checked on its own.
            if (!c.result)
                QVERIFY2(answer.response.isEmpty(), qPrintable(what));
        }
    }

    // The command is queued before the thread exists, so it has to survive the connection and the
    // login, and give exactly one answer.
    void aCommandWaitingForTheConnectionIsSentAfterTheLogin()
    {
        Session session(serverLocation(mServer.port()));
        session.console.addRequest("i");
        session.console.start();
        QTRY_COMPARE_WITH_TIMEOUT(session.answers.size(), 1, 30000);
        QVERIFY(session.answers[0].result);
    }

    // The second round is the point: it shows that the first refusal was an answer to one command
    // and did not end the thread.
    void aRefusedLoginKeepsTheConsoleServing()
    {
        StandaloneServer server;
        QVERIFY(server.start());
        Session session(serverLocation(server.port(), "wrong"));
        session.console.start();
        for (int round = 0; round < 2; ++round) {
            Answer answer;
            QVERIFY(session.ask("xs", answer));
            QVERIFY(!answer.result);
            QCOMPARE(answer.message, QStringLiteral("Not logged in"));
        }
        QVERIFY(session.console.isRunning());
    }

    // The first command proves that the connection worked, so the later failures come from the
    // stopped server and not from a login that never succeeded.
    void aServerThatGoesAwayFailsEveryLaterCommand()
    {
        StandaloneServer server;
        QVERIFY(server.start());
        Session session(serverLocation(server.port()));
        session.console.start();
        Answer answer;
        QVERIFY(session.ask("i", answer));
        QVERIFY(answer.result);
        server.stop();
        for (int round = 0; round < 2; ++round) {
            QVERIFY(session.ask("i", answer));
            QVERIFY(!answer.result);
            // Either message is right. Writing to a connection whose other end has closed can
            // still succeed locally, and then the loss shows only when the response is read.
            QVERIFY2(answer.message == QStringLiteral("Failed to send command.") ||
                         answer.message == QStringLiteral("Failed to receive response."),
                     qPrintable(answer.message));
            QVERIFY(answer.response.isEmpty());
        }
    }

    // The log capture is made before the session, so it covers the console's whole run.
    void aStopWakesTheWaitingConsole()
    {
        LogCapture log;
        Session session(serverLocation(mServer.port()));
        session.console.start();
        // Once this command is answered, the login is over and the console has nothing left to do,
        // so the clock measures only the stop and no connection time.
        Answer answer;
        QVERIFY(session.ask("i", answer));
        QElapsedTimer clock;
        clock.start();
        shutdownRequestThread(&session.console);
        QVERIFY2(clock.elapsed() < 900, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!session.console.isRunning());
        QVERIFY(!log.contains("terminating"));
    }

    // The dialog is made with new and has no owner here besides its parent window, because closing
    // it is expected to delete it. The guard turns null when that happens.
    void theWindowPrintsTheAnswerOfOneCommandAtATime()
    {
        auto* dialog = new ConnectionConsoleDialog(serverLocation(mServer.port()), &mWindow, Qt::Window);
        QPointer<ConnectionConsoleDialog> guard(dialog);
        QSignalSpy sent(dialog, &ConnectionConsoleDialog::addRequest);
        dialog->show();
        auto* input = dialog->findChild<ConsoleCommandLineEdit*>(QStringLiteral("consoleInput"));
        QCOMPARE(dialog->findChild<DialogBanner*>(QStringLiteral("dialogBanner"))->titleLabel()->text(),
                 QStringLiteral("Connection: Console (127.0.0.1)"));

        QTest::keyClicks(input, QStringLiteral("i"));
        QTest::keyClick(input, Qt::Key_Return);
        // Return is ignored until the answer is printed.
        QTest::keyClicks(input, QStringLiteral("xs"));
        // The ignored Return must leave the text in the prompt. The same "xs" is sent further down
        // by pressing Return again, without typing it a second time.
        QTest::keyClick(input, Qt::Key_Return);
        QCOMPARE(sent.count(), 1);
        QCOMPARE(input->text(), QStringLiteral("xs"));
        QTRY_VERIFY_WITH_TIMEOUT(dialog->transcript().contains(QStringLiteral("Result: pass")), 30000);
        // The whole opening is compared, line breaks included: the echo as typed, then the
        // expanded name, then empty parameters and an empty message for a request that has
        // neither.
        QVERIFY2(dialog->transcript().startsWith(
                     QStringLiteral("i\nCommand: getServerInfo\nParams: \nResult: pass\nMessage: \n\nResponse:\n {")),
                 qPrintable(dialog->transcript()));
        QVERIFY(dialog->transcript().contains(QStringLiteral("\"apiVersion\": 27")));

        QTest::keyClick(input, Qt::Key_Return);
        QCOMPARE(sent.count(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->transcript().contains(QStringLiteral("Command: send.getTransfers")), 30000);
        dialog->close();
        // Deletion on close goes through the event loop, so the check has to keep processing
        // events instead of looking once.
        QTRY_VERIFY(guard.isNull());
    }

    // A key is quoted when it has at least two letters, is followed by a colon and stands after
    // the first word. So ab:1,cd:{ef:2} gets three quoted keys, while a:1 and a first word limit:5
    // stay as they are.
    void bareKeysAreQuoted_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("sent");
        QTest::newRow("bare key") << QStringLiteral("send.getTransfers limit:5")
                                  << QStringLiteral("send.getTransfers \"limit\":5");
        QTest::newRow("one letter") << QStringLiteral("x a:1") << QStringLiteral("x a:1");
        QTest::newRow("quoted already") << QStringLiteral("m \"manifestId\":\"3\"")
                                        << QStringLiteral("m \"manifestId\":\"3\"");
        QTest::newRow("no colon") << QStringLiteral("cmd word more") << QStringLiteral("cmd word more");
        QTest::newRow("nested") << QStringLiteral("cmd ab:1,cd:{ef:2}")
                                << QStringLiteral("cmd \"ab\":1,\"cd\":{\"ef\":2}");
        QTest::newRow("first word") << QStringLiteral("limit:5") << QStringLiteral("limit:5");
    }

    void bareKeysAreQuoted()
    {
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        // No usable location: nothing is sent anywhere, the spy sees the command.
        auto dialog = std::make_unique<ConnectionConsoleDialog>(Location(), &mWindow, Qt::Window);
        QSignalSpy spy(dialog.get(), &ConnectionConsoleDialog::addRequest);
        auto* input = dialog->findChild<ConsoleCommandLineEdit*>(QStringLiteral("consoleInput"));
        input->setText(typed);
        QTest::keyClick(input, Qt::Key_Return);
        QCOMPARE(spy.count(), 1);
        // The signal carries the command with its keys quoted but its alias not yet expanded: "x
        // a:1" leaves the window as "x a:1".
        QCOMPARE(QString::fromStdString(spy.at(0).at(0).value<std::string>()), sent);
        // The echo and the history keep the text as typed.
        QCOMPARE(dialog->transcript(), typed);
        QVERIFY(input->text().isEmpty());
    }

    // If the echo were inserted as markup, the transcript would read back as "x &", with the tags
    // gone and the entity decoded.
    void theEchoIsEscaped()
    {
        auto dialog = std::make_unique<ConnectionConsoleDialog>(Location(), &mWindow, Qt::Window);
        auto* input = dialog->findChild<ConsoleCommandLineEdit*>(QStringLiteral("consoleInput"));
        input->setText(QStringLiteral("<i>x</i> &amp;"));
        QTest::keyClick(input, Qt::Key_Return);
        QCOMPARE(dialog->transcript(), QStringLiteral("<i>x</i> &amp;"));
    }

    // The commands never reach a server, so submit() calls printResult itself. Without that call
    // the prompt would stay blocked after "one" and ignore the next Return.
    void theHistoryWalksBackAndForth()
    {
        auto dialog = std::make_unique<ConnectionConsoleDialog>(Location(), &mWindow, Qt::Window);
        auto* input = dialog->findChild<ConsoleCommandLineEdit*>(QStringLiteral("consoleInput"));
        const auto submit = [&](const QString& command) {
            input->setText(command);
            QTest::keyClick(input, Qt::Key_Return);
            // The answer that frees the prompt.
            QMetaObject::invokeMethod(dialog.get(), "printResult", Q_ARG(QString, command), Q_ARG(QString, QString()),
                                      Q_ARG(bool, true), Q_ARG(QString, QString()), Q_ARG(QString, QString()));
        };
        // Nothing to recall yet.
        QTest::keyClick(input, Qt::Key_Up);
        QVERIFY(input->text().isEmpty());
        for (const char* command : {"one", "two", "three"})
            submit(QString::fromLatin1(command));

        // Both ends hold: a further Up on the oldest line keeps "one", and a further Down on the
        // newest keeps "three".
        const std::pair<Qt::Key, const char*> walk[] = {
            {Qt::Key_Up, "three"}, {Qt::Key_Up, "two"},     {Qt::Key_Up, "one"},     {Qt::Key_Up, "one"},
            {Qt::Key_Down, "two"}, {Qt::Key_Down, "three"}, {Qt::Key_Down, "three"},
        };
        for (const auto& [key, expected] : walk) {
            QTest::keyClick(input, key);
            QCOMPARE(input->text(), QString::fromLatin1(expected));
        }

        // Full: every new line drops the oldest.
        const int total = static_cast<int>(ConnectionConsoleDialog::kHistorySize) + 1;
        // With room for N lines, the N + 1 commands "cmd 0" to "cmd N" push out the three earlier
        // words and then "cmd 0", which leaves "cmd 1" as the oldest.
        for (int i = 0; i < total; ++i)
            submit(QStringLiteral("cmd %1").arg(i));
        // This text was never submitted, so finding "cmd 1" afterwards shows that Up replaced it.
        // The five extra steps run past the oldest line, where the walk must stop.
        input->setText(QStringLiteral("start"));
        for (int i = 0; i < total + 5; ++i)
            QTest::keyClick(input, Qt::Key_Up);
        QCOMPARE(input->text(), QStringLiteral("cmd 1"));
    }

    // With no name, the banner shows a placeholder beside the address.
    void anUnusableLocationIsNamedAndNeverStarted()
    {
        Location unnamed;
        unnamed.mAddress = QStringLiteral("10.0.0.5");
        unnamed.apiControlPort = 0;
        auto dialog = std::make_unique<ConnectionConsoleDialog>(unnamed, &mWindow, Qt::Window);
        QCOMPARE(dialog->findChild<DialogBanner*>(QStringLiteral("dialogBanner"))->titleLabel()->text(),
                 QStringLiteral("Connection: <i>unnamed location</i> (10.0.0.5)"));
        dialog->show();
        dialog->hide();
        dialog->show();
        // The notice is printed each time the window is shown, so show, hide and show again give
        // two lines.
        QCOMPARE(dialog->transcript(), QStringLiteral("Invalid location...\nInvalid location..."));
        // A command waits for ever; the prompt is blocked, nothing crashes.
        auto* input = dialog->findChild<ConsoleCommandLineEdit*>(QStringLiteral("consoleInput"));
        input->setText(QStringLiteral("i"));
        QTest::keyClick(input, Qt::Key_Return);
        // The wait gives the event loop time to deliver an answer that should not come. Checking
        // at once would pass even if one were on its way.
        QTest::qWait(200);
        QVERIFY(!dialog->transcript().contains(QStringLiteral("Command:")));
    }

    // An unusable location is enough here, because showing the window already prints a line that
    // can be cleared.
    void ctrlKAndClearActOnTheOutputPane()
    {
        auto* dialog = new ConnectionConsoleDialog(Location(), &mWindow, Qt::Window);
        QPointer<ConnectionConsoleDialog> guard(dialog);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        auto* output = dialog->findChild<ConsolePlainTextEdit*>(QStringLiteral("consoleOutput"));
        auto* input = dialog->findChild<ConsoleCommandLineEdit*>(QStringLiteral("consoleInput"));
        QVERIFY(!dialog->transcript().isEmpty());

        // The prompt has the focus: Ctrl+K does not reach the pane.
        QTRY_VERIFY(input->hasFocus());
        // The shortcut belongs to the pane and not to the whole window, so the same keys pressed
        // in the prompt must leave the output alone.
        QTest::keyClick(input, Qt::Key_K, Qt::ControlModifier);
        QVERIFY(!dialog->transcript().isEmpty());

        QCOMPARE(clearEnabledInMenu(output), true);
        // The closed menu gives the activation back when the window system gets to it,
        // which a loaded machine may not have done yet: focus needs an active window.
        dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        output->setFocus();
        QTRY_VERIFY(output->hasFocus());
        QTest::keyClick(output, Qt::Key_K, Qt::ControlModifier);
        QVERIFY(dialog->transcript().isEmpty());
        // Clear is offered only while there is text: enabled before the shortcut emptied the pane,
        // disabled after it.
        QCOMPARE(clearEnabledInMenu(output), false);
        dialog->close();
        QTRY_VERIFY(guard.isNull());
    }

    void aConsoleWhoseConnectionFailedTakesTheNextCommand()
    {
        StandaloneServer server;
        QVERIFY(server.start());
        // Starting and stopping a server yields a port that was free a moment ago and where
        // nothing listens now, so the connection attempts fail.
        const std::uint16_t port = server.port();
        server.stop();
        // Made before the dialog and kept until the end of the test, so it is in effect for every
        // connection attempt the dialog makes.
        const ShortRetryPause shortPause;
        auto* dialog = new ConnectionConsoleDialog(serverLocation(port), &mWindow, Qt::Window);
        QPointer<ConnectionConsoleDialog> guard(dialog);
        dialog->show();
        auto* input = dialog->findChild<ConsoleCommandLineEdit*>(QStringLiteral("consoleInput"));
        input->setText(QStringLiteral("i"));
        QTest::keyClick(input, Qt::Key_Return);
        // The base gives up after its attempts: the failure is printed, the prompt freed.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->transcript().contains(
                                     QStringLiteral("Message: Connection failed: Failed to establish API connection")),
                                 60000);
        // The failed connection is printed in a form of its own, without the "Command:" line that
        // a server's answer has.
        QVERIFY(!dialog->transcript().contains(QStringLiteral("Command:")));

        // Back on its port, the server answers the next command on a new connection.
        QVERIFY(server.start(port));
        input->setText(QStringLiteral("i"));
        QTest::keyClick(input, Qt::Key_Return);
        // No command had passed before, so this text can only come from the second one.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->transcript().contains(QStringLiteral("Result: pass")), 30000);
        dialog->close();
        QTRY_VERIFY(guard.isNull());
    }

private:
    // Opens the pane's context menu and reads whether its Clear action is enabled.
    static bool clearEnabledInMenu(ConsolePlainTextEdit* output)
    {
        bool enabled = false;
        bool seen = false;
        // The timer is set before the event is sent, because the menu is expected to run its own
        // event loop and hold up sendEvent() until it closes. The lambda does its work inside that
        // loop, while the local variables it refers to still exist.
        QTimer::singleShot(50, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu)
                return;
            for (QAction* action : menu->actions()) {
                if (action->text() == QStringLiteral("Clear")) {
                    seen = true;
                    enabled = action->isEnabled();
                    QCOMPARE(action->shortcut(), QKeySequence(QStringLiteral("Ctrl+K")));
                }
            }
            // Closing the menu ends its event loop and lets the sendEvent() below return.
            menu->close();
        });
        // The event goes to the viewport because that is the widget which receives mouse and menu
        // events in a scroll area. It needs the position twice, in the widget's coordinates and in
        // the screen's.
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), output->viewport()->mapToGlobal(QPoint(5, 5)));
        QCoreApplication::sendEvent(output->viewport(), &event);
        return seen && enabled;
    }

    // Declared before the window, so the server is destroyed after it and after any dialog the
    // window still owns.
    StandaloneServer mServer;
    QMainWindow mWindow;
};

// The macro creates the QApplication before the test object, which is needed because the object
// has a QMainWindow as a member.
QTEST_MAIN(ConnectionConsoleTest)
#include "connectionconsole_qtest.moc"
