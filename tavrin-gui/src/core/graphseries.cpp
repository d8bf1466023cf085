/*
 * Stores the points of a curve with their running bounds and derives values from them: between
 * points, beyond the end, or as a thinned copy. addPoint appends without sorting, while the lookup
 * in valueAt is a binary search, so points must be added in ascending x. decimated builds its copy
 * through addPoint, so the copy's bounds cover just the points it keeps.
 */
#include "graphseries.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kLargest = std::numeric_limits<double>::max();
// The points the line of extrapolate runs through.
constexpr std::ptrdiff_t kExtrapolationPoints = 3;

} // namespace

GraphSeries::GraphSeries()
    : GraphSeries(std::string("unnamed"))
{
}

// The bounds start inverted, so the first point sets all four; until then each minimum is above
// its maximum.
GraphSeries::GraphSeries(std::string seriesName)
    : name(std::move(seriesName))
    , minY(kLargest)
    , maxY(-kLargest)
    , minX(kLargest)
    , maxX(-kLargest)
{
}

void GraphSeries::addPoint(double x, double y)
{
    points.emplace_back(x, y);
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
}

double GraphSeries::valueAt(double x) const
{
    if (points.empty())
        return emptyValue;
    // Finds the first point strictly right of x. With several points on one x the last of them
    // becomes the left neighbour, so the division below never has a zero width. Between (0, 10)
    // and (10, 20), x = 2.5 gives t = 0.25 and the value 12.5.
    const auto next = std::upper_bound(points.begin(), points.end(), x,
                                       [](double value, const Point& point) { return value < point.first; });
    if (next == points.end())
        return points.back().second;
    if (next == points.begin())
        return next->second;
    const Point& before = *(next - 1);
    const double t = (x - before.first) / (next->first - before.first);
    return (1.0 - t) * before.second + t * next->second;
}

// Least-squares line as slope and intercept. Both indexes are inclusive and clamped to the points;
// an empty range gives zeros.
std::pair<double, double> GraphSeries::fitLine(std::ptrdiff_t first, std::ptrdiff_t last) const
{
    first = std::max<std::ptrdiff_t>(first, 0);
    last = std::min<std::ptrdiff_t>(last, static_cast<std::ptrdiff_t>(points.size()) - 1);
    const std::ptrdiff_t count = last - first + 1;
    if (count <= 0)
        return {0.0, 0.0};

    double meanX = 0.0;
    double meanY = 0.0;
    for (std::ptrdiff_t i = first; i <= last; ++i) {
        meanX += points[static_cast<std::size_t>(i)].first;
        meanY += points[static_cast<std::size_t>(i)].second;
    }
    meanX /= static_cast<double>(count);
    meanY /= static_cast<double>(count);

    double covariance = 0.0;
    double variance = 0.0;
    for (std::ptrdiff_t i = first; i <= last; ++i) {
        const double dx = points[static_cast<std::size_t>(i)].first - meanX;
        covariance += (points[static_cast<std::size_t>(i)].second - meanY) * dx;
        variance += dx * dx;
    }
    // Points stacked on one x have no slope: the line is their mean.
    if (variance == 0.0)
        return {0.0, meanY};
    const double slope = covariance / variance;
    return {slope, meanY - slope * meanX};
}

double GraphSeries::extrapolate(double x) const
{
    if (points.empty())
        return emptyValue;
    if (points.size() == 1)
        return points.front().second;
    const auto last = static_cast<std::ptrdiff_t>(points.size()) - 1;
    // With two points the first index is -1, which fitLine raises to 0.
    const auto [slope, intercept] = fitLine(last - (kExtrapolationPoints - 1), last);
    return slope * x + intercept;
}

// The name goes back to "unnamed" too.
void GraphSeries::reset()
{
    *this = GraphSeries();
}

// Keeps the first and last points and, from each bucket between them, the point that spans the
// largest triangle with the previously kept point and the next bucket's mean. If the limit were
// 102, 1002 points would give buckets of 10, the first holding indexes 1 to 10.
GraphSeries GraphSeries::decimated() const
{
    const std::size_t count = points.size();
    if (count <= kDecimatedPoints)
        return *this;

    GraphSeries result(name);
    result.points.reserve(kDecimatedPoints);
    const auto bucketStart = [every = static_cast<double>(count - 2) / static_cast<double>(kDecimatedPoints - 2)](
                                 std::size_t bucket) { return static_cast<std::size_t>(std::floor(bucket * every)) + 1; };

    std::size_t kept = 0;
    result.addPoint(points.front().first, points.front().second);
    for (std::size_t bucket = 0; bucket < kDecimatedPoints - 2; ++bucket) {
        // The mean of the next bucket is the third corner of every triangle.
        const std::size_t nextBegin = bucketStart(bucket + 1);
        // For the last bucket this leaves the final point alone as the mean.
        const std::size_t nextEnd = std::min(bucketStart(bucket + 2), count);
        double averageX = 0.0;
        double averageY = 0.0;
        for (std::size_t i = nextBegin; i < nextEnd; ++i) {
            averageX += points[i].first;
            averageY += points[i].second;
        }
        if (nextEnd > nextBegin) {
            averageX /= static_cast<double>(nextEnd - nextBegin);
            averageY /= static_cast<double>(nextEnd - nextBegin);
        }

        const Point& anchor = points[kept];
        // Below zero, so even a flat bucket selects its first point.
        double largestArea = -1.0;
        std::size_t chosen = bucketStart(bucket);
        for (std::size_t i = bucketStart(bucket); i < nextBegin; ++i) {
            const double area = std::abs((anchor.first - averageX) * (points[i].second - anchor.second)
                                         - (anchor.first - points[i].first) * (averageY - anchor.second))
                                * 0.5;
            if (area > largestArea) {
                largestArea = area;
                chosen = i;
            }
        }
        result.addPoint(points[chosen].first, points[chosen].second);
        kept = chosen;
    }
    result.addPoint(points.back().first, points.back().second);
    return result;
}
