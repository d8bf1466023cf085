#include "statusrelay.h"

#include "debug.h"

StatusRelay* StatusRelay::sSingleton = nullptr;

StatusRelay::StatusRelay(QObject* parent)
    : QObject(parent)
{
    ZV_ASSERT(!sSingleton);
    sSingleton = this;
}

StatusRelay::~StatusRelay()
{
    if (sSingleton == this)
        sSingleton = nullptr;
}

StatusRelay* StatusRelay::instance()
{
    return sSingleton;
}
