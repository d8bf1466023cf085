/*
 * Keeps one program-wide set of callbacks: install replaces it whole, and the other functions pass
 * their arguments on to the matching callback.
 */
#include "featuredialogs.h"

#include <utility>

namespace {

FeatureDialogs::Entries& installed()
{
    static FeatureDialogs::Entries entries;
    return entries;
}

} // namespace

void FeatureDialogs::install(Entries entries)
{
    installed() = std::move(entries);
}

void FeatureDialogs::runConnectionTest(const Location& location, QWidget* parent)
{
    // Calling an empty std::function throws std::bad_function_call, hence the test before the
    // call.
    if (installed().runConnectionTest)
        installed().runConnectionTest(location, parent);
}

void FeatureDialogs::openConnectionConsole(const Location& location, QWidget* window)
{
    if (installed().openConnectionConsole)
        installed().openConnectionConsole(location, window);
}

void FeatureDialogs::runNotificationEmailSettings(QWidget* parent)
{
    if (installed().runNotificationEmailSettings)
        installed().runNotificationEmailSettings(parent);
}
