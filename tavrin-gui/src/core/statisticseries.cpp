/*
 * Appends go to both series, and a long `display` is then replaced by a reduced copy of `raw`.
 */
#include "statisticseries.h"

StatisticSeries::StatisticSeries(const std::string& name)
    : raw(name)
    , display(name)
{
}

void StatisticSeries::addStatisticPoint(double x, double y)
{
    raw.addPoint(x, y);
    display.addPoint(x, y);
}

bool StatisticSeries::decimate()
{
    if (raw.points.size() <= kDecimateAbove)
        return false;
    // Made from the full `raw`, not the previous `display`, so losses do not add up.
    display = raw.decimated();
    return true;
}
