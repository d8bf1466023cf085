#pragma once

#include <QMutex>
#include <QThread>

#include <atomic>

// A thread that its owner may let go of while it still runs. The owner first makes the
// run end soon (interrupts whatever it waits in), then calls retire, which never waits:
// the object is deleted on its own thread's event loop (the GUI thread's) at once when
// the run has ended, else as soon as it ends. Objects to be retired are made with new
// and have no parent. No thread is ever terminated.
class RetirableThread : public QThread
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RetirableThread)

public:
    explicit RetirableThread(QObject* parent = nullptr);
    ~RetirableThread() override;

    // Lets go of the object; it must not be touched afterwards.
    void retire();
    // GUI thread, for an owner that needs the outcome of a run it interrupted: runs
    // events until the run has ended, so that the window stays responsive meanwhile.
    void waitForEnd();
    // The run that was started last has ended (true also for one never started).
    bool hasEnded() const;
    // Threads let go of and not yet deleted, in the whole process: for an end (of the
    // process, of a test) that wants to see them gone.
    static int retiredAlive();

private:
    // No run was ever started (a run in its last steps counts as started).
    bool neverStarted() const;

    // The two facts that decide who deletes the object: whichever comes second does.
    mutable QMutex mEndMutex;
    bool mEnded = false;
    bool mRetired = false;
    static std::atomic<int> sRetiredAlive;
};
