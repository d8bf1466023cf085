#include "statusrelay.h"

StatusRelay::StatusRelay(QObject* parent)
    : QObject(parent)
{
}

StatusRelay::~StatusRelay() = default;
