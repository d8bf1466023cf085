#pragma once

#include <QString>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class MimeMessage;

// Sends mail to one SMTP server. Built on libcurl, which speaks the protocol, upgrades
// the connection with STARTTLS, logs in (AUTH PLAIN or LOGIN) and encodes the message.
//
// One mail in three steps, each with its own outcome:
//   connectToHost  reaches the server, reads its greeting and capabilities and, for a
//                  TLS connection, upgrades it with STARTTLS; with a user name or a
//                  password set it also logs in (the login belongs to libcurl's
//                  connection set-up) and keeps that outcome for login;
//   login          the outcome of that login;
//   sendMail       sends the message on a fresh connection of the same kind;
//   quit           closes what is open (also done by the destructor).
// Every step is bounded: a connection attempt and each wait for a reply by the step
// time-out, a whole exchange by a small multiple of it. Blocking; one thread at a time.
class SmtpClient final
{
    Q_DISABLE_COPY_MOVE(SmtpClient)

public:
    enum ConnectionType {
        TcpConnection = 0,  // plain TCP
        TlsConnection = 2,  // plain TCP upgraded with STARTTLS, which must succeed
    };

    static constexpr std::chrono::milliseconds defaultStepTimeout{10000};

    SmtpClient(const QString& host, int port, ConnectionType connectionType);
    ~SmtpClient();

    void setUser(const QString& user);
    // Held until the client is destroyed, then wiped.
    void setPassword(const std::string& password);
    // A PEM file of certificates trusted besides the system's (for TLS connections).
    void setCaCertificatesFile(const QString& pemFile);
    void setStepTimeout(std::chrono::milliseconds timeout);
    // Asked about once a second and more often while data moves, from the thread that
    // runs the exchange: once it returns true the step in progress gives up
    // ("Cancelled."), and so does every later one.
    void setCancelCheck(std::function<bool()> cancelled);

    bool connectToHost();
    bool login();
    bool sendMail(const MimeMessage& message);
    void quit();

    // The server's last reply to the step that failed, or the reason the step failed
    // when the server gave none.
    QString getResponseText() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
