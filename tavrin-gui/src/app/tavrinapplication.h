#pragma once

#include "application.h"
#include "core/settingsevents.h"
#include "core/statusmessage.h"

#include <QSettings>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QVector>

#include <memory>
#include <optional>
#include <string>

namespace zv { class NetSocket; }
class LocalServer;
class LogWidget;
class StatusWidget;
class ReceiveCredentialKeeper;
class TransfersMonitor;

// The client's application object: it names the settings store, registers the types
// that cross threads, reads the command line, owns the process-wide objects, is the
// hub of all status reports, turns file-open events into `url`, and keeps an
// exception thrown by an event handler from ending the event loop.
//
// The process-wide objects (core/singleton.h) it makes, in this order: the status
// relay and the settings hub, the Local server session, the transfers monitor, the
// location model and its proxy, the mailer. It destroys the transfers monitor
// (after keeping its history) and the Local server session first; the others are
// its children and go with it.
class TavrinApplication final : public zv::Application
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TavrinApplication)

public:
    // `localServerConnection` is the client end of the Local server's socket pair; the
    // Local server session takes it over. Throws zv::tavrin::APIError when that
    // session cannot be set up.
    TavrinApplication(int& argc, char** argv, const QString& resourcesFolder,
                      zv::NetSocket& localServerConnection);
    ~TavrinApplication() override;

    // The running application object; instance() requires one, instanceOrNull() is
    // null without one (for example under a plain test application).
    static TavrinApplication* instance();
    static TavrinApplication* instanceOrNull();

    bool notify(QObject* receiver, QEvent* event) override;

    // The text of the command line's "--url" option, when there is one; option errors
    // are logged with the options' help. Also read by a second start, which hands the
    // URL to the running client (SingleInstance) before any application object exists.
    static std::optional<std::string> commandLineUrl(int argc, char** argv);

    // A URL handed over by a later start: opened like the command line's, and the
    // window asked to come to the front.
    void openHandedOverUrl(const QString& text);

signals:
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);
    void applicationSettingsChanged();
    // By reference: a QSettings cannot be copied.
    void importSettingsRequested(QSettings& settings);
    void exportSettingsRequested(QSettings& settings, SettingsWriteMode mode);
    void url(QUrl url);
    // A later start of the client asks the window to come to the front.
    void raiseRequested();

protected:
    bool event(QEvent* event) override;

private:
    void chainHubs();
    void createServices(zv::NetSocket& localServerConnection);
    void destroyServices();
    // Posts a valid URL as a file-open event (it reaches `url` from the event loop);
    // anything else is logged.
    void openUrlText(const std::string& text);

    std::unique_ptr<LocalServer> mLocalServer;
    std::unique_ptr<TransfersMonitor> mTransfersMonitor;
    // After the monitor, whose lists it reads: made after it, gone before it.
    std::unique_ptr<ReceiveCredentialKeeper> mCredentialKeeper;
};

void connectStatusWidget(TavrinApplication* app, StatusWidget* bar);
void connectLogWidget(TavrinApplication* app, LogWidget* log);
