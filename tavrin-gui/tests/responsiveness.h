#pragma once
// Watches the GUI thread while a test runs something slow elsewhere: a timer on the
// GUI thread ticks every kTickMs, and the longest gap beyond that is how long the
// thread was kept from its events. A GUI thread that waits on the network or on
// another thread shows as a gap of seconds (a step time-out, a lookup, a thread's stop
// wait); the bound leaves room for what the GUI thread rightly does in between on a
// loaded machine under the sanitizers, such as building and showing a dialog, which
// took close to 300 ms there.

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

class GuiResponsiveness final
{
public:
    static constexpr int kTickMs = 20;
    static constexpr qint64 kMaxLateMs = 1000;

    GuiResponsiveness()
    {
        mTimer.setInterval(kTickMs);
        QObject::connect(&mTimer, &QTimer::timeout, [this] { tick(); });
        mClock.start();
        mTimer.start();
    }

    // The longest the timer has been late so far, the running gap included.
    qint64 worstLateMs() const { return std::max(mWorst, mClock.elapsed() - mLast - kTickMs); }
    bool responsive() const { return worstLateMs() <= kMaxLateMs; }

private:
    void tick()
    {
        const qint64 now = mClock.elapsed();
        mWorst = std::max(mWorst, now - mLast - kTickMs);
        mLast = now;
    }

    QTimer mTimer;
    QElapsedTimer mClock;
    qint64 mLast = 0;
    qint64 mWorst = 0;
};
