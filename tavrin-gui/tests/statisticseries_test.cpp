// The series of the transfer statistics: interpolation, the short least-squares
// extrapolation, the reduction to 480 points for drawing, and the moving average for
// unevenly spaced samples.
#include "core/graphseries.h"
#include "core/irregularmovingaverage.h"
#include "core/statisticseries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

GraphSeries seriesOf(const std::vector<GraphSeries::Point>& points)
{
    GraphSeries series("test");
    for (const auto& [x, y] : points)
        series.addPoint(x, y);
    return series;
}

// A wave with a spike, so that a reduction that drops the wrong points shows.
GraphSeries wave(std::size_t count)
{
    GraphSeries series("wave");
    for (std::size_t i = 0; i < count; ++i)
        series.addPoint(static_cast<double>(i) * 0.5, std::sin(static_cast<double>(i) / 7.0) * 100.0 + (i == count / 3 ? 5000.0 : 0.0));
    return series;
}

TEST(GraphSeries, EmptySeriesHasInvertedExtentsAndADefaultName)
{
    const GraphSeries unnamed;
    EXPECT_EQ(unnamed.name, "unnamed");
    EXPECT_TRUE(unnamed.points.empty());
    EXPECT_EQ(unnamed.minX, std::numeric_limits<double>::max());
    EXPECT_EQ(unnamed.maxY, -std::numeric_limits<double>::max());

    GraphSeries series("rate");
    series.addPoint(3.0, -2.0);
    series.addPoint(1.0, 7.0);
    EXPECT_EQ(series.minX, 1.0);
    EXPECT_EQ(series.maxX, 3.0);
    EXPECT_EQ(series.minY, -2.0);
    EXPECT_EQ(series.maxY, 7.0);
    series.reset();
    EXPECT_EQ(series.name, "unnamed");
    EXPECT_TRUE(series.points.empty());
    EXPECT_EQ(series.maxX, -std::numeric_limits<double>::max());
}

// A series, a place on it and the value expected there.
struct PointCase {
    const char* name;
    std::vector<GraphSeries::Point> points;
    double x;
    double value;
};

TEST(GraphSeries, ValueAtInterpolatesBetweenNeighbours)
{
    const PointCase cases[] = {
        {"empty", {}, 5.0, 0.0},
        {"one point, left", {{4.0, 7.0}}, -100.0, 7.0},
        {"one point, right", {{4.0, 7.0}}, 100.0, 7.0},
        {"left of the first", {{0.0, 10.0}, {2.0, 30.0}}, -1.0, 10.0},
        {"right of the last", {{0.0, 10.0}, {2.0, 30.0}}, 3.0, 30.0},
        {"halfway", {{0.0, 10.0}, {2.0, 30.0}}, 1.0, 20.0},
        {"on a point", {{0.0, 10.0}, {2.0, 30.0}, {4.0, 0.0}}, 2.0, 30.0},
        {"second segment", {{0.0, 10.0}, {2.0, 30.0}, {4.0, 0.0}}, 3.0, 15.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(seriesOf(c.points).valueAt(c.x), c.value) << c.name;
}

TEST(GraphSeries, ExtrapolationFollowsTheLastThreePoints)
{
    const PointCase cases[] = {
        {"empty", {}, 5.0, 0.0},
        {"single point", {{4.0, 7.0}}, 100.0, 7.0},
        {"two points use both", {{0.0, 1.0}, {1.0, 3.0}}, 3.0, 7.0},
        {"only the last three count", {{0.0, 10.0}, {1.0, 1.0}, {2.0, 2.0}, {3.0, 3.0}}, 5.0, 5.0},
        {"points on one x give their mean", {{0.0, 9.0}, {2.0, 1.0}, {2.0, 2.0}, {2.0, 6.0}}, 10.0, 3.0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(seriesOf(c.points).extrapolate(c.x), c.value, 1e-9) << c.name;
}

TEST(GraphSeries, FitLineClampsItsRange)
{
    const GraphSeries series = seriesOf({{0.0, 1.0}, {1.0, 3.0}, {2.0, 5.0}});
    const auto whole = series.fitLine(-5, 99);
    EXPECT_DOUBLE_EQ(whole.first, 2.0);
    EXPECT_DOUBLE_EQ(whole.second, 1.0);
    const auto none = series.fitLine(2, 1);
    EXPECT_EQ(none.first, 0.0);
    EXPECT_EQ(none.second, 0.0);
    const auto one = series.fitLine(1, 1);
    EXPECT_EQ(one.first, 0.0);
    EXPECT_EQ(one.second, 3.0);
    EXPECT_FALSE(std::isnan(seriesOf({{1.0, 4.0}, {1.0, 8.0}}).extrapolate(2.0)));
}

TEST(GraphSeries, DecimatedKeeps480PointsWithBothEnds)
{
    for (const std::size_t count : {std::size_t(480), std::size_t(481), std::size_t(541), std::size_t(5000)}) {
        const GraphSeries input = wave(count);
        const GraphSeries reduced = input.decimated();
        EXPECT_EQ(reduced.name, "wave");
        EXPECT_EQ(reduced.points.size(), std::min<std::size_t>(count, 480)) << count;
        EXPECT_EQ(reduced.points.front(), input.points.front()) << count;
        EXPECT_EQ(reduced.points.back(), input.points.back()) << count;
        // Points stay in order and come from the input; the spike survives.
        for (std::size_t i = 1; i < reduced.points.size(); ++i)
            EXPECT_LT(reduced.points[i - 1].first, reduced.points[i].first) << count;
        EXPECT_EQ(reduced.maxY, input.maxY) << count;
        EXPECT_EQ(reduced.emptyValue, 0.0);
    }
    EXPECT_EQ(wave(480).decimated().points, wave(480).points);
}

// Each bucket's triangle starts at the point kept for the bucket before. 481 points
// leave one bucket of two, the last one, whose anchor is point 477 on the flat line:
// the farther point off that line is kept. From the first point (high up) the other
// one would be farther off.
TEST(GraphSeries, DecimatedMeasuresFromThePointKeptLast)
{
    GraphSeries series("anchored");
    series.addPoint(0.0, 1000.0);
    for (int i = 1; i < 478; ++i)
        series.addPoint(i, 0.0);
    series.addPoint(478.0, -10.0);
    series.addPoint(479.0, 12.0);
    series.addPoint(480.0, 0.0);
    const GraphSeries reduced = series.decimated();
    ASSERT_EQ(reduced.points.size(), 480u);
    EXPECT_EQ(reduced.points[477], (GraphSeries::Point {477.0, 0.0}));
    EXPECT_EQ(reduced.points[478], (GraphSeries::Point {479.0, 12.0}));
}

TEST(StatisticSeries, DisplayIsRebuiltOnlyPast540RawPoints)
{
    StatisticSeries statistic("throughput");
    for (int i = 0; i < 540; ++i)
        statistic.addStatisticPoint(i, i * 2.0);
    EXPECT_EQ(statistic.raw.name, "throughput");
    EXPECT_EQ(statistic.display.name, "throughput");
    EXPECT_FALSE(statistic.decimate());
    EXPECT_EQ(statistic.display.points.size(), 540u);

    statistic.addStatisticPoint(540, 1080.0);
    EXPECT_TRUE(statistic.decimate());
    EXPECT_EQ(statistic.display.points.size(), 480u);
    EXPECT_EQ(statistic.raw.points.size(), 541u);
    statistic.addStatisticPoint(541, 1082.0);
    EXPECT_EQ(statistic.display.points.size(), 481u);
    EXPECT_EQ(statistic.display.points.back().first, 541.0);
}

TEST(IrregularMovingAverage, FollowsUnevenSamples)
{
    IrregularMovingAverage average;
    average.tau = 0.95;
    average.update(100.0, 0.0);
    EXPECT_EQ(average.output, 100.0);
    EXPECT_EQ(average.lastValue, 100.0);

    // Samples far apart compared with tau: the average is nearly the new value.
    average.update(500.0, 1000.0);
    EXPECT_NEAR(average.output, 500.0, 1.0);

    // A step one tau after the last sample moves part of the way, never past it.
    IrregularMovingAverage step;
    step.tau = 1.0;
    step.update(0.0, 0.0);
    step.update(10.0, 1.0);
    EXPECT_GT(step.output, 0.0);
    EXPECT_LT(step.output, 10.0);
    const double mu = std::exp(-1.0);
    EXPECT_NEAR(step.output, (1.0 - (1.0 - mu)) * 10.0, 1e-12);
}

} // namespace
