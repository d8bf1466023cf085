#pragma once

#include <functional>

class Location;
class QWidget;

// The dialogs of higher feature folders that the locations folder opens: the
// connection test and console of diagnostics and the e-mail section of the settings
// dialog. Locations sit below both, so the location dialog, list and selector reach
// these dialogs through here; app/ installs the entries at start-up (and a test that
// opens them installs the same ones). An entry that was not installed does nothing.
// GUI thread only.
class FeatureDialogs final
{
public:
    struct Entries
    {
        // Runs the connection test of `location` as a modal dialog over `parent`.
        std::function<void(const Location& location, QWidget* parent)> runConnectionTest;
        // Opens the connection console of `location` as a window of `window` and
        // returns at once; the console deletes itself when closed.
        std::function<void(const Location& location, QWidget* window)> openConnectionConsole;
        // Runs the settings dialog on its section of notification e-mail over `parent`.
        std::function<void(QWidget* parent)> runNotificationEmailSettings;
    };

    FeatureDialogs() = delete;

    static void install(Entries entries);

    static void runConnectionTest(const Location& location, QWidget* parent);
    static void openConnectionConsole(const Location& location, QWidget* window);
    static void runNotificationEmailSettings(QWidget* parent);
};
