// The SMTP client against a real SMTP server on 127.0.0.1: plain and with STARTTLS,
// with and without a login; what arrives, read back by Python's e-mail parser; and
// each way a step fails.

#include "mimehtml.h"
#include "mimeheader.h"
#include "mimemessage.h"
#include "mimemultipart.h"
#include "mimetext.h"
#include "smtpclient.h"
#include "smtptestserver.h"

#include <QElapsedTimer>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Holds umlauts, a euro sign and a dash outside ASCII, so the header can't carry it as it is. The
// delivery test compares the decoded Subject with this very string, so a character lost in
// encoding shows.
const QString kSubject = QStringLiteral("Übertragung fertig: Größe 3 € – done");
// The dots test SMTP's end marker: a line holding a lone dot ends the message, so the client has
// to double leading dots. Without that the server would stop at the third line and lose the last
// one. The text has no white space at either end, because the delivery test trims what it reads
// back before it compares.
const QString kPlain = QStringLiteral("First line\n.a line that starts with a dot\n.\nÄrger? Nein.");
// Several tags are left unclosed, so a sender that tidied the markup would fail the exact
// comparison in the delivery test.
const QString kHtml = QStringLiteral("<html><table><tr><td align=right>Größe:<td>3 €</table></html>");

// Builds the valid message that most of the tests here send as it is or spoil in one place. The
// caller owns the result and may still change it before sending.
std::unique_ptr<MimeMessage> alternativeMessage()
{
    auto message = std::make_unique<MimeMessage>(true);
    message->setSender(EmailAddress(QStringLiteral("sender@example.org")));
    message->setReplyTo(EmailAddress(QStringLiteral("replies@example.org")));
    message->addRecipient(EmailAddress(QStringLiteral("to1@example.org")), MimeMessage::To);
    message->addCc(EmailAddress(QStringLiteral("cc1@example.org")));
    message->addBcc(EmailAddress(QStringLiteral("bcc1@example.org")));
    // Added after the Cc and Bcc on purpose: the delivery test expects the envelope as to1, to2,
    // cc1, bcc1, which shows that recipients are grouped by kind and not kept in the order of the
    // calls.
    message->addRecipient(EmailAddress(QStringLiteral("to2@example.org")), MimeMessage::To);
    message->setSubject(kSubject);
    // In multipart/alternative the later part is the preferred one, so the plain text goes first
    // and the HTML second. The delivery test checks that order by index.
    auto body = std::make_unique<MimeMultiPart>(MimeMultiPart::Alternative);
    body->addPart(std::make_unique<MimeText>(kPlain));
    body->addPart(std::make_unique<MimeHtml>(kHtml));
    message->setContent(std::move(body));
    return message;
}

// A port on 127.0.0.1 where nothing listens.
quint16 deadPort()
{
    // The port in the zeroed address stays 0, so bind lets the kernel choose a free one and
    // getsockname reads back which. The socket never listens, and once it is closed a connection
    // to that port is refused at once.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The socket address keeps the port in network byte order, while the client takes a plain
    // number.
    return ntohs(address.sin_port);
}

// A listener that takes connections (the kernel completes them) but never greets.
class SilentListener final
{
public:
    // Port 0 again lets the kernel choose. There is no accept: a connection waits in the backlog
    // of 4, so the client's connect succeeds and it then hangs waiting for the greeting. That
    // reaches the reply time-out, which a refused port never would.
    SilentListener()
    {
        mFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(mFd, 4);
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
    }
    // The listener must outlive the client's attempt; closed earlier, it would give a refusal or a
    // reset where the test needs silence.
    ~SilentListener() { ::close(mFd); }
    quint16 port() const { return mPort; }

private:
    int mFd = -1;
    quint16 mPort = 0;
};

// One row of the delivery table. The name becomes part of the test's name, so it has to be unique
// and made of letters, digits or underscores.
struct DeliveryCase {
    const char* name;
    bool tls;
    bool login;
};

// Carries just the parameter; server and client are made inside the test body, so no state passes
// from one row to the next.
class Delivery : public ::testing::TestWithParam<DeliveryCase> {};

} // namespace

// Walks the client through the whole sequence, then checks the result on two levels: the envelope
// as the server saw it in the SMTP commands, and the message as an independent parser reads it.
TEST_P(Delivery, TheServerReceivesEnvelopeHeadersAndBothBodies)
{
    const DeliveryCase& c = GetParam();
    SmtpTestServer::Options options;
    options.tls = c.tls;
    // Without a login the user stays null, and the server is then started without its user and
    // password arguments. The space in the password shows that it survives the login encoding.
    if (c.login) {
        options.user = QStringLiteral("mailer");
        options.password = QStringLiteral("s3cret pass");
    }
    SmtpTestServer server(options);
    // A port of 0 means the server did not start, and error() has the reason. Nothing below could
    // work, so the test stops here.
    ASSERT_NE(server.port(), 0) << server.error().toStdString();

    SmtpClient client(QStringLiteral("127.0.0.1"), server.port(),
                      c.tls ? SmtpClient::TlsConnection : SmtpClient::TcpConnection);
    // The certificate is signed by a CA made for this run, which the system store does not know.
    // Without this call connectToHost would fail, as the "certificate not trusted" row further
    // down expects.
    if (c.tls)
        client.setCaCertificatesFile(server.caFile());
    if (c.login) {
        client.setUser(QStringLiteral("mailer"));
        client.setPassword("s3cret pass");
    }
    ASSERT_TRUE(client.connectToHost()) << client.getResponseText().toStdString();
    // The login has already taken place inside connectToHost; login() reports its kept outcome. So
    // a bad login shows up here and not in the assertion above.
    if (c.login) {
        ASSERT_TRUE(client.login()) << client.getResponseText().toStdString();
    }
    const auto message = alternativeMessage();
    ASSERT_TRUE(client.sendMail(*message)) << client.getResponseText().toStdString();
    client.quit();

    SmtpTestServer::Received received;
    // The server is a separate process that stores the mail as files, so the test waits for them
    // instead of reading at once.
    ASSERT_TRUE(server.waitForMessage(1, received));
    EXPECT_EQ(received.envelope.value(QStringLiteral("from")).toString(), QStringLiteral("sender@example.org"));
    EXPECT_EQ(received.recipients(),
              QStringList({QStringLiteral("to1@example.org"), QStringLiteral("to2@example.org"),
                           QStringLiteral("cc1@example.org"), QStringLiteral("bcc1@example.org")}));
    // Compared with the row's flags in both directions: a plain row must not turn out encrypted,
    // nor a row without a login authenticated.
    EXPECT_EQ(received.envelope.value(QStringLiteral("authenticated")).toBool(), c.login);
    EXPECT_EQ(received.envelope.value(QStringLiteral("encrypted")).toBool(), c.tls);

    const QJsonObject mail = SmtpTestServer::parse(received.message);
    const QJsonObject headers = mail.value(QStringLiteral("headers")).toObject();
    EXPECT_EQ(mail.value(QStringLiteral("defects")).toInt(), 0);
    EXPECT_EQ(headers.value(QStringLiteral("From")).toString(), QStringLiteral("sender@example.org"));
    EXPECT_EQ(headers.value(QStringLiteral("To")).toString(), QStringLiteral("to1@example.org, to2@example.org"));
    EXPECT_EQ(headers.value(QStringLiteral("Cc")).toString(), QStringLiteral("cc1@example.org"));
    // The Bcc address was in the envelope above but must not appear in the headers, or the other
    // recipients could read it.
    EXPECT_FALSE(headers.contains(QStringLiteral("Bcc")));
    EXPECT_EQ(headers.value(QStringLiteral("Reply-To")).toString(), QStringLiteral("replies@example.org"));
    EXPECT_EQ(headers.value(QStringLiteral("Subject")).toString(), kSubject);
    EXPECT_TRUE(headers.contains(QStringLiteral("Date")));
    EXPECT_EQ(mail.value(QStringLiteral("type")).toString(), QStringLiteral("multipart/alternative"));
    const QJsonArray parts = mail.value(QStringLiteral("parts")).toArray();
    // Stops the test if a part is missing, because the checks below index parts 0 and 1.
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(parts[0].toObject().value(QStringLiteral("type")).toString(), QStringLiteral("text/plain"));
    EXPECT_EQ(parts[1].toObject().value(QStringLiteral("type")).toString(), QStringLiteral("text/html"));
    // The parser gives the lines back with LF ends and a final line end.
    QString plain = parts[0].toObject().value(QStringLiteral("text")).toString();
    // Any CRLF left from the transfer becomes LF, as in kPlain; trimmed() then drops the final
    // line end.
    plain.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    EXPECT_EQ(plain.trimmed(), kPlain);
    EXPECT_EQ(parts[1].toObject().value(QStringLiteral("text")).toString().trimmed(), kHtml);
    EXPECT_EQ(parts[0].toObject().value(QStringLiteral("charset")).toString(), QStringLiteral("utf-8"));
}

// The four rows cover both values of tls with both values of login. The lambda turns a row into a
// readable name such as
// PlainAndStartTls/Delivery.TheServerReceivesEnvelopeHeadersAndBothBodies/StartTlsLogin.
INSTANTIATE_TEST_SUITE_P(PlainAndStartTls, Delivery,
                         ::testing::Values(DeliveryCase{"Plain", false, false}, DeliveryCase{"PlainLogin", false, true},
                                           DeliveryCase{"StartTls", true, false},
                                           DeliveryCase{"StartTlsLogin", true, true}),
                         [](const ::testing::TestParamInfo<DeliveryCase>& info) { return info.param.name; });

// No setContent here: parts go straight to the message, which must supply the multipart/mixed
// container itself, even around a single part.
TEST(SmtpClient, AutomaticContentIsAMixedBodyOfTheAddedParts)
{
    SmtpTestServer server({});
    ASSERT_NE(server.port(), 0) << server.error().toStdString();
    MimeMessage message(true);
    message.setSender(EmailAddress(QStringLiteral("me@example.org")));
    message.addRecipient(EmailAddress(QStringLiteral("me@example.org")));
    message.setSubject(QStringLiteral("Test"));
    message.addPart(std::make_unique<MimeText>(QStringLiteral("Just text.")));
    SmtpClient client(QStringLiteral("127.0.0.1"), server.port(), SmtpClient::TcpConnection);
    ASSERT_TRUE(client.connectToHost());
    ASSERT_TRUE(client.sendMail(message)) << client.getResponseText().toStdString();
    SmtpTestServer::Received received;
    ASSERT_TRUE(server.waitForMessage(1, received));
    const QJsonObject mail = SmtpTestServer::parse(received.message);
    EXPECT_EQ(mail.value(QStringLiteral("type")).toString(), QStringLiteral("multipart/mixed"));
    const QJsonArray parts = mail.value(QStringLiteral("parts")).toArray();
    ASSERT_EQ(parts.size(), 1);
    EXPECT_EQ(parts[0].toObject().value(QStringLiteral("text")).toString().trimmed(), QStringLiteral("Just text."));
}

TEST(SmtpClient, AWrongPasswordFailsTheLoginStepAndSendsNothing)
{
    // The fields are tls, user and password in that order: a plain connection with a login
    // offered.
    SmtpTestServer server({false, QStringLiteral("mailer"), QStringLiteral("right")});
    ASSERT_NE(server.port(), 0) << server.error().toStdString();
    SmtpClient client(QStringLiteral("127.0.0.1"), server.port(), SmtpClient::TcpConnection);
    client.setUser(QStringLiteral("mailer"));
    client.setPassword("wrong");
    // Must succeed although the login inside it was refused: the server was reached, and the
    // refusal is kept for login() to report.
    ASSERT_TRUE(client.connectToHost()) << client.getResponseText().toStdString();
    EXPECT_FALSE(client.login());
    // 535 is SMTP's reply code for refused credentials, so the text has to be the server's own
    // reply and not a general message.
    EXPECT_TRUE(client.getResponseText().startsWith(QStringLiteral("535"))) << client.getResponseText().toStdString();
    const auto message = alternativeMessage();
    EXPECT_FALSE(client.sendMail(*message));
    client.quit();
    EXPECT_EQ(server.messageCount(), 0);
}

// The default options give the server no user, so it offers no AUTH. The connection still counts
// as made and the failure belongs to login(). Its wording is left open; it just must not be empty.
TEST(SmtpClient, ALoginToAServerThatOffersNoneFails)
{
    SmtpTestServer server({});
    ASSERT_NE(server.port(), 0) << server.error().toStdString();
    SmtpClient client(QStringLiteral("127.0.0.1"), server.port(), SmtpClient::TcpConnection);
    client.setUser(QStringLiteral("mailer"));
    client.setPassword("secret");
    ASSERT_TRUE(client.connectToHost());
    EXPECT_FALSE(client.login());
    EXPECT_FALSE(client.getResponseText().isEmpty());
}

// Runs a table of connections that can't be made. In each row connectToHost must fail in bounded
// time with a reason, and the later steps must fail too when called anyway. The two servers and
// the listener are shared by the rows and live until the end.
TEST(SmtpClient, ConnectionFailuresAreTheConnectStepsAndBounded)
{
    const SmtpTestServer plain({});
    ASSERT_NE(plain.port(), 0) << plain.error().toStdString();
    const SmtpTestServer tls({true, QString(), QString()});
    ASSERT_NE(tls.port(), 0) << tls.error().toStdString();
    const SilentListener silent;

    // An empty caFile means that no extra CA is handed to the client.
    struct Case {
        const char* name;
        QString host;
        quint16 port;
        SmtpClient::ConnectionType type;
        QString caFile;
    };
    const Case cases[] = {
        {"nothing listens", QStringLiteral("127.0.0.1"), deadPort(), SmtpClient::TcpConnection, QString()},
        {"never greets", QStringLiteral("127.0.0.1"), silent.port(), SmtpClient::TcpConnection, QString()},
        {"no STARTTLS offered", QStringLiteral("127.0.0.1"), plain.port(), SmtpClient::TlsConnection, QString()},
        {"certificate not trusted", QStringLiteral("127.0.0.1"), tls.port(), SmtpClient::TlsConnection, QString()},
        {"certificate for another host", QStringLiteral("localhost"), tls.port(), SmtpClient::TlsConnection,
         tls.caFile()},
        {"no such host", QStringLiteral("no-such-host.invalid"), 25, SmtpClient::TcpConnection, QString()},
        {"port out of range", QStringLiteral("127.0.0.1"), 0, SmtpClient::TcpConnection, QString()},
    };
    for (const Case& c : cases) {
        SmtpClient client(c.host, c.port, c.type);
        // Shortened from the default 10000 ms. The limit of 6000 ms below leaves room for an
        // exchange of several 700 ms steps, yet is less than one default step, so the silent row
        // would fail if this setting were ignored.
        client.setStepTimeout(700ms);
        if (!c.caFile.isEmpty())
            client.setCaCertificatesFile(c.caFile);
        QElapsedTimer timer;
        timer.start();
        EXPECT_FALSE(client.connectToHost()) << c.name;
        EXPECT_LT(timer.elapsed(), 6000) << c.name;
        EXPECT_FALSE(client.getResponseText().isEmpty()) << c.name;
        EXPECT_FALSE(client.login()) << c.name;
        const auto message = alternativeMessage();
        EXPECT_FALSE(client.sendMail(*message)) << c.name;
    }
    EXPECT_EQ(plain.messageCount(), 0);
    EXPECT_EQ(tls.messageCount(), 0);
}

// A server that accepts and never greets holds a step for the whole step time-out;
// the cancel check ends it long before.
TEST(SmtpClient, TheCancelCheckEndsAStepInProgress)
{
    const SilentListener silent;
    SmtpClient client(QStringLiteral("127.0.0.1"), silent.port(), SmtpClient::TcpConnection);
    // Atomic because the canceller thread writes it while the check reads it on the thread that
    // runs connectToHost.
    std::atomic<bool> cancelled{false};
    client.setCancelCheck([&cancelled] { return cancelled.load(); });
    std::thread canceller([&cancelled] {
        std::this_thread::sleep_for(300ms);
        cancelled = true;
    });
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(client.connectToHost());
    // Joined before anything can leave the test: destroying a joinable std::thread ends the
    // program. For the same reason the check above is an EXPECT, which carries on after a failure.
    canceller.join();
    // The step time-out is left at 10000 ms, so the limit is 5000 ms. The flag is set after 300 ms
    // and asked about roughly once a second, so the step should end well under that.
    EXPECT_LT(timer.elapsed(), SmtpClient::defaultStepTimeout.count() / 2);
    EXPECT_EQ(client.getResponseText(), QStringLiteral("Cancelled."));
}

TEST(SmtpClient, ARefusedRecipientFailsTheSendWithTheServersReply)
{
    SmtpTestServer server({});
    ASSERT_NE(server.port(), 0) << server.error().toStdString();
    SmtpClient client(QStringLiteral("127.0.0.1"), server.port(), SmtpClient::TcpConnection);
    ASSERT_TRUE(client.connectToHost());
    auto message = alternativeMessage();
    // A fifth recipient beside four good ones. Its refusal must fail the whole send, and the count
    // of 0 below shows that the other four got nothing either.
    message->addCc(EmailAddress(QStringLiteral("rejected@example.org")));
    EXPECT_FALSE(client.sendMail(*message));
    EXPECT_EQ(client.getResponseText(), QStringLiteral("550 5.1.1 Mailbox unavailable"));
    EXPECT_EQ(server.messageCount(), 0);
}

TEST(SmtpClient, LineBreaksCannotInjectHeadersOrCommands)
{
    SmtpTestServer server({});
    ASSERT_NE(server.port(), 0) << server.error().toStdString();
    // Applies one change to a fresh valid message, so each entry has a single defect and a refusal
    // can't come from anything else.
    const auto injected = [](auto change) {
        auto message = alternativeMessage();
        change(*message);
        return message;
    };
    std::unique_ptr<MimeMessage> messages[] = {
        injected([](MimeMessage& m) { m.setSubject(QStringLiteral("Hi\r\nBcc: victim@example.org")); }),
        injected([](MimeMessage& m) { m.setSubject(QStringLiteral("Hi\nX-Evil: 1")); }),
        injected([](MimeMessage& m) {
            m.addRecipient(EmailAddress(QStringLiteral("a@example.org>\r\nRCPT TO:<victim@example.org")));
        }),
        injected([](MimeMessage& m) { m.setSender(EmailAddress(QStringLiteral("me@example.org"), QStringLiteral("Me\r\nBcc: x@y.z"))); }),
        injected([](MimeMessage& m) { m.setReplyTo(EmailAddress(QStringLiteral("a b@example.org"))); }),
        injected([](MimeMessage& m) { m.setSender(EmailAddress()); }),
    };
    // A new client for each message keeps an earlier failure from causing the next. connectToHost
    // succeeds since it never sees the message; the refusal must come from sendMail.
    for (const auto& message : messages) {
        SmtpClient client(QStringLiteral("127.0.0.1"), server.port(), SmtpClient::TcpConnection);
        ASSERT_TRUE(client.connectToHost());
        EXPECT_FALSE(client.sendMail(*message)) << message->subject().toStdString();
        EXPECT_FALSE(client.getResponseText().isEmpty());
    }
    EXPECT_EQ(server.messageCount(), 0);
}

// Checks the encoded-word form of headers, which limits a word to 75 characters and forbids
// splitting a character between two words.
TEST(MimeHeader, EncodedWordsAreShortAndSplitNoCharacter)
{
    EXPECT_EQ(mime::encodeHeaderWords(QStringLiteral("Plain ASCII subject")), QByteArray("Plain ASCII subject"));
    // 40 characters of three bytes, 3 of one and 30 of two make 183 bytes. A word has room for 63
    // Base64 characters, in whole groups 60, or 45 bytes, so at least five words are needed and
    // the mixed widths test where they split.
    const QString text = QString(40, QChar(0x20ac)) + QStringLiteral("abc") + QString(30, QChar(0x00e9));
    const QByteArray encoded = mime::encodeHeaderWords(text);
    QByteArray decoded;
    for (const QByteArray& word : encoded.split(' ')) {
        EXPECT_LE(word.size(), 75);
        ASSERT_TRUE(word.startsWith("=?UTF-8?B?") && word.endsWith("?=")) << word.toStdString();
        // The opening "=?UTF-8?B?" is 10 characters and the closing "?=" is 2, hence start 10 and
        // length size minus 12.
        const QByteArray bytes = QByteArray::fromBase64(word.mid(10, word.size() - 12));
        // Each word is whole UTF-8 on its own.
        EXPECT_EQ(QString::fromUtf8(bytes).toUtf8(), bytes);
        decoded += bytes;
    }
    EXPECT_EQ(QString::fromUtf8(decoded), text);
}
