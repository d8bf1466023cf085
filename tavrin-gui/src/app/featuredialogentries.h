#pragma once

// Installs the dialogs of diagnostics and settings that the locations folder opens
// through core/featuredialogs.h. The application object does it at start-up; a test
// that opens these dialogs without one calls it in its set-up.
void installFeatureDialogs();
