#pragma once
// Keeps a child's end from its parent, as a thread of the child stuck in a file
// system that does not answer does: a helper process attaches to the child as its
// tracer and never waits for it, so that once killed the child stays uncollectable
// by its parent until the hold is released. The helper ends with the test process.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

class ReapHold final {
public:
    explicit ReapHold(pid_t child)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        mHelper = ::fork();
        if (mHelper == 0) {
            ::close(ready[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const char attached = ::ptrace(PTRACE_SEIZE, child, nullptr, nullptr) == 0 ? 1 : 0;
            (void)!::write(ready[1], &attached, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char attached = 0;
        mHolding = mHelper > 0 && ::read(ready[0], &attached, 1) == 1 && attached == 1;
        ::close(ready[0]);
    }
    ~ReapHold() { release(); }
    ReapHold(const ReapHold&) = delete;
    ReapHold& operator=(const ReapHold&) = delete;

    bool holding() const { return mHolding; }

    // Ends the helper: the child, detached, can be collected again.
    void release()
    {
        if (mHelper <= 0)
            return;
        ::kill(mHelper, SIGKILL);
        ::waitpid(mHelper, nullptr, 0);
        mHelper = -1;
        mHolding = false;
    }

private:
    pid_t mHelper = -1;
    bool mHolding = false;
};
