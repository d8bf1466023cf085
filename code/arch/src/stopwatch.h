#pragma once

namespace zv {

// Accumulates the time of every start-stop pair, in microseconds.
class StopWatch final {
public:
    StopWatch() = default;

    void start();
    void stop();

    double total() const { return mTotal; }
    bool running() const { return mRunning; }

private:
    double mStart = 0.0;
    double mTotal = 0.0;
    bool mRunning = false;
};

}  // namespace zv
