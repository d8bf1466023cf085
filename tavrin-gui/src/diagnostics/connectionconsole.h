#pragma once

#include "api/asyncapirequest.h"
#include "core/location.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QWaitCondition>

#include <optional>
#include <string>

// The short forms the console expands: alias -> the request text it stands for. Looked
// up by the exact, case-sensitive first word of a command.
const QHash<QString, QString>& consoleAliases();

// `command` with a leading alias replaced by its expansion, which is followed directly
// (no blank between) by whatever came after the first blank.
QString expandConsoleAlias(const QString& command);

// The worker of the connection console: a request thread with its own connection to one
// location that waits for one typed command at a time, expands an alias, sends the
// command as a raw request and hands back the outcome. The request name is escaped as
// a JSON string; the parameter text goes out exactly as typed, valid JSON or not.
//
// Thread contract: the owner (GUI thread) constructs it, connects resultAvailable and
// connectionEnded (both emitted on the console thread), and starts it; addRequest may
// be called at any time from the owner's thread. After a login the thread serves
// commands until it is stopped, also on a connection whose login was refused, so that
// the user sees what the server answers. A connection that cannot be made is retried by
// the base; when the attempts run out the thread ends, the waiting command is dropped
// and connectionEnded says why. The owner lets go of it with retireRequestThread.
class ConnectionConsole final : public AsyncAPIRequest
{
    Q_OBJECT

public:
    ConnectionConsole(const Location& location, const std::string& host, int port, const LoginCredentials& credentials);
    ~ConnectionConsole() override;

    // Also wakes the thread waiting for a command.
    void stop() override;

    const Location& location() const { return mLocation; }

public slots:
    // Replaces a command that is still waiting.
    void addRequest(std::string command);

signals:
    // Once per command: the request name, the parameter text, the response's success
    // flag (false when the connection failed), the server's message or the connection
    // error, and the result as pretty JSON (empty without one).
    void resultAvailable(QString commandName, QString commandParams, bool result, QString message, QString response);
    void requestAdded();
    // The thread ended without being stopped: no connection could be made.
    void connectionEnded(QString reason);

protected:
    void run() override;
    void runRequest(zv::tavrin::API& api) override;

private:
    // Waits for the next command; false when the thread is to stop.
    bool takeCommand(std::string& command);
    void sendCommand(zv::tavrin::API& api, const std::string& command);

    const Location mLocation;
    // A command waiting for the worker. Optional rather than "empty means none": an
    // empty command is sent too (as a request with an empty name).
    std::optional<std::string> mPendingRequest;
    QMutex mCommandMutex; // guards mPendingRequest
    QWaitCondition mCommandAdded;
};
