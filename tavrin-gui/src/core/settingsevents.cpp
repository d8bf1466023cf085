/*
 * Passing `parent` to QObject ties this object's lifetime to it, while the Singleton base enters
 * and removes the instance.
 */
#include "settingsevents.h"

SettingsEvents::SettingsEvents(QObject* parent)
    : QObject(parent)
{
}

SettingsEvents::~SettingsEvents() = default;
