#pragma once

#include "application.h"
#include "core/settingsevents.h"
#include "core/statusmessage.h"

#include <QSettings>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QVector>

namespace zv { class NetSocket; }
class LogWidget;
class StatusWidget;

// The client's application object: it names the settings store, registers the types
// that cross threads, reads the command line, owns the process-wide objects, is the
// hub of all status reports, turns file-open events into `url`, and keeps an
// exception thrown by an event handler from ending the event loop.
class TavrinApplication final : public zv::Application
{
    Q_OBJECT

public:
    // `localServerConnection` is the client end of the Local server's socket pair; the
    // Local server session takes it over. Throws zv::tavrin::APIError when that
    // session cannot be set up.
    TavrinApplication(int& argc, char** argv, const QString& resourcesFolder,
                      zv::NetSocket& localServerConnection);
    ~TavrinApplication() override;

    // The running application object, or null (for example under a plain test app).
    static TavrinApplication* instance();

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
    void parseCommandLine(int argc, char** argv);
};

void connectStatusWidget(TavrinApplication* app, StatusWidget* bar);
void connectLogWidget(TavrinApplication* app, LogWidget* log);
