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

namespace zv { class NetSocket; }
class LocalServer;
class LogWidget;
class StatusWidget;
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

protected:
    bool event(QEvent* event) override;

private:
    void chainHubs();
    void createServices(zv::NetSocket& localServerConnection);
    void destroyServices();
    void parseCommandLine(int argc, char** argv);

    std::unique_ptr<LocalServer> mLocalServer;
    std::unique_ptr<TransfersMonitor> mTransfersMonitor;
};

void connectStatusWidget(TavrinApplication* app, StatusWidget* bar);
void connectLogWidget(TavrinApplication* app, LogWidget* log);
