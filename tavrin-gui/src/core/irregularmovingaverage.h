#pragma once

// An exponential moving average for samples that arrive at uneven distances (the
// operator with linear interpolation between samples). `tau` is the time constant in
// the unit of the distances passed to update.
struct IrregularMovingAverage
{
    // One sample `value`, `dt` after the previous one; dt 0 restarts at the value.
    void update(double value, double dt);

    double tau = 0.0;
    double lastValue = 0.0;
    double output = 0.0;
};
