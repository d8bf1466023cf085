#include "settingsevents.h"

#include "debug.h"

SettingsEvents* SettingsEvents::sSingleton = nullptr;

SettingsEvents::SettingsEvents(QObject* parent)
    : QObject(parent)
{
    ZV_ASSERT(!sSingleton);
    sSingleton = this;
}

SettingsEvents::~SettingsEvents()
{
    if (sSingleton == this)
        sSingleton = nullptr;
}

SettingsEvents* SettingsEvents::instance()
{
    return sSingleton;
}
