#pragma once

#include "debug.h"

#include <QtGlobal>

// The one process-wide object of class T. Every process-wide object of the client
// follows the same rules through this base:
// - Its owner makes it and destroys it (the application object in the client, the
//   fixture in a test). The object enters itself here in its constructor and leaves
//   in its destructor; nothing else sets or clears it.
// - `T::instance()` is the object for code that runs only while it exists; calling it
//   when there is none stops the program.
// - `T::instanceOrNull()` is the object or null, for code that also runs without it
//   (plain unit tests, a service that is optional, code that runs before start-up
//   made it).
// - A second object while the first exists stops the program.
//
// Derive as `class X final : public QObject, public Singleton<X>`. GUI thread only.
template <typename T> class Singleton
{
public:
    static T* instance()
    {
        ZV_FATAL(sInstance);
        return instanceOrNull();
    }

    static T* instanceOrNull() { return static_cast<T*>(sInstance); }

protected:
    Singleton()
    {
        ZV_FATAL(!sInstance);
        sInstance = this;
    }

    ~Singleton()
    {
        if (sInstance == this)
            sInstance = nullptr;
    }

    Q_DISABLE_COPY_MOVE(Singleton)

private:
    // The base, not T: the derived part is not constructed yet when it is set.
    static inline Singleton* sInstance = nullptr;
};
