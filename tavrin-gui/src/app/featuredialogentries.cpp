/*
 * Registers the callbacks that open feature dialogs; the connection test runs to its end inside
 * the call, while the console stays open after it.
 */
#include "featuredialogentries.h"

#include "core/featuredialogs.h"
#include "core/location.h"
#include "diagnostics/connectionconsoledialog.h"
#include "diagnostics/connectiontestdialog.h"
#include "settings/settingsdialog.h"

void installFeatureDialogs()
{
    FeatureDialogs::Entries entries;
    entries.runConnectionTest = [](const Location& location, QWidget* parent) {
        ConnectionTestDialog dialog(parent);
        dialog.setLocation(location);
        dialog.exec();
    };
    entries.openConnectionConsole = [](const Location& location, QWidget* window) {
        // Made with new because show returns at once: a local object would be destroyed as soon as
        // the callback ended.
        auto* console = new ConnectionConsoleDialog(location, window, Qt::Window);
        console->show();
    };
    entries.runNotificationEmailSettings = [](QWidget* parent) {
        SettingsDialog::run(parent, SettingsDialog::NotificationEmailSection);
    };
    FeatureDialogs::install(std::move(entries));
}
