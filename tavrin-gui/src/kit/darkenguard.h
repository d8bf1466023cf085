#pragma once

#include "core/guihelpers.h"

// Darkens the main window for the lifetime of a modal dialog's run, and undarkens it
// also when the dialog's code leaves by an exception.
class DarkenGuard final
{
public:
    DarkenGuard() { darkenMainWindow(); }
    ~DarkenGuard() { undarkenMainWindow(); }
    DarkenGuard(const DarkenGuard&) = delete;
    DarkenGuard& operator=(const DarkenGuard&) = delete;
};
