/*
 * Sends mail over SMTP with libcurl. connectToHost runs a probe that connects, logs in if
 * credentials are set and closes again; login only reports how that went, and sendMail opens a
 * connection of its own for each message. Both paths build their handle with newHandle and run it
 * with perform, while onDebug records the server's replies and the phase reached. keepFailure
 * turns these into the text that getResponseText returns. connectToHost has to succeed before
 * sendMail, and settings must be made before the call they are meant for.
 */
#include "smtpclient.h"

#include "emailaddress.h"
#include "mimeheader.h"
#include "mimemessage.h"
#include "platform.h"

#include <QDateTime>
#include <QLocale>
#include <QStringList>
#include <QUuid>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <mutex>

namespace {

// These deleters tie each libcurl object to its own release function, so an early return leaks
// nothing.
struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlMimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// libcurl allocates this text, so it must go back through curl_free and not delete.
struct CurlStringDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;
using CurlMime = std::unique_ptr<curl_mime, CurlMimeDeleter>;

// A whole exchange may take this many step time-outs before it is given up.
constexpr int kStepsPerExchange = 6;

// The global set-up must not run twice at the same time. call_once makes other threads wait until
// the first has finished.
void initCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A failed append returns null and leaves the list as it was, still owned by the caller.
bool append(CurlList& list, const QByteArray& line)
{
    curl_slist* head = curl_slist_append(list.get(), line.constData());
    if (!head)
        return false;
    (void)list.release();
    // For a list that is not empty, the head is the pointer already held. Without the release
    // above, reset would free the list and then keep the dead pointer.
    list.reset(head);
    return true;
}

// "smtp://host:port", or empty when libcurl does not take the host as one.
QByteArray smtpUrl(const QString& host, int port)
{
    // A bad port gives an empty URL, which newHandle reports together with a bad host.
    if (port < 1 || port > 65535)
        return QByteArray();
    std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
    if (!url)
        return QByteArray();
    // An IPv6 address goes into a URL in brackets.
    const QByteArray hostText = host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('['))
        ? QByteArray('[' + host.toUtf8() + ']')
        : host.toUtf8();
    // Setting the parts one at a time lets libcurl check the host by itself, so text such as a
    // slash in it cannot turn into a path.
    if (curl_url_set(url.get(), CURLUPART_SCHEME, "smtp", 0) != CURLUE_OK
        || curl_url_set(url.get(), CURLUPART_HOST, hostText.constData(), 0) != CURLUE_OK
        || curl_url_set(url.get(), CURLUPART_PORT, QByteArray::number(port).constData(), 0) != CURLUE_OK)
        return QByteArray();
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
        return QByteArray();
    const std::unique_ptr<char, CurlStringDeleter> owned(text);
    // Copied before the owner above frees libcurl's text.
    return QByteArray(text);
}

// How far an exchange got, by the commands libcurl sent.
enum class Phase { Connecting, LoggingIn, Sending };

// What the server said and how far the exchange got, fed by libcurl's debug output.
// Only commands are looked at, never their arguments (a login's arguments are the
// credentials), and nothing of them is kept.
struct Transcript {
    // connectToHost reads this to tell a refused login from a connection that never came about.
    Phase phase = Phase::Connecting;
    // Kept apart from the phase, which moves on to Sending after a login.
    bool loginSent = false;
    bool quitting = false;  // the reply to QUIT says nothing about the step
    QByteArray lastReply;
    // Lines of a reply that has not ended yet. They are kept here because the rest may arrive in a
    // later call.
    QByteArray pendingReply;
};

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user)
{
    auto* transcript = static_cast<Transcript*>(user);
    const QByteArray text = QByteArray::fromRawData(data, static_cast<int>(size));
    if (type == CURLINFO_HEADER_OUT) {
        if (text.startsWith("AUTH ")) {
            transcript->phase = Phase::LoggingIn;
            transcript->loginSent = true;
        } else if (text.startsWith("MAIL FROM:")) {
            transcript->phase = Phase::Sending;
        } else if (text.startsWith("QUIT")) {
            transcript->quitting = true;
        }
        return 0;
    }
    // Once QUIT is sent, replies are skipped, so its "221" cannot replace the refusal that
    // explains a failure.
    if (type != CURLINFO_HEADER_IN || transcript->quitting)
        return 0;
    // One call can bring several lines. "250-A" followed by "250 B" is stored as the single reply
    // "250-A 250 B".
    for (const QByteArray& line : text.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty())
            continue;
        if (!transcript->pendingReply.isEmpty())
            transcript->pendingReply += ' ';
        transcript->pendingReply += trimmed;
        // "250-..." continues a reply; "250 ..." (or a bare code) ends it.
        if (trimmed.size() < 4 || trimmed.at(3) != '-') {
            transcript->lastReply = transcript->pendingReply;
            transcript->pendingReply.clear();
        }
    }
    return 0;
}

bool isFailureReply(const QByteArray& reply)
{
    // SMTP codes starting with 4 are temporary failures, and those starting with 5 are permanent
    // ones.
    return !reply.isEmpty() && (reply.at(0) == '4' || reply.at(0) == '5');
}

// Non-zero ends the transfer (CURLE_ABORTED_BY_CALLBACK).
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* cancelled = static_cast<const std::function<bool()>*>(user);
    // An empty function means that nobody can cancel; calling it would throw, so it is tested
    // first.
    return *cancelled && (*cancelled)() ? 1 : 0;
}

CURLcode trustExtraCertificates(CURL*, void* sslContext, void* user)
{
    // The file is added to the certificates the context already trusts and does not replace them.
    // If it cannot be loaded, the transfer fails instead of going on without it.
    const auto* file = static_cast<const QByteArray*>(user);
    if (SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(sslContext), file->constData(), nullptr) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

// RFC 5322 date in English whatever the locale.
QByteArray dateHeader()
{
    const QDateTime now = QDateTime::currentDateTime();
    const int offset = now.offsetFromUtc() / 60;
    // The sign is written separately, so both numbers use the absolute offset: -210 minutes gives
    // "-", "03" and "30", thus "-0330".
    const QString zone = QStringLiteral("%1%2%3")
                             .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                             .arg(qAbs(offset) / 60, 2, 10, QLatin1Char('0'))
                             .arg(qAbs(offset) % 60, 2, 10, QLatin1Char('0'));
    return "Date: " + QLocale::c().toString(now, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss ")).toLatin1()
        + zone.toLatin1();
}

QByteArray addressList(const QVector<EmailAddress>& addresses)
{
    QByteArrayList texts;
    for (const EmailAddress& address : addresses)
        texts.append(address.headerText());
    return texts.join(", ");
}

// Why the message cannot be sent, or empty when it can.
QString messageProblem(const MimeMessage& message)
{
    if (!message.sender().isValid())
        return QStringLiteral("Invalid sender address '%1'.").arg(message.sender().address());
    // Counted over all three kinds, so a message with only Bcc recipients can be sent.
    int count = 0;
    for (const auto type : {MimeMessage::To, MimeMessage::Cc, MimeMessage::Bcc}) {
        for (const EmailAddress& recipient : message.recipients(type)) {
            if (!recipient.isValid())
                return QStringLiteral("Invalid recipient address '%1'.").arg(recipient.address());
            ++count;
        }
    }
    if (count == 0)
        return QStringLiteral("The message has no recipients.");
    // An empty Reply-To address means none was set, which is fine.
    if (!message.replyTo().address().isEmpty() && !message.replyTo().isValid())
        return QStringLiteral("Invalid reply-to address '%1'.").arg(message.replyTo().address());
    if (!mime::isSafeHeaderValue(message.subject()))
        return QStringLiteral("The subject holds a line break.");
    // prepareMail dereferences the content, so a missing body has to be caught here.
    if (!message.content())
        return QStringLiteral("The message has no content.");
    return QString();
}

// Leaf parts go quoted-printable: readable where the text is ASCII, safe where not,
// and with lines short enough for every server.
bool addParts(CURL* handle, curl_mime* mime, const MimeMultiPart& multiPart)
{
    // Calls itself for nested multiparts and keeps the order of the parts, which matters for
    // "multipart/alternative". libcurl copies the content and type, so the message need not
    // outlive this call.
    for (const std::unique_ptr<MimePart>& part : multiPart.parts()) {
        curl_mimepart* added = curl_mime_addpart(mime);
        if (!added)
            return false;
        if (const MimeMultiPart* inner = part->multiPart()) {
            // Owned here until curl_mime_subparts succeeds. On an earlier failure it is freed with
            // its parts, and after success a second owner would free it twice.
            CurlMime innerMime(curl_mime_init(handle));
            if (!innerMime || !addParts(handle, innerMime.get(), *inner)
                || curl_mime_subparts(added, innerMime.get()) != CURLE_OK)
                return false;
            (void)innerMime.release();  // owned by the part now
        } else if (curl_mime_data(added, part->content().constData(), static_cast<size_t>(part->content().size()))
                       != CURLE_OK
                   || curl_mime_encoder(added, "quoted-printable") != CURLE_OK) {
            return false;
        }
        if (curl_mime_type(added, part->contentType().constData()) != CURLE_OK)
            return false;
    }
    return true;
}

} // namespace

// The settings and state behind SmtpClient. Handles keep pointers to the transcript, the error
// buffer, the cancel function and the certificate path, so this object must stay at one address
// while a handle lives.
struct SmtpClient::Private {
    QString host;
    int port = 0;
    ConnectionType connectionType = TcpConnection;
    QByteArray user;
    std::string password;
    // Set by either a user name or a password, even an empty one. From then on sendMail insists on
    // a successful login.
    bool credentialsSet = false;
    QByteArray caFile;
    std::chrono::milliseconds stepTimeout = defaultStepTimeout;
    std::function<bool()> cancelled;

    bool connected = false;
    bool loggedIn = false;
    QString responseText;
    Transcript transcript;
    char errorText[CURL_ERROR_SIZE] = {};

    // The last mail's transfer; the handle refers to the lists and the body, so it is
    // released first.
    CurlList headers;
    CurlList recipients;
    CurlMime body;
    // Kept after a mail until the next sendMail, connectToHost or quit, or the destructor.
    CurlEasy sender;

    ~Private()
    {
        // Releasing the handle can still send QUIT and call onDebug, so it happens while the
        // transcript exists.
        closeSender();
        zv::secureWipe(password);
    }

    void closeSender()
    {
        sender.reset();
        body.reset();
        recipients.reset();
        headers.reset();
    }

    CurlEasy newHandle();
    CURLcode perform(CURL* handle);
    void keepFailure(CURLcode result);
    bool prepareMail(CURL* handle, const MimeMessage& message);
};

// Returns a handle with everything set that the probe and a mail share. On failure it returns null
// and has already put the reason into responseText, so callers just return.
CurlEasy SmtpClient::Private::newHandle()
{
    initCurl();
    CurlEasy handle(curl_easy_init());
    const QByteArray url = smtpUrl(host, port);
    if (!handle || url.isEmpty()) {
        responseText = QStringLiteral("Invalid SMTP server '%1', port %2.").arg(host).arg(port);
        return CurlEasy();
    }
    CURL* h = handle.get();
    const long stepMs = static_cast<long>(stepTimeout.count());
    // This option takes whole seconds, so the time is rounded up: 1500 ms gives 2 and 1 ms gives
    // 1. Rounding down could give 0, which does not mean a short wait to libcurl.
    const long stepSeconds = std::max(1L, (stepMs + 999) / 1000);
    // The chain stops at the first option that libcurl refuses, and no handle is returned then.
    // Some options work only in pairs: onDebug is called only with VERBOSE on, and onProgress only
    // with NOPROGRESS off. CURLUSESSL_ALL makes the transfer fail when the server offers no
    // encryption, so a TLS connection never falls back to plain text.
    const bool optionsSet = curl_easy_setopt(h, CURLOPT_URL, url.constData()) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp") == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_VERBOSE, 1L) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onDebug) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_DEBUGDATA, &transcript) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, stepMs) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, stepSeconds) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, stepMs * kStepsPerExchange) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_USE_SSL,
                            connectionType == TlsConnection ? long(CURLUSESSL_ALL) : long(CURLUSESSL_NONE))
            == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancelled) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    bool trustSet = true;
    // Without a file of its own, a TLS connection uses libcurl's default certificates.
    if (connectionType == TlsConnection && !caFile.isEmpty()) {
        trustSet = curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, trustExtraCertificates) == CURLE_OK
            && curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &caFile) == CURLE_OK;
    }
    bool loginSet = true;
    if (credentialsSet) {
        loginSet = curl_easy_setopt(h, CURLOPT_USERNAME, user.constData()) == CURLE_OK
            && curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str()) == CURLE_OK;
    }
    if (!optionsSet || !trustSet || !loginSet) {
        responseText = QStringLiteral("The SMTP library lacks a needed feature.");
        return CurlEasy();
    }
    return handle;
}

CURLcode SmtpClient::Private::perform(CURL* handle)
{
    // Starts each exchange fresh, so that a reply from an earlier one cannot be reported as the
    // cause of this failure.
    transcript = Transcript();
    errorText[0] = '\0';
    // A cancel that is already requested ends the exchange before any connection is made, with the
    // same code as a cancel during it.
    if (cancelled && cancelled())
        return CURLE_ABORTED_BY_CALLBACK;
    return curl_easy_perform(handle);
}

void SmtpClient::Private::keepFailure(CURLcode result)
{
    // Comes first because a cancelled exchange may also have a server reply or an error text, and
    // neither is the reason it ended.
    if (result == CURLE_ABORTED_BY_CALLBACK) {
        responseText = QStringLiteral("Cancelled.");
        return;
    }
    // A refusal says more than libcurl's summary of it ("RCPT failed: 550"); a failure
    // without one (no connection, a bad certificate, a time-out) is libcurl's to tell.
    if (isFailureReply(transcript.lastReply))
        responseText = QString::fromUtf8(transcript.lastReply);
    else if (errorText[0] != '\0')
        responseText = QString::fromUtf8(errorText);
    else
        responseText = QString::fromUtf8(curl_easy_strerror(result));
}

// Appends to the headers and recipients, so both must be empty, which closeSender in sendMail
// ensures. After a failure they may be half filled; the next closeSender clears them.
bool SmtpClient::Private::prepareMail(CURL* handle, const MimeMessage& message)
{
    const QByteArray senderAddress = message.sender().address().toUtf8();
    // The part after the last '@', for the Message-ID: "a@b" gives "b". Without an '@' the index
    // is -1 and the whole address is used. Only an address ending in '@' leaves this empty, and
    // "localhost" is used then.
    const QByteArray domain = senderAddress.mid(senderAddress.lastIndexOf('@') + 1);
    bool ok = append(headers, dateHeader()) && append(headers, "From: " + message.sender().headerText());
    if (ok && !message.replyTo().address().isEmpty())
        ok = append(headers, "Reply-To: " + message.replyTo().headerText());
    if (ok && !message.recipients(MimeMessage::To).isEmpty())
        ok = append(headers, "To: " + addressList(message.recipients(MimeMessage::To)));
    if (ok && !message.recipients(MimeMessage::Cc).isEmpty())
        ok = append(headers, "Cc: " + addressList(message.recipients(MimeMessage::Cc)));
    // Bcc recipients are only in the envelope.
    ok = ok && append(headers, "Subject: " + mime::encodeHeaderWords(message.subject()))
        && append(headers, "Message-ID: <" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces) + '@'
                               + (domain.isEmpty() ? QByteArrayLiteral("localhost") : domain) + '>')
        // libcurl writes the body's boundary after this type.
        && append(headers, "Content-Type: " + message.content()->contentType());

    // The envelope lists each recipient of all three kinds, as the server delivers by this list
    // and not by the headers.
    for (const auto type : {MimeMessage::To, MimeMessage::Cc, MimeMessage::Bcc}) {
        for (const EmailAddress& recipient : message.recipients(type))
            ok = ok && append(recipients, '<' + recipient.address().toUtf8() + '>');
    }

    body.reset(curl_mime_init(handle));
    ok = ok && body && addParts(handle, body.get(), *message.content());
    // libcurl copies the sender string, so a temporary will do. It does not copy the two lists or
    // the body, which is why they are members.
    return ok && curl_easy_setopt(handle, CURLOPT_MAIL_FROM, QByteArray('<' + senderAddress + '>').constData()) == CURLE_OK
        && curl_easy_setopt(handle, CURLOPT_MAIL_RCPT, recipients.get()) == CURLE_OK
        && curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK
        && curl_easy_setopt(handle, CURLOPT_MIMEPOST, body.get()) == CURLE_OK
        && curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L) == CURLE_OK;
}

// Only stores the settings; a bad host or port shows up in connectToHost.
SmtpClient::SmtpClient(const QString& host, int port, ConnectionType connectionType)
    : d(std::make_unique<Private>())
{
    d->host = host;
    d->port = port;
    d->connectionType = connectionType;
}

SmtpClient::~SmtpClient() = default;

void SmtpClient::setUser(const QString& user)
{
    d->user = user.toUtf8();
    d->credentialsSet = true;
}

void SmtpClient::setPassword(const std::string& password)
{
    // Wiped before the assignment, which could otherwise leave the old password's bytes in freed
    // or unused memory.
    zv::secureWipe(d->password);
    d->password = password;
    d->credentialsSet = true;
}

void SmtpClient::setCaCertificatesFile(const QString& pemFile)
{
    d->caFile = pemFile.toLocal8Bit();
}

// Called during connectToHost and sendMail, on the thread that runs them, so it should return
// quickly.
void SmtpClient::setCancelCheck(std::function<bool()> cancelled)
{
    d->cancelled = std::move(cancelled);
}

void SmtpClient::setStepTimeout(std::chrono::milliseconds timeout)
{
    // At least 1 ms, because libcurl takes 0 as its own default time-out.
    d->stepTimeout = std::max(timeout, std::chrono::milliseconds(1));
}

// True means that the server was reached, even when it refused the login; login tells the two
// apart. The probe closes on return, so no connection stays open for sendMail.
bool SmtpClient::connectToHost()
{
    quit();
    d->responseText.clear();
    CurlEasy probe = d->newHandle();
    if (!probe)
        return false;
    // libcurl's connection set-up covers greeting, capabilities, STARTTLS and login;
    // the probe stops there and closes (QUIT) when it is released.
    if (curl_easy_setopt(probe.get(), CURLOPT_CONNECT_ONLY, 1L) != CURLE_OK) {
        d->responseText = QStringLiteral("The SMTP library lacks a needed feature.");
        return false;
    }
    const CURLcode result = d->perform(probe.get());
    // A failure after AUTH was sent is a login failure and is handled below. Any other failure
    // means there is no usable connection.
    if (result != CURLE_OK && d->transcript.phase != Phase::LoggingIn) {
        d->keepFailure(result);
        return false;
    }
    d->connected = true;
    if (result != CURLE_OK) {
        d->keepFailure(result);
    } else if (d->credentialsSet && !d->transcript.loginSent) {
        // libcurl skips the login when the server offers none.
        d->responseText = QStringLiteral("The server offers no login.");
    } else {
        // Stays false without credentials, and sendMail does not ask for a login then.
        d->loggedIn = d->credentialsSet;
    }
    return true;
}

// Sends nothing. After a refused login the response text is still the one connectToHost stored.
bool SmtpClient::login()
{
    if (d->connected && !d->credentialsSet)
        d->responseText = QStringLiteral("No user name or password was given.");
    return d->connected && d->loggedIn;
}

bool SmtpClient::sendMail(const MimeMessage& message)
{
    // Ends the previous mail's transfer first, since the new one reuses the same lists and body.
    d->closeSender();
    d->responseText.clear();
    if (!d->connected || (d->credentialsSet && !d->loggedIn)) {
        d->responseText = QStringLiteral("Not connected and logged in.");
        return false;
    }
    // Checked before a handle is made, so a bad message causes no network traffic.
    const QString problem = messageProblem(message);
    if (!problem.isEmpty()) {
        d->responseText = problem;
        return false;
    }
    // A new handle opens its own connection and logs in again, so this step can fail even after a
    // good connectToHost.
    d->sender = d->newHandle();
    if (!d->sender)
        return false;
    if (!d->prepareMail(d->sender.get(), message)) {
        d->responseText = QStringLiteral("The message could not be prepared.");
        return false;
    }
    const CURLcode result = d->perform(d->sender.get());
    if (result != CURLE_OK) {
        d->keepFailure(result);
        return false;
    }
    return true;
}

// Keeps the server settings, the credentials and the last response text, so connectToHost can be
// called again.
void SmtpClient::quit()
{
    d->closeSender();
    d->connected = false;
    d->loggedIn = false;
}

QString SmtpClient::getResponseText() const
{
    return d->responseText;
}
