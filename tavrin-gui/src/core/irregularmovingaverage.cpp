/*
 * Folds samples into a running average, fading the past exponentially with the distance between
 * them.
 */
#include "irregularmovingaverage.h"

#include <cmath>

void IrregularMovingAverage::update(double value, double dt)
{
    if (dt == 0.0) {
        output = value;
    } else {
        const double a = dt / tau;
        const double mu = std::exp(-a);
        const double nu = (1.0 - mu) / a;
        // The three weights add up to 1, so a constant input leaves the output at that constant.
        output = mu * output + (nu - mu) * lastValue + (1.0 - nu) * value;
    }
    lastValue = value;
}
