/*
 * Draws several series as filled curves over one time axis, with value labels left and right, and
 * shows the readings under the mouse. The setters store data and ranges and ask for a repaint;
 * paintEvent does the drawing. Each slot caches its curve as paths in pixels, so whatever moves a
 * point on the screen (its series, the x range, the plot rectangle) has to clear pathsValid, and
 * the next paint rebuilds them. Copying writes the points as csv text.
 */
#include "graphwidget.h"

#include "core/globaltexts.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

constexpr double kDegenerateWidth = 1e-6;
constexpr int kTickLength = 7;
constexpr int kLabelGap = 5;
constexpr int kHoverLabelGap = 7;
constexpr double kFillAlpha = 0.16;
constexpr double kLineWidth = 1.25;
constexpr double kMarkerRadius = 3.0;
constexpr int kTranslucentAlpha = 128;
constexpr int kShade = 150;

QString slotDefault(double value)
{
    return QStringLiteral("%1").arg(value, 0, 'f', 1);
}

QString axisDefault(double value)
{
    return QStringLiteral("%1").arg(value, 0, 'f', 0);
}

double clamp01(double value)
{
    return std::clamp(value, 0.0, 1.0);
}

} // namespace

GraphColours::GraphColours()
{
    theme.fill(QColor(Qt::white));
    series = {QColor(0xD153EA), QColor(0x1CBD70), QColor(0x13B6BF), QColor(0xDC6E18), QColor(0xDC0000)};
}

GraphWidget::GraphWidget(QWidget* parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Without tracking, mouse moves would arrive only while a button is down, and the hover
    // readings follow the bare mouse.
    setMouseTracking(true);
    // The Copy key reaches keyPressEvent only if the widget can take the focus.
    setFocusPolicy(Qt::StrongFocus);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &GraphWidget::showContextMenu);
}

GraphWidget::~GraphWidget() = default;

// Fills one slot and leaves the others. The range scales this series alone; the axis picks the
// side its hover guide line runs to. An empty formatter is replaced by a default, so paintHover
// can call the stored one without a test.
void GraphWidget::setSeries(int slot, Axis axis, const GraphSeries& series, Range range, const Formatter& formatter)
{
    if (slot < 0 || slot >= kSlotCount)
        throw std::out_of_range("GraphWidget::setSeries: slot index out of range");
    SeriesSlot& target = mSlots[static_cast<std::size_t>(slot)];
    target.series = series;
    target.formatter = formatter ? formatter : Formatter(slotDefault);
    target.rangeMin = range.first;
    target.rangeMax = range.second;
    target.axis = axis;
    target.pathsValid = false;
    update();
}

// Changes only the labels on one side: curves follow their slot's own range, so no path is
// invalidated. The scale multiplies the label values; with 0.001, a value of 5000 reads 5.
void GraphWidget::setAxis(Axis axis, Range range, const Formatter& formatter, double scale)
{
    AxisState& state = mAxes[axis];
    state.enabled = true;
    state.scale = scale;
    state.formatter = formatter ? formatter : Formatter(axisDefault);
    state.rangeMin = range.first;
    state.rangeMax = range.second;
    update();
}

void GraphWidget::setXRange(double xMin, double xMax)
{
    mXMin = xMin;
    mXMax = xMax;
    const double width = xMax - xMin;
    // A range of no width gets scale 0, which puts every point at the left edge instead of
    // dividing by zero.
    mXScale = width > kDegenerateWidth ? 1.0 / width : 0.0;
    // The points' places depend on the range.
    invalidatePaths();
    update();
}

// The fresh slots drop their points together with the cached paths, so no separate invalidation is
// needed. The x range 0 to 1 goes with scale 1.
void GraphWidget::clear()
{
    for (SeriesSlot& slot : mSlots)
        slot = SeriesSlot();
    for (AxisState& axis : mAxes) {
        axis = AxisState();
        axis.scale = 0.0;
    }
    mHovering = false;
    mHoverFraction = 0.0;
    mXMin = 0.0;
    mXMax = 1.0;
    mXScale = 1.0;
    update();
}

void GraphWidget::setColours(const GraphColours& colours)
{
    mColours = colours;
    update();
}

const GraphSeries& GraphWidget::series(int slot) const
{
    return mSlots.at(static_cast<std::size_t>(slot)).series;
}

GraphWidget::Range GraphWidget::seriesRange(int slot) const
{
    const SeriesSlot& target = mSlots.at(static_cast<std::size_t>(slot));
    return {target.rangeMin, target.rangeMax};
}

// One block for each series that has points, ended by a blank line. Times count from the series'
// own minX: with minX 10, the point (12.5, 3) is written as 2.500000, 3.000000.
QString GraphWidget::csvText() const
{
    QString text;
    for (const SeriesSlot& slot : mSlots) {
        const GraphSeries& series = slot.series;
        if (series.points.empty())
            continue;
        text += QStringLiteral("time, %1\n").arg(QString::fromStdString(series.name));
        for (const GraphSeries::Point& point : series.points) {
            // QString::number writes the "C" locale whatever the user's locale is.
            text += QStringLiteral("%1, %2\n")
                        .arg(QString::number(point.first - series.minX, 'f', 6), QString::number(point.second, 'f', 6));
        }
        text += QLatin1Char('\n');
    }
    return text;
}

void GraphWidget::copyToClipboard()
{
    QApplication::clipboard()->setText(csvText());
    emit dataCopiedToClipboard();
}

// Counts the intervals, not the lines: 5 steps make 6 lines. The grid and the value labels both
// ask here, which keeps them aligned.
int GraphWidget::gridSteps(double plotHeight)
{
    return plotHeight < 350.0 ? 5 : 10;
}

// Counts the ticks with both ends included: 5 ticks leave 4 gaps, hence the divisions by ticks -
// 1.
int GraphWidget::timeTicks(double plotWidth)
{
    return plotWidth < 750.0 ? 5 : 10;
}

// Labels give the time since xMin, with x in seconds: 0 to 60 and 5 ticks make 0, 15000, 30000,
// 45000 and 60000 ms. ticks must be at least 2.
QStringList GraphWidget::timeLabels(double xMin, double xMax, int ticks)
{
    QStringList labels;
    for (int i = 0; i < ticks; ++i) {
        const auto ms = static_cast<int64_t>(i * (xMax - xMin) * 1000.0 / (ticks - 1));
        labels << formatDuration(ms, 0, QStringLiteral("-"));
    }
    return labels;
}

// Maps a value to pixels through fractions of the plot. Pixel y grows downwards, so the height is
// taken off the bottom: with a range of 0 to 50 and a plot 200 high, y = 20 gives v = 0.4 and
// lands 80 above the bottom. x is held inside the plot, y only with clampY. A range of no height
// puts the points on the bottom line.
QPointF GraphWidget::mapPoint(const SeriesSlot& slot, double x, double y, bool clampY) const
{
    const double u = clamp01((x - mXMin) * mXScale);
    const double height = slot.rangeMax - slot.rangeMin;
    double v = height > kDegenerateWidth ? (y - slot.rangeMin) / height : 0.0;
    if (clampY)
        v = clamp01(v);
    return {mPlotRect.left() + mPlotRect.width() * u, mPlotRect.bottom() - mPlotRect.height() * v};
}

void GraphWidget::invalidatePaths()
{
    for (SeriesSlot& slot : mSlots)
        slot.pathsValid = false;
}

// Needs the current mPlotRect and x range, since the results are pixels. The points are joined in
// their stored order.
void GraphWidget::buildPaths(SeriesSlot& slot)
{
    slot.linePath = QPainterPath();
    slot.fillPath = QPainterPath();
    const std::vector<GraphSeries::Point>& points = slot.series.points;
    if (points.empty())
        return;
    const QPointF first = mapPoint(slot, points.front().first, points.front().second, true);
    slot.linePath.moveTo(first);
    QPointF last = first;
    for (std::size_t i = 1; i < points.size(); ++i) {
        last = mapPoint(slot, points[i].first, points[i].second, false);
        slot.linePath.lineTo(last);
    }
    // The fill is the line carried on down to the bottom edge, back to below the first point and
    // closed.
    slot.fillPath = slot.linePath;
    slot.fillPath.lineTo(last.x(), mPlotRect.bottom());
    slot.fillPath.lineTo(first.x(), mPlotRect.bottom());
    slot.fillPath.closeSubpath();
    slot.pathsValid = true;
}

bool GraphWidget::anySlotHasPoints() const
{
    return std::any_of(mSlots.begin(), mSlots.end(),
                       [](const SeriesSlot& slot) { return !slot.series.points.empty(); });
}

void GraphWidget::paintEvent(QPaintEvent*)
{
    // Has to come first, because a changed rectangle makes the cached paths stale. Painting then
    // goes from back to front: grid, curves, hover readings.
    updatePlotRect();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintTimeAxis(painter);
    paintGrid(painter);
    paintValueLabels(painter);
    for (std::size_t i = 0; i < mSlots.size(); ++i)
        paintSlot(painter, mSlots[i], mColours.series[i]);
    if (mHovering)
        paintHover(painter);
}

void GraphWidget::paintTimeAxis(QPainter& painter) const
{
    const int ticks = timeTicks(mPlotRect.width());
    const QStringList labels = timeLabels(mXMin, mXMax, ticks);
    const double step = mPlotRect.width() / (ticks - 1);
    const QFontMetricsF metrics(painter.font());
    painter.setPen(mColours.theme[GraphColours::TimeAxis]);
    // A narrow graph has no room for every label: one that would run into the label
    // before it is left out (its tick stays).
    double lastRight = -std::numeric_limits<double>::max();
    for (int i = 0; i < ticks; ++i) {
        const double x = mPlotRect.left() + step * i;
        painter.drawLine(QPointF(x, mPlotRect.bottom()), QPointF(x, mPlotRect.bottom() + kTickLength));
        const QString& label = labels.at(i);
        const QRectF box = metrics.boundingRect(label);
        const double left = x - box.width() / 2.0;
        // If the last drawn label ends at 100, the next one must start at 105 or later.
        if (left < lastRight + kLabelGap)
            continue;
        painter.drawText(QPointF(left, mPlotRect.bottom() + kTickLength + box.height()), label);
        lastRight = left + box.width();
    }
}

void GraphWidget::paintGrid(QPainter& painter) const
{
    const int steps = gridSteps(mPlotRect.height());
    painter.setPen(mColours.theme[GraphColours::Grid]);
    for (int k = 0; k <= steps; ++k) {
        const double y = mPlotRect.bottom() - mPlotRect.height() * k / steps;
        painter.drawLine(QPointF(mPlotRect.left(), y), QPointF(mPlotRect.right(), y));
    }
}

void GraphWidget::paintValueLabels(QPainter& painter) const
{
    const int steps = gridSteps(mPlotRect.height());
    const QFontMetricsF metrics(painter.font());
    const double halfCap = metrics.capHeight() / 2.0;
    for (const Axis axis : {LeftAxis, RightAxis}) {
        const AxisState& state = mAxes[axis];
        if (!state.enabled)
            continue;
        painter.setPen(mColours.theme[axis == LeftAxis ? GraphColours::LeftLabels : GraphColours::RightLabels]);
        for (int k = 0; k <= steps; ++k) {
            const double y = mPlotRect.bottom() - mPlotRect.height() * k / steps;
            const QString label = state.formatter(state.rangeMax * (static_cast<double>(k) / steps) * state.scale);
            const double x = axis == LeftAxis ? mPlotRect.left() - kLabelGap - metrics.horizontalAdvance(label)
                                              : mPlotRect.right() + kLabelGap;
            // drawText takes the baseline, so half a capital's height is added to centre the text
            // on its grid line.
            painter.drawText(QPointF(x, y + halfCap), label);
        }
    }
}

void GraphWidget::paintSlot(QPainter& painter, SeriesSlot& slot, const QColor& colour)
{
    if (!slot.pathsValid)
        buildPaths(slot);
    if (slot.series.points.empty())
        return;
    // The gradient spans the plot, not the curve: the fill is clear at the bottom and reaches
    // alpha 0.16 at the top, so half-way up it is 0.08.
    QLinearGradient gradient(mPlotRect.bottomLeft(), mPlotRect.topLeft());
    QColor bottom = colour;
    bottom.setAlphaF(0.0);
    QColor top = colour;
    top.setAlphaF(kFillAlpha);
    gradient.setColorAt(0.0, bottom);
    gradient.setColorAt(1.0, top);
    // Filled without a pen, as outlining the closed path would also draw its sides and bottom. The
    // curve is stroked on its own afterwards.
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawPath(slot.fillPath);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(colour, kLineWidth));
    painter.drawPath(slot.linePath);
}

void GraphWidget::paintHover(QPainter& painter) const
{
    // Also protects the gap count below: with no readings, size() - 1 would wrap to a huge
    // unsigned number.
    if (!anySlotHasPoints())
        return;
    const double x = mXMin + (mXMax - mXMin) * mHoverFraction;
    const double hx = mPlotRect.left() + mPlotRect.width() * mHoverFraction;
    const QFontMetricsF metrics(painter.font());
    const double cap = metrics.capHeight();

    struct Reading
    {
        std::size_t slot;
        double y;
        QString label;
        double width;
    };
    // The labels are measured before anything is drawn, because the backing box lies under them
    // and its width is their sum.
    std::vector<Reading> readings;
    double total = 0.0;
    for (std::size_t i = 0; i < mSlots.size(); ++i) {
        const SeriesSlot& slot = mSlots[i];
        if (slot.series.points.empty())
            continue;
        const double y = slot.series.valueAt(x);
        const QString label = slot.formatter(y);
        const double width = metrics.horizontalAdvance(label);
        total += width;
        readings.push_back({i, y, label, width});
    }
    // Label widths of 30, 40 and 20 give 90 + 2 * 7 = 104, so the row starts 52 left of the hover
    // line.
    total += kHoverLabelGap * static_cast<double>(readings.size() - 1);

    QColor translucent = palette().color(QPalette::Window);
    translucent.setAlpha(kTranslucentAlpha);

    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(mColours.theme[GraphColours::HoverLine], 1.0, Qt::DashLine));
    painter.drawLine(QPointF(hx, mPlotRect.bottom()), QPointF(hx, mPlotRect.top() + 3));

    painter.setPen(Qt::NoPen);
    painter.setBrush(translucent);
    painter.drawRoundedRect(QRectF(hx - total / 2.0 - 2, mPlotRect.top() - cap - 2, total + 4, cap + 4), 3, 3);

    double labelX = hx - total / 2.0;
    for (const Reading& reading : readings) {
        const SeriesSlot& slot = mSlots[reading.slot];
        const QColor& colour = mColours.series[reading.slot];
        painter.setPen(colour);
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(mapPoint(slot, x, reading.y, false), kMarkerRadius, kMarkerRadius);
        painter.drawText(QPointF(labelX, mPlotRect.top()), reading.label);
        labelX += reading.width + kHoverLabelGap;
    }
    // A second pass, so that the guide lines lie over the markers and labels of all series.
    for (const Reading& reading : readings) {
        const SeriesSlot& slot = mSlots[reading.slot];
        const QPointF point = mapPoint(slot, x, reading.y, false);
        painter.setPen(QPen(mColours.series[reading.slot].darker(kShade), 1.0, Qt::DashLine));
        const double edge = slot.axis == LeftAxis ? mPlotRect.left() : mPlotRect.right();
        painter.drawLine(point, QPointF(edge, point.y()));
    }

    const QString time = formatDuration(static_cast<int64_t>(x * 1000.0), 2, QStringLiteral("-"));
    QRectF box = metrics.boundingRect(time);
    box.moveTo(hx - box.width() / 2.0, mPlotRect.bottom() + box.height());
    painter.setPen(Qt::NoPen);
    painter.setBrush(translucent);
    painter.drawRoundedRect(box.adjusted(-2, -2, 4, 4), 3, 3);
    painter.setPen(mColours.theme[GraphColours::TimeAxis].lighter(kShade));
    painter.drawText(box.bottomLeft(), time);
}

void GraphWidget::mouseMoveEvent(QMouseEvent* event)
{
    if (mPlotRect.contains(event->localPos())) {
        mHovering = true;
        // Kept as a fraction, so after a resize or a new x range the hover line stays at the same
        // share of the plot. contains refuses a rectangle of zero width, so the division never
        // meets one.
        mHoverFraction = (event->localPos().x() - mPlotRect.left()) / mPlotRect.width();
        update();
    } else {
        // One repaint takes the readings away, and further moves outside cost none. The test must
        // come before mHovering is cleared.
        if (mHovering)
            update();
        mHovering = false;
        mHoverFraction = 0.0;
    }
    QWidget::mouseMoveEvent(event);
}

void GraphWidget::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Copy)) {
        copyToClipboard();
        return;
    }
    QWidget::keyPressEvent(event);
}

void GraphWidget::resizeEvent(QResizeEvent* event)
{
    invalidatePaths();
    updatePlotRect();
    QWidget::resizeEvent(event);
}

// Runs on a resize and again before each paint; the comparison keeps the cached paths when the
// rectangle is unchanged.
void GraphWidget::updatePlotRect()
{
    const QRectF plot = QRectF(rect()).adjusted(kMarginLeft, kMarginTop, -kMarginRight, -kMarginBottom);
    if (plot != mPlotRect) {
        mPlotRect = plot;
        invalidatePaths();
    }
}

void GraphWidget::showContextMenu(const QPoint& pos)
{
    QMenu menu(this);
    menu.setProperty("contextStyle", true);
    QAction* copy = menu.addAction(tr("Copy to clipboard (csv)"));
    // Shows the key beside the entry; with no menu open, keyPressEvent handles it.
    copy->setShortcut(QKeySequence::Copy);
    connect(copy, &QAction::triggered, this, &GraphWidget::copyToClipboard);
    menu.exec(mapToGlobal(pos));
}
