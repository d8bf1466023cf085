#pragma once

#include "singleton.h"

#include <QObject>
#include <QSettings>

// Whether exported settings carry passwords.
enum SettingsWriteMode : int {
    WithPasswords = 0,
    WithoutPasswords = 1,
};

// Where the settings dialog announces a change, an import or an export of the
// application settings, and where every class that keeps settings of its own
// (locations, the dialog itself) listens. The application object chains these to
// its own signals of the same names. Made and owned by the application object;
// absent in plain unit tests. GUI thread only.
class SettingsEvents final : public QObject, public Singleton<SettingsEvents>
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SettingsEvents)

public:
    explicit SettingsEvents(QObject* parent);
    ~SettingsEvents() override;

signals:
    void applicationSettingsChanged();
    // By reference: a QSettings cannot be copied.
    void importSettingsRequested(QSettings& settings);
    void exportSettingsRequested(QSettings& settings, SettingsWriteMode mode);
};
