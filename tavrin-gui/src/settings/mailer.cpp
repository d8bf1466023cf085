#include "mailer.h"

#include "core/statusrelay.h"

Mailer::Mailer(QObject* parent)
    : QObject(parent)
{
    relayStatus(this);
}

Mailer::~Mailer() = default;

void Mailer::sendTransferNotification(const zv::tavrin::TransferId&, const Location::ID&)
{
}
