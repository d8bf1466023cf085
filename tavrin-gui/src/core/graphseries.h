#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// One series of (x, y) points as the rate graphs draw it: x in seconds, y in the
// series' own unit, kept in the order they were added (x ascending), with the extents
// of all points. A plain value, copied freely between threads.
struct GraphSeries
{
    using Point = std::pair<double, double>;

    // The number of points a reduced copy keeps.
    static constexpr std::size_t kDecimatedPoints = 480;

    GraphSeries();
    explicit GraphSeries(std::string seriesName);

    // Appends the point and widens the extents.
    void addPoint(double x, double y);
    // Linear interpolation between the neighbours of x; the first or last y outside
    // the points, `emptyValue` without any.
    double valueAt(double x) const;
    // The least-squares line through the last three points, evaluated at x.
    double extrapolate(double x) const;
    // Ordinary least squares over the points first..last (clamped to the series):
    // (slope, intercept). Equal x everywhere gives slope 0 and the mean y.
    std::pair<double, double> fitLine(std::ptrdiff_t first, std::ptrdiff_t last) const;
    // Back to an empty series named "unnamed".
    void reset();
    // A copy reduced to kDecimatedPoints points (Largest-Triangle-Three-Buckets);
    // a series of that many points or fewer is copied as it is.
    GraphSeries decimated() const;

    std::string name;
    std::vector<Point> points;
    double emptyValue = 0.0;
    // An empty series has the lowest extents at the largest double and the highest at
    // its negative, so that the first point sets all four.
    double minY;
    double maxY;
    double minX;
    double maxX;
};
