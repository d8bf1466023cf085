/*
 * Passes status messages, warnings, errors and notifications on to the application object if one
 * exists at construction, and holds the pointer that instance() returns. Transfer notifications
 * are accepted without any action.
 */
#include "mailer.h"

#include "debug.h"
#include "tavrinapplication.h"

Mailer* Mailer::sSingleton = nullptr;

Mailer::Mailer(QObject* parent)
    : QObject(parent)
{
    if (TavrinApplication* app = TavrinApplication::instance()) {
        connect(this, &Mailer::statusMessage, app, &TavrinApplication::statusMessage);
        connect(this, &Mailer::statusWarning, app, &TavrinApplication::statusWarning);
        connect(this, &Mailer::statusError, app, &TavrinApplication::statusError);
        connect(this, &Mailer::statusNotification, app, &TavrinApplication::statusNotification);
    }
}

Mailer::~Mailer()
{
    // Destroying some other instance leaves the shared pointer alone.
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
