#pragma once

#include "application.h"
#include "statusmessage.h"

#include <QSettings>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QVector>

namespace zv { class NetSocket; }
class LogWidget;
class StatusWidget;

// Whether exported settings carry passwords.
enum SettingsWriteMode : int {
    WithPasswords = 0,
    WithoutPasswords = 1,
};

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
    void parseCommandLine(int argc, char** argv);
};

void connectStatusWidget(TavrinApplication* app, StatusWidget* bar);
void connectLogWidget(TavrinApplication* app, LogWidget* log);

// Copies every key of `from` into `to`; keys only in `to` stay.
void copySettings(const QSettings& from, QSettings& to);

// Writes rows[start, start + count) as the array `name`, at indices from 0; a count of
// -1, or one that runs past the last row, writes to the last row. The array's size is
// the number of rows written.
void writeSettingsArray(const QVector<QVariantMap>& rows, QSettings& settings,
                        const QString& name, int start, int count);
