#pragma once

#include "graphseries.h"

#include <cstddef>
#include <string>

// One statistic of a transfer: every point received (`raw`) and the reduced copy the
// graphs draw (`display`). Points go to both; `decimate` before each batch of appends
// keeps `display` near kDecimatedPoints however long the transfer runs.
struct StatisticSeries
{
    // `display` is rebuilt from `raw` once `raw` holds more points than this.
    static constexpr std::size_t kDecimateAbove = 540;

    StatisticSeries() = default;
    explicit StatisticSeries(const std::string& name);

    void addStatisticPoint(double x, double y);
    // True when `display` was rebuilt.
    bool decimate();

    GraphSeries raw;
    GraphSeries display;
};
