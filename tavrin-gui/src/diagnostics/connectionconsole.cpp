#include "connectionconsole.h"

#include "core/servertext.h"
#include "jsonnode.h"
#include "jsonwriter.h"

#include <QMutexLocker>

#include <utility>

using zv::tavrin::API;

namespace {

const QChar kBlank = QLatin1Char(' ');

// `text` written as the inside of a JSON string: quotes, backslashes and control
// characters escaped, so that a typed name cannot break the request apart.
std::string jsonStringContent(const std::string& text)
{
    zv::JsonWriter writer;
    writer.String(text);
    const std::string quoted = writer.text();
    return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : std::string();
}

} // namespace

const QHash<QString, QString>& consoleAliases()
{
    static const QHash<QString, QString> aliases {
        {QStringLiteral("i"), QStringLiteral("getServerInfo")},
        {QStringLiteral("r"), QStringLiteral("getRequestResult \"requestId\":")},
        {QStringLiteral("ds"), QStringLiteral("send.getDestinations")},
        {QStringLiteral("xs"), QStringLiteral("send.getTransfers")},
        {QStringLiteral("ms"), QStringLiteral("send.getManifests")},
        {QStringLiteral("d"), QStringLiteral("send.getDestination \"destinationId\":")},
        {QStringLiteral("x"), QStringLiteral("send.getTransfer \"transferId\":")},
        {QStringLiteral("m"), QStringLiteral("send.getManifest \"manifestId\":")},
    };
    return aliases;
}

QString expandConsoleAlias(const QString& command)
{
    const auto alias = consoleAliases().constFind(command.section(kBlank, 0, 0));
    if (alias == consoleAliases().constEnd())
        return command;
    return alias.value() + command.section(kBlank, 1);
}

ConnectionConsole::ConnectionConsole(const Location& location, const std::string& host, int port,
                                     const LoginCredentials& credentials)
    : AsyncAPIRequest("connection console", host, port, credentials)
    , mLocation(location)
{
    mRepeat = true;
    mFixedRate = false;
}

ConnectionConsole::~ConnectionConsole()
{
    // stop reaches members of this class.
    shutdownRequestThread(this);
}

void ConnectionConsole::addRequest(std::string command)
{
    QMutexLocker lock(&mCommandMutex);
    mPendingRequest = std::move(command);
    emit requestAdded();
    mCommandAdded.wakeAll();
}

void ConnectionConsole::stop()
{
    AsyncAPIRequest::stop();
    // Under the mutex: the worker either sees the request before it waits or is
    // waiting already and is woken.
    QMutexLocker lock(&mCommandMutex);
    mCommandAdded.wakeAll();
}

void ConnectionConsole::run()
{
    AsyncAPIRequest::run();
    {
        // Nobody is told about a command that was never sent: the owner reports the end.
        QMutexLocker lock(&mCommandMutex);
        mPendingRequest.reset();
    }
    if (!isInterruptionRequested())
        emit connectionEnded(serverText(mLastError));
}

void ConnectionConsole::runRequest(API& api)
{
    // Every command of the session is served in this one pass: the base ends its
    // passes after a refused login, but the console goes on sending.
    std::string command;
    while (takeCommand(command))
        sendCommand(api, command);
}

bool ConnectionConsole::takeCommand(std::string& command)
{
    QMutexLocker lock(&mCommandMutex);
    while (!mPendingRequest && !isInterruptionRequested())
        mCommandAdded.wait(&mCommandMutex);
    if (isInterruptionRequested())
        return false;
    command = std::move(*mPendingRequest);
    mPendingRequest.reset();
    return true;
}

void ConnectionConsole::sendCommand(API& api, const std::string& command)
{
    const QString expanded = expandConsoleAlias(QString::fromStdString(command));
    const QString name = expanded.section(kBlank, 0, 0);
    const QString params = expanded.section(kBlank, 1);
    const std::string request = API::buildRawRequest(jsonStringContent(name.toStdString()), params.toStdString());
    try {
        ApiResponse response;
        const bool sent = api.sendRequest(request, &response);
        QString json;
        if (sent && !response.result.isUndefined()) {
            zv::JsonWriter writer;
            writer << response.result;
            json = QString::fromStdString(writer.text());
        }
        emit resultAvailable(name, params, response.success, serverText(response.message), json);
    } catch (const zv::tavrin::APIError& error) {
        const QString text = serverText(error.what());
        emit resultAvailable(name, params, false, text.isEmpty() ? QStringLiteral("Unknown exception") : text,
                             QString());
    }
}
