/*
 * Runs a mail server as a child process and turns the files it writes into JSON and bytes for the
 * test to check. The constructor blocks until the child prints its port; if that fails, port()
 * stays 0 and error() tells why, so a test checks the port first. A temporary folder links the two
 * processes: the child stores numbered messages there, waitForMessage polls for one and
 * messageCount counts them. parse needs no running server: it hands the raw message to a second
 * Python script. The destructor stops the child, after which the folder is removed.
 */
#pragma once
// Starts the test SMTP server (smtpserver.py beside this file, on Debian's
// python3-aiosmtpd) on 127.0.0.1 for one test, and reads what it received. With TLS
// it serves STARTTLS with a certificate for 127.0.0.1 signed by a throw-away CA that
// the client is then told to trust (caFile).

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

// Debian's interpreter, which python3-aiosmtpd is installed for (a python3 earlier
// on the PATH may be another).
#define TAVRIN_TEST_PYTHON "/usr/bin/python3"

class SmtpTestServer final
{
public:
    // The defaults, as in SmtpTestServer server({}), give a plain server without a login.
    struct Options {
        bool tls = false;
        QString user;  // with a user, the server requires nothing but offers AUTH
        QString password;
    };

    struct Received {
        QJsonObject envelope;  // "from", "to", "authenticated", "encrypted"
        QByteArray message;

        // The envelope's recipients ("to").
        QStringList recipients() const
        {
            QStringList list;
            // A missing "to" gives an empty list, so a comparison with the expected recipients
            // fails instead of crashing.
            for (const QJsonValue& value : envelope.value(QStringLiteral("to")).toArray())
                list << value.toString();
            return list;
        }
    };

    // Reports failure through mPort and mError and does not throw. The early returns leave mPort
    // at 0 and the child unstarted.
    explicit SmtpTestServer(const Options& options)
    {
        if (!mDir.isValid()) {
            mError = QStringLiteral("no temporary folder");
            return;
        }
        QDir().mkpath(mailFolder());
        QStringList args{script(), QStringLiteral("--folder"), mailFolder()};
        if (options.tls) {
            // The certificate files have to exist before the child starts, since their paths are
            // among its arguments.
            if (!makeCertificates())
                return;
            args << QStringLiteral("--tls-cert") << path("server.pem") << QStringLiteral("--tls-key")
                 << path("server.key");
        }
        // Tests for null, not empty: a default QString adds no arguments, while an empty but
        // non-null user would still be passed on.
        if (!options.user.isNull())
            args << QStringLiteral("--user") << options.user << QStringLiteral("--password") << options.password;
        // Kept apart so that a warning on standard error can't get in front of the PORT line,
        // which must open the output.
        mProcess.setProcessChannelMode(QProcess::SeparateChannels);
        mProcess.start(QStringLiteral(TAVRIN_TEST_PYTHON), args);
        QElapsedTimer timer;
        timer.start();
        QByteArray out;
        // Waits in slices of 100 ms for a complete line, for at most about 20 seconds, and stops
        // early if the child exits. The output is collected because the line may arrive in pieces.
        while (!out.contains('\n') && timer.elapsed() < 20000 && mProcess.state() != QProcess::NotRunning) {
            mProcess.waitForReadyRead(100);
            out += mProcess.readAllStandardOutput();
        }
        // For "PORT 40123\n", mid(5) and trimmed() leave "40123". Text that isn't a number
        // converts to 0, which the next check treats as a failed start.
        if (out.startsWith("PORT "))
            mPort = static_cast<quint16>(out.mid(5).trimmed().toUInt());
        if (mPort == 0)
            mError = QString::fromUtf8(out + mProcess.readAllStandardError());
    }

    ~SmtpTestServer()
    {
        if (mProcess.state() != QProcess::NotRunning) {
            // Waits after the kill so that the child no longer writes to the folder when mDir
            // removes it.
            mProcess.kill();
            mProcess.waitForFinished(5000);
        }
    }

    quint16 port() const { return mPort; }
    const QString& error() const { return mError; }
    QString caFile() const { return path("ca.pem"); }
    // A folder that outlives nothing: removed with the server.
    QString folder() const { return mDir.path(); }

    // The n-th message (from 1), once the server has stored it.
    bool waitForMessage(int n, Received& received, int timeoutMs = 15000) const
    {
        // Message 1 is the pair mail/1.json with the envelope and mail/1.eml with the message.
        const QString base = mailFolder() + QLatin1Char('/') + QString::number(n);
        QElapsedTimer timer;
        timer.start();
        // The .json file is the signal. The .eml must be there by then, since a file that can't be
        // opened makes the call return false without another try.
        while (!QFile::exists(base + QStringLiteral(".json"))) {
            if (timer.elapsed() > timeoutMs)
                return false;
            QThread::msleep(20);
        }
        QFile envelope(base + QStringLiteral(".json"));
        QFile message(base + QStringLiteral(".eml"));
        if (!envelope.open(QIODevice::ReadOnly) || !message.open(QIODevice::ReadOnly))
            return false;
        received.envelope = QJsonDocument::fromJson(envelope.readAll()).object();
        received.message = message.readAll();
        return true;
    }

    // Counts the .json files, one for each message, as they are at this moment; it does not wait
    // for a delivery still under way.
    int messageCount() const
    {
        return QDir(mailFolder()).entryList({QStringLiteral("*.json")}, QDir::Files).size();
    }

    // The message as Python's e-mail parser reads it: "headers" (decoded), "type",
    // "defects" (a count) and "parts" (each leaf's "type", "charset" and decoded
    // "text", in order).
    static QJsonObject parse(const QByteArray& message)
    {
        QProcess reader;
        reader.start(QStringLiteral(TAVRIN_TEST_PYTHON), {script("readmail.py")});
        reader.write(message);
        // Closing the channel gives the script its end of input; without that, a script reading to
        // the end would wait until the time-out. A time-out or unreadable output yields an empty
        // object.
        reader.closeWriteChannel();
        if (!reader.waitForFinished(20000))
            return QJsonObject();
        return QJsonDocument::fromJson(reader.readAllStandardOutput()).object();
    }

private:
    // TAVRIN_SOURCE_DIR must name the root of the source tree; the scripts are run from there and
    // not copied.
    static QString script(const char* name = "smtpserver.py")
    {
        return QString::fromLocal8Bit(qgetenv("TAVRIN_SOURCE_DIR")) + QStringLiteral("/smtpclient/tests/")
            + QLatin1String(name);
    }

    QString path(const char* name) const { return mDir.filePath(QLatin1String(name)); }
    QString mailFolder() const { return mDir.filePath(QStringLiteral("mail")); }

    bool openssl(const QStringList& args)
    {
        QProcess tool;
        // Merged so that the tool's complaints, written to standard error, end up in mError
        // through readAll.
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(QStringLiteral("openssl"), args);
        if (tool.waitForFinished(30000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0)
            return true;
        mError = QStringLiteral("openssl %1: %2").arg(args.join(QLatin1Char(' ')), QString::fromUtf8(tool.readAll()));
        return false;
    }

    bool makeCertificates()
    {
        QFile extensions(path("server.ext"));
        if (!extensions.open(QIODevice::WriteOnly)
            || extensions.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n") < 0)
            return false;
        // Flushes the text to disk before openssl, another process, reads it.
        extensions.close();
        // Shared by both key-making calls. -nodes leaves the keys without a passphrase, so nothing
        // prompts for one.
        const QStringList key{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                              QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
        return openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + key
                       + QStringList{QStringLiteral("-keyout"), path("ca.key"), QStringLiteral("-out"),
                                     path("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                     QStringLiteral("-subj"), QStringLiteral("/CN=Tavrin test mail CA")})
            && openssl(QStringList{QStringLiteral("req")} + key
                       + QStringList{QStringLiteral("-keyout"), path("server.key"), QStringLiteral("-out"),
                                     path("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")})
            && openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), path("server.csr"),
                        QStringLiteral("-CA"), path("ca.pem"), QStringLiteral("-CAkey"), path("ca.key"),
                        QStringLiteral("-set_serial"), QStringLiteral("2"), QStringLiteral("-days"),
                        QStringLiteral("2"), QStringLiteral("-extfile"), path("server.ext"),
                        QStringLiteral("-out"), path("server.pem")});
    }

    // Declared before mProcess and so destroyed after it: the folder goes last.
    QTemporaryDir mDir;
    QProcess mProcess;
    quint16 mPort = 0;
    QString mError;
};
