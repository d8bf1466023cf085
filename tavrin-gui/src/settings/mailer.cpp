#include "mailer.h"

#include "debug.h"
#include "core/statusrelay.h"

Mailer* Mailer::sSingleton = nullptr;

Mailer::Mailer(QObject* parent)
    : QObject(parent)
{
    relayStatus(this);
}

Mailer::~Mailer()
{
    if (sSingleton == this)
        sSingleton = nullptr;
}

Mailer* Mailer::instance()
{
    ZV_FATAL(sSingleton);
    return sSingleton;
}

void Mailer::sendTransferNotification(const zv::tavrin::TransferId&, const Location::ID&)
{
}
