// The mailer end to end: the test mail and a transfer's notice reach a real SMTP
// server (plain and with STARTTLS, with and without a login); a wrong password, a
// dead server and a login that would travel in the clear give their own errors; a
// silent server never holds up the window, and the test mail's notice offers Cancel.

#include "core/mailsettings.h"
#include "core/monitor.h"
#include "core/statusrelay.h"
#include "kit/messagedialog.h"
#include "locations/locationmodel.h"
#include "modalscript.h"
#include "responsiveness.h"
#include "settings/mailer.h"
#include "settings/settingsdialog.h"
#include "smtptestserver.h"
#include "transfers/transfersmonitor.h"

#include <QJsonArray>
#include <QDialogButtonBox>
#include <QLocale>
#include <QMainWindow>
#include <QPushButton>
#include <QToolButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <cstdlib>
#include <limits>
#include <memory>

namespace {

const QString kUser = QStringLiteral("mailer");
const QString kPassword = QStringLiteral("right password");

// Settings that reach the given test server on the loopback address. The server must be listening
// already, since its port is read here. The sender and reply addresses differ, so that a test can
// tell which one a header or the envelope used.
MailSettings mailTo(const SmtpTestServer& server, bool tls, bool login)
{
    MailSettings mail;
    mail.email = QStringLiteral("tavrin@example.org");
    mail.replyTo = QStringLiteral("ops@example.org");
    mail.smtpServer = QStringLiteral("127.0.0.1");
    mail.smtpPort = server.port();
    mail.smtpConnection = tls ? MailSettings::TlsConnection : MailSettings::PlainConnection;
    mail.smtpAuthentication = login ? MailSettings::PasswordAuthentication : MailSettings::NoAuthentication;
    // Without a login the credentials keep their default value, so nothing but the authentication
    // mode and this record decides whether a login is tried.
    if (login) {
        mail.credentials = LoginCredentials(LoginCredentials::UserPassword, kUser.toStdString(), std::string(),
                                            PrivateString::fromQString(kPassword));
    }
    return mail;
}

// The transfer that the notices are about. The id and the path hold markup characters to test the
// escaping in HTML and its absence in plain text. The end time is in microseconds:
// 1700000000123456 is 1700000000 seconds after the epoch, in November 2023. The size is 1234567 /
// 1048576 = 1.177 M.
monitor::Transfer finishedTransfer()
{
    monitor::Transfer transfer;
    transfer.id = "tr-7<&>";
    transfer.status = monitor::Status::Complete;
    transfer.destinationPath = "/data/in <b>coming</b>";
    transfer.endTime = 1700000000123456ull;
    transfer.totalBytes = 1234567;
    transfer.manifest.totalFiles = 1234;
    return transfer;
}

// Waits until `count` mails have ended: their outcomes arrive from the mail queue's
// thread. The bound covers a step time-out of the SMTP client and then some.
bool waitForMails(QSignalSpy& ended, int count)
{
    QElapsedTimer clock;
    clock.start();
    // qWait runs the event loop, which the outcomes need to get from the other thread to the spy;
    // a plain sleep would leave the count unchanged.
    while (ended.size() < count && clock.elapsed() < 60000)
        QTest::qWait(20);
    // Equality, not at least: a mail that ends twice or an unexpected extra one fails the test
    // too.
    return ended.size() == count;
}

// The message texts a relay signal carried, in the order they were emitted. Comparing whole lists
// checks the count, the order and the wording at once, and a failure prints the text that differs.
QStringList texts(const QSignalSpy& spy)
{
    QStringList list;
    for (const QList<QVariant>& args : spy)
        list << args.at(0).value<StatusMessage>().text();
    return list;
}

} // namespace

class MailerTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Both names are set before anything opens a default QSettings, since they choose the
        // store that the tests write and that init clears.
        QCoreApplication::setOrganizationName(QStringLiteral("Pellorin"));
        QCoreApplication::setApplicationName(QStringLiteral("Oxbel:Tavrin"));
        qRegisterMetaType<StatusMessage>();
        // The expected texts hold grouped numbers such as 1,234,567, which depend on the locale of
        // the machine unless it is fixed here.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // The relay comes first because every outcome is observed through its signals, and the
        // mailer last, after the locations and transfers that its notices refer to.
        mRelay = std::make_unique<StatusRelay>(nullptr);
        mRelay->startDelivery();
        mLocations = std::make_unique<LocationModel>();
        mMonitor = std::make_unique<TransfersMonitor>();
        mMailer = std::make_unique<Mailer>(nullptr);
        QCOMPARE(Mailer::instance(), mMailer.get());

        Location receiver;
        receiver.mName = QStringLiteral("Receiver");
        receiver.mAddress = QStringLiteral("receiver.example.org");
        // The order is mixed on purpose: a To entry follows the Cc and Bcc ones, which shows the
        // grouping by kind. The kind 7 is none of the three used here, and two entries have an
        // empty or blank address; these three must get no mail.
        receiver.recipients = {{QStringLiteral("first@example.org"), Recipient::To},
                               {QStringLiteral("copy@example.org"), Recipient::Cc},
                               {QStringLiteral("hidden@example.org"), Recipient::Bcc},
                               {QStringLiteral("odd@example.org"), 7},
                               {QString(), Recipient::To},
                               {QStringLiteral(" "), Recipient::Cc},
                               {QStringLiteral("second@example.org"), Recipient::To}};
        // The ids are kept because a notice names its receiver by id only, while the local record
        // goes away at the end of this function.
        mReceiverId = receiver.id;
        mLocations->addLocation(receiver);
        Location silent;
        silent.mName = QStringLiteral("Silent");
        silent.mAddress = QStringLiteral("silent.example.org");
        // Entries without an address are no recipients.
        silent.recipients = {{QString(), Recipient::To}, {QStringLiteral(" "), Recipient::Bcc}};
        mSilentId = silent.id;
        mLocations->addLocation(silent);

        // A notice is asked for by transfer id alone, so the transfer has to be known to the
        // monitor before any test runs.
        mMonitor->onTransfersUpdate(1, std::make_shared<std::vector<monitor::Transfer>>(1, finishedTransfer()));
    }

    void init()
    {
        // Runs before each test and each data row. The cleared store means no mail settings are
        // left from an earlier test, and the CA file of a server that is gone is forgotten.
        QSettings().clear();
        ::unsetenv("TAVRIN_TLS_CA_FILE");
    }

    void cleanupTestCase()
    {
        // The reverse of the order of creation: the mailer goes while the monitor, the locations
        // and the relay still exist.
        mMailer.reset();
        mMonitor.reset();
        mLocations.reset();
        mRelay.reset();
    }

    void testMailReachesTheSender_data()
    {
        // The four pairs of encryption and login. A login over a plain connection is allowed here
        // because the server is on the loopback address; failuresHaveTheirOwnTexts covers another
        // host.
        QTest::addColumn<bool>("tls");
        QTest::addColumn<bool>("login");
        QTest::newRow("plain") << false << false;
        QTest::newRow("plain with login") << false << true;
        QTest::newRow("STARTTLS") << true << false;
        QTest::newRow("STARTTLS with login") << true << true;
    }

    void testMailReachesTheSender()
    {
        QFETCH(bool, tls);
        QFETCH(bool, login);
        // The server asks for a login only in the rows that have one: an empty user name goes with
        // the rows without it. The server picks the port, and port 0 means that it did not start,
        // with the reason in error().
        SmtpTestServer server({tls, login ? kUser : QString(), kPassword});
        QVERIFY2(server.port() != 0, qPrintable(server.error()));
        if (tls)
            ::setenv("TAVRIN_TLS_CA_FILE", server.caFile().toLocal8Bit().constData(), 1);
        // The spies exist before the mail is sent, so an outcome cannot slip by unseen.
        QSignalSpy done(mRelay.get(), &StatusRelay::statusNotification);
        QSignalSpy errors(mRelay.get(), &StatusRelay::statusError);
        QSignalSpy ended(mMailer.get(), &Mailer::mailEnded);
        mMailer->sendTestMail(mailTo(server, tls, login));
        QVERIFY(waitForMails(ended, 1));
        // Errors are compared first: when a delivery fails, the test output then shows the error
        // text and not just a missing success.
        QCOMPARE(texts(errors), QStringList());
        QCOMPARE(texts(done), QStringList({"Test notification email delivered."}));

        SmtpTestServer::Received received;
        QVERIFY(server.waitForMessage(1, received));
        // The envelope is what the server saw of the session, so these two check that the login
        // and the encryption really took place, not merely that the settings asked for them.
        QCOMPARE(received.envelope.value(QStringLiteral("authenticated")).toBool(), login);
        QCOMPARE(received.envelope.value(QStringLiteral("encrypted")).toBool(), tls);
        // A test mail goes back to the sender's own address; the reply address appears only in its
        // header.
        QCOMPARE(received.recipients(), QStringList({"tavrin@example.org"}));
        const QJsonObject mail = SmtpTestServer::parse(received.message);
        const QJsonObject headers = mail.value(QStringLiteral("headers")).toObject();
        QCOMPARE(headers.value(QStringLiteral("Subject")).toString(),
                 QStringLiteral("Oxbel:Tavrin Transfer Notification Test"));
        QCOMPARE(headers.value(QStringLiteral("From")).toString(), QStringLiteral("tavrin@example.org"));
        QCOMPARE(headers.value(QStringLiteral("To")).toString(), QStringLiteral("tavrin@example.org"));
        QCOMPARE(headers.value(QStringLiteral("Reply-To")).toString(), QStringLiteral("ops@example.org"));
        const QJsonArray parts = mail.value(QStringLiteral("parts")).toArray();
        // Plain text only, unlike a transfer's notice, which has two parts.
        QCOMPARE(parts.size(), 1);
        QCOMPARE(parts[0].toObject().value(QStringLiteral("text")).toString().trimmed(),
                 QStringLiteral("This is a test message from the Tavrin client application."));
    }

    void transferNoticeGoesToTheReceiversRecipients()
    {
        SmtpTestServer server({true, kUser, kPassword});
        QVERIFY2(server.port() != 0, qPrintable(server.error()));
        ::setenv("TAVRIN_TLS_CA_FILE", server.caFile().toLocal8Bit().constData(), 1);
        {
            // sendTestMail is handed its settings, but a transfer's notice takes them from the
            // store, so they are saved first, password included. The inner scope destroys the
            // store object, which writes its changes, before the notice is sent.
            QSettings store;
            mailTo(server, true, true).save(store, WithPasswords);
        }
        QSignalSpy done(mRelay.get(), &StatusRelay::statusNotification);
        QSignalSpy errors(mRelay.get(), &StatusRelay::statusError);
        QSignalSpy ended(mMailer.get(), &Mailer::mailEnded);
        const monitor::Transfer transfer = finishedTransfer();
        mMailer->sendTransferNotification(transfer.id, mReceiverId);
        QVERIFY(waitForMails(ended, 1));
        QCOMPARE(texts(errors), QStringList());
        QCOMPARE(texts(done), QStringList({"Notification email for transfer tr-7<&> delivered."}));

        SmtpTestServer::Received received;
        QVERIFY(server.waitForMessage(1, received));
        QVERIFY(received.envelope.value(QStringLiteral("authenticated")).toBool());
        QVERIFY(received.envelope.value(QStringLiteral("encrypted")).toBool());
        // Grouped as To, Cc, Bcc and in model order within a group: second stands last in the
        // location but comes before copy. The entry of kind 7 and the two without an address are
        // gone.
        QCOMPARE(received.recipients(),
                 QStringList({"first@example.org", "second@example.org", "copy@example.org", "hidden@example.org"}));
        const QJsonObject mail = SmtpTestServer::parse(received.message);
        QCOMPARE(mail.value(QStringLiteral("defects")).toInt(), 0);
        const QJsonObject headers = mail.value(QStringLiteral("headers")).toObject();
        QCOMPARE(headers.value(QStringLiteral("Subject")).toString(), QStringLiteral("Oxbel:Tavrin Transfer Notification"));
        QCOMPARE(headers.value(QStringLiteral("To")).toString(), QStringLiteral("first@example.org, second@example.org"));
        QCOMPARE(headers.value(QStringLiteral("Cc")).toString(), QStringLiteral("copy@example.org"));
        // The hidden recipient was in the envelope above; a Bcc header would show that address to
        // all the others.
        QVERIFY(!headers.contains(QStringLiteral("Bcc")));
        QCOMPARE(headers.value(QStringLiteral("Reply-To")).toString(), QStringLiteral("ops@example.org"));

        QCOMPARE(mail.value(QStringLiteral("type")).toString(), QStringLiteral("multipart/alternative"));
        const QJsonArray parts = mail.value(QStringLiteral("parts")).toArray();
        // In multipart/alternative the later part is the preferred one, so the HTML has to follow
        // the plain text for mail readers to show it.
        QCOMPARE(parts.size(), 2);
        QCOMPARE(parts[0].toObject().value(QStringLiteral("type")).toString(), QStringLiteral("text/plain"));
        QCOMPARE(parts[1].toObject().value(QStringLiteral("type")).toString(), QStringLiteral("text/html"));
        const QString html = parts[1].toObject().value(QStringLiteral("text")).toString().trimmed();
        // The body must survive the transport unchanged; only the blanks and line breaks at its
        // ends are left out of the comparison.
        QCOMPARE(html, notificationHtml(transfer));
        const QString plain = parts[0].toObject().value(QStringLiteral("text")).toString();
        // The plain part shows the id and the path as they are, with their angle brackets, while
        // the HTML part has them escaped. The arrival time itself is left out since its text
        // depends on the time zone.
        for (const char* text : {"Transfer id:", "tr-7<&>", "Status:", "complete", "Arrival Time:",
                                 "1.177 M (1,234,567 bytes); 1,234 files", "Location:", "/data/in <b>coming</b>"})
            QVERIFY2(plain.contains(QLatin1String(text)), text);
    }

    void failuresHaveTheirOwnTexts()
    {
        SmtpTestServer server({false, kUser, kPassword});
        QVERIFY2(server.port() != 0, qPrintable(server.error()));
        QSignalSpy errors(mRelay.get(), &StatusRelay::statusError);
        QSignalSpy done(mRelay.get(), &StatusRelay::statusNotification);
        QSignalSpy ended(mMailer.get(), &Mailer::mailEnded);

        // Only the password differs from what the server accepts, so the failure can come from
        // nothing but the login.
        MailSettings wrong = mailTo(server, false, true);
        wrong.credentials = LoginCredentials(LoginCredentials::UserPassword, kUser.toStdString(), std::string(),
                                             PrivateString::fromStdString("wrong"));
        mMailer->sendTestMail(wrong);

        // An empty user name still tries the login.
        MailSettings nobody = mailTo(server, false, true);
        nobody.credentials = LoginCredentials(LoginCredentials::UserPassword, std::string(), std::string(),
                                              PrivateString::fromStdString("x"));
        mMailer->sendTestMail(nobody);

        // A port where nothing listens: refused at once.
        QTcpServer closed;
        // Listening without a port lets the system choose a free one. Closing the socket before
        // the mail is sent leaves a port number on which nothing answers.
        QVERIFY(closed.listen(QHostAddress(QHostAddress::LocalHost)));
        MailSettings dead = mailTo(server, false, false);
        dead.smtpPort = closed.serverPort();
        closed.close();
        mMailer->sendTestMail(dead);

        // STARTTLS asked of a server without it.
        mMailer->sendTestMail(mailTo(server, true, false));

        // A password for another host is not sent over a plain connection.
        MailSettings remote = mailTo(server, false, true);
        // The same login passes on the loopback address in the plain row of
        // testMailReachesTheSender, so it is the host name alone that makes the difference here.
        remote.smtpServer = QStringLiteral("smtp.example.org");
        mMailer->sendTestMail(remote);

        // One at a time, in the order sent.
        QVERIFY(waitForMails(ended, 5));
        // The list has one text for each mail in the order sent. A server without STARTTLS gives
        // the same text as a dead one, hence the two equal entries.
        QCOMPARE(texts(errors),
                 QStringList({"Mail: Server login failed for user 'mailer'.", "Mail: Server login failed for user ''.",
                              "Mail: Unable to connect to host '127.0.0.1'.", "Mail: Unable to connect to host '127.0.0.1'.",
                              "Mail: Not sending the password for 'mailer' to 'smtp.example.org' over an unencrypted "
                              "connection. Choose SSL/TLS connection security."}));
        QCOMPARE(done.size(), 0);
        // None of the five got as far as a message, so the mail without STARTTLS was not sent
        // unencrypted instead.
        QCOMPARE(server.messageCount(), 0);
    }

    void refusedRecipientGivesTheServersReply()
    {
        SmtpTestServer server({});
        QVERIFY2(server.port() != 0, qPrintable(server.error()));
        QSignalSpy errors(mRelay.get(), &StatusRelay::statusError);
        MailSettings mail = mailTo(server, false, false);
        // The test server turns this address down. The sender is also the recipient of a test
        // mail, so changing the one field is enough, and the server's own reply must reach the
        // user.
        mail.email = QStringLiteral("rejected@example.org");
        QSignalSpy ended(mMailer.get(), &Mailer::mailEnded);
        mMailer->sendTestMail(mail);
        QVERIFY(waitForMails(ended, 1));
        QCOMPARE(texts(errors), QStringList({"Mail: Could not send mail. Response: '550 5.1.1 Mailbox unavailable'."}));
    }

    void nothingIsSentWithoutEverythingInPlace()
    {
        SmtpTestServer server({});
        QVERIFY2(server.port() != 0, qPrintable(server.error()));
        QSignalSpy errors(mRelay.get(), &StatusRelay::statusError);
        QSignalSpy done(mRelay.get(), &StatusRelay::statusNotification);
        const std::string id = finishedTransfer().id;

        // Not configured: no port.
        MailSettings noPort = mailTo(server, false, false);
        // Port 0 counts as not configured, both in the record handed over and in the stored one
        // below.
        noPort.smtpPort = 0;
        mMailer->sendTestMail(noPort);
        {
            QSettings store;
            noPort.save(store, WithPasswords);
        }
        mMailer->sendTransferNotification(id, mReceiverId);
        {
            QSettings store;
            // From here on the stored settings are complete, so each of the next three calls lacks
            // just one thing: a known location, a usable recipient, a known transfer.
            mailTo(server, false, false).save(store, WithPasswords);
        }
        mMailer->sendTransferNotification(id, QUuid::createUuid());
        mMailer->sendTransferNotification(id, mSilentId);
        mMailer->sendTransferNotification("no-such-transfer", mReceiverId);
        // These calls report nothing, so there is no signal to wait for; the pause gives a wrongly
        // sent mail time to show up before the counts are checked.
        QTest::qWait(200);
        QCOMPARE(errors.size(), 0);
        QCOMPARE(done.size(), 0);
        QCOMPARE(server.messageCount(), 0);
    }

    // A mail server that accepts and never answers holds its notice for the SMTP
    // client's whole step time-out: the window goes on meanwhile, the failure is then
    // reported as ever, and the test mail sent after it waits its turn.
    void aSilentServerNeverHoldsTheWindow()
    {
        SmtpTestServer server({});
        QVERIFY2(server.port() != 0, qPrintable(server.error()));
        // The system completes the connection for a listening socket, but nothing here ever sends
        // the SMTP greeting, so the client waits in vain.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress(QHostAddress::LocalHost)));
        {
            QSettings store;
            MailSettings mail = mailTo(server, false, false);
            mail.smtpPort = silent.serverPort();
            mail.save(store, WithPasswords);
        }
        QSignalSpy errors(mRelay.get(), &StatusRelay::statusError);
        QSignalSpy done(mRelay.get(), &StatusRelay::statusNotification);
        QSignalSpy ended(mMailer.get(), &Mailer::mailEnded);
        // Measures from its creation on, so it stands before the first mail and its verdict is
        // read only after both have ended.
        const GuiResponsiveness gui;

        // The two mails use different servers: the notice takes the silent port from the store,
        // the test mail carries the working port in its own record. Only the queue can make the
        // second wait for the first.
        mMailer->sendTransferNotification(finishedTransfer().id, mReceiverId);
        const Mailer::Ticket test = mMailer->sendTestMail(mailTo(server, false, false));
        QVERIFY(waitForMails(ended, 2));
        QVERIFY2(gui.responsive(), qPrintable(QString::number(gui.worstLateMs())));
        // The first argument of mailEnded is the ticket of the mail, so the second mail to end is
        // the test mail, which had to wait behind the notice.
        QCOMPARE(ended.at(1).at(0).toULongLong(), test);
        QCOMPARE(texts(errors), QStringList({"Mail: Unable to connect to host '127.0.0.1'."}));
        QCOMPARE(texts(done), QStringList({"Test notification email delivered."}));
    }

    // Send Test Email shows a notice while the mail is under way: it closes itself when
    // the mail is delivered (the result then reported as ever), and its Cancel gives
    // up a mail that a silent server holds, which then reports nothing.
    void testMailRunsBehindANoticeWithCancel_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::newRow("delivered") << false;
        QTest::newRow("cancelled") << true;
    }

    void testMailRunsBehindANoticeWithCancel()
    {
        QFETCH(bool, silent);
        SmtpTestServer server({});
        QVERIFY2(server.port() != 0, qPrintable(server.error()));
        QTcpServer silentServer;
        QVERIFY(silentServer.listen(QHostAddress(QHostAddress::LocalHost)));
        {
            QSettings store;
            MailSettings mail = mailTo(server, false, false);
            if (silent)
                mail.smtpPort = silentServer.serverPort();
            // The test hands the dialog no settings of its own, so the record is stored before the
            // dialog is built. In the silent row it holds the port that never answers.
            mail.save(store, WithPasswords);
        }
        QMainWindow window;
        window.resize(900, 700);
        window.show();
        SettingsDialog dialog(&window, 0);
        QSignalSpy errors(mRelay.get(), &StatusRelay::statusError);
        QSignalSpy done(mRelay.get(), &StatusRelay::statusNotification);
        QSignalSpy ended(mMailer.get(), &Mailer::mailEnded);
        // A delivery may end before the notice is ever looked at.
        QString notice;
        ModalScript script;
        if (silent) {
            script.then("MessageDialog", [&](QDialog* shown) {
                notice = shown->objectName();
                // Cancel is pressed only once the silent server has the connection, so that it
                // stops a mail under way and not one still waiting to start.
                QTRY_VERIFY(silentServer.hasPendingConnections() || silentServer.waitForNewConnection(20));
                // The notice's Cancel is the button in the No place of its box.
                static_cast<MessageDialog*>(shown)->buttonBox()->button(QDialogButtonBox::No)->click();
            });
        }
        auto* button = dialog.findChild<QToolButton*>(QStringLiteral("testEmailButton"));
        QVERIFY(button && button->isEnabled());
        const GuiResponsiveness gui;
        button->click();
        QVERIFY(script.done());
        if (silent)
            QCOMPARE(notice, QStringLiteral("sendingTestMailDialog"));
        // Delivered: the notice closed with the end; cancelled: the end follows soon,
        // long before the silent server's step time-out would have ended it.
        QVERIFY(waitForMails(ended, 1));
        QVERIFY2(gui.responsive(), qPrintable(QString::number(gui.worstLateMs())));
        QCOMPARE(texts(errors), QStringList());
        // A cancelled mail is neither delivered nor failed: both lists stay empty and the server
        // that works has received nothing.
        QCOMPARE(texts(done), silent ? QStringList() : QStringList({"Test notification email delivered."}));
        QCOMPARE(server.messageCount(), silent ? 0 : 1);
    }

    void noticeWithoutEndTimeHasTwoRows()
    {
        monitor::Transfer transfer = finishedTransfer();
        // The largest value stands for no end time. The size, location and arrival rows then fall
        // away although the transfer still has a size and a path, and the id is escaped as
        // tr-7&lt;&amp;&gt;.
        transfer.endTime = std::numeric_limits<uint64_t>::max();
        QCOMPARE(notificationHtml(transfer),
                 QStringLiteral("<html><table><tr><td align=right>Transfer id:<td>tr-7&lt;&amp;&gt;"
                                "<tr><td align=right>Status:<td>complete</table></html>"));
        transfer = finishedTransfer();
        const QString html = notificationHtml(transfer);
        QVERIFY(html.contains(QStringLiteral("<tr><td align=right>Size:<td>1.177 M (1,234,567 bytes); 1,234 files")));
        QVERIFY(html.contains(QStringLiteral("<tr><td align=right>Location:<td>/data/in &lt;b&gt;coming&lt;/b&gt;")));
        QVERIFY(html.contains(QStringLiteral("<tr><td align=right>Arrival Time:<td>")));
        // Only the year is checked: the moment lies in mid November, so no time zone moves it into
        // another year.
        QVERIFY(html.contains(QStringLiteral("2023")));
    }

private:
    // Pointers, since the objects are built in initTestCase, once the application exists and its
    // names are set.
    std::unique_ptr<StatusRelay> mRelay;
    std::unique_ptr<LocationModel> mLocations;
    std::unique_ptr<TransfersMonitor> mMonitor;
    std::unique_ptr<Mailer> mMailer;
    Location::ID mReceiverId;
    Location::ID mSilentId;
};

// Makes a widget application for the dialogs. The moc include after it is needed because the
// Q_OBJECT class is defined in a source file.
QTEST_MAIN(MailerTest)
#include "mailer_qtest.moc"
