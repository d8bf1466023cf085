#pragma once

#include "core/graphseries.h"

#include <QColor>
#include <QPainterPath>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>
#include <functional>
#include <utility>

class QPainter;

// The colours of one graph: five theme colours (grid, left labels, right labels, time
// axis, hover line) and one colour per series slot.
struct GraphColours
{
    enum Theme : int {
        Grid = 0,
        LeftLabels = 1,
        RightLabels = 2,
        TimeAxis = 3,
        HoverLine = 4,
    };
    static constexpr int kThemeCount = 5;
    static constexpr int kSeriesCount = 5;

    GraphColours();

    std::array<QColor, kThemeCount> theme;
    std::array<QColor, kSeriesCount> series;
};

// Up to five time series over one time axis, with a left and a right value axis, a
// grid, a hover cursor that reads every series at the pointer, and a copy of the data
// as comma-separated text (Copy key or context menu).
//
// The owner clears it when the subject changes and, for each update, sets the series
// of the slots it uses, the axes it uses and the time range. Each slot's line and fill
// are built once per series and size and reused by the repaints in between (hover
// moves), so a repaint costs the number of points the owner handed over; owners hand
// over reduced series.
class GraphWidget final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GraphWidget)

public:
    enum Axis : int {
        LeftAxis = 0,
        RightAxis = 1,
    };
    static constexpr int kSlotCount = 5;
    // Plot margins: room for the value labels left and right and the time labels below.
    static constexpr int kMarginLeft = 60;
    static constexpr int kMarginTop = 16;
    static constexpr int kMarginRight = 60;
    static constexpr int kMarginBottom = 32;

    using Formatter = std::function<QString(double)>;
    using Range = std::pair<double, double>;

    explicit GraphWidget(QWidget* parent = nullptr);
    ~GraphWidget() override;

    // Copies the series into the slot (0..4; anything else throws std::out_of_range).
    // An empty formatter gives the slot's default, one decimal.
    void setSeries(int slot, Axis axis, const GraphSeries& series, Range range, const Formatter& formatter);
    // Enables the axis; its labels are formatter(rangeMax * k / m * scale). An empty
    // formatter gives the axis default, no decimals.
    void setAxis(Axis axis, Range range, const Formatter& formatter, double scale);
    // The time range shown, in the series' x unit (seconds).
    void setXRange(double xMin, double xMax);
    // Back to the empty start state: default slots, both axes off, time range 0..1.
    void clear();

    const GraphColours& colours() const { return mColours; }
    void setColours(const GraphColours& colours);

    // The comma-separated data of every slot with points, for the clipboard.
    QString csvText() const;
    // csvText to the clipboard, then dataCopiedToClipboard (also for an empty text).
    void copyToClipboard();

    const GraphSeries& series(int slot) const;
    // The value range the slot's series is drawn in.
    Range seriesRange(int slot) const;
    bool axisEnabled(Axis axis) const { return mAxes[axis].enabled; }
    double xMin() const { return mXMin; }
    double xMax() const { return mXMax; }
    double xScale() const { return mXScale; }
    bool hovering() const { return mHovering; }
    // The plot area: the widget less the margins; empty before the first resize.
    QRectF plotRect() const { return mPlotRect; }

    // Layout rules, by the plot's size: grid steps (5, or 10 from 350 px high) and
    // time ticks (5, or 10 from 750 px wide).
    static int gridSteps(double plotHeight);
    static int timeTicks(double plotWidth);
    // The labels under the time ticks: the time since the start of the range.
    static QStringList timeLabels(double xMin, double xMax, int ticks);

signals:
    void dataCopiedToClipboard();

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct SeriesSlot
    {
        GraphSeries series;
        Formatter formatter;
        double rangeMin = 0.0;
        double rangeMax = 1.0;
        QPainterPath linePath;
        QPainterPath fillPath;
        Axis axis = LeftAxis;
        bool pathsValid = false;
    };
    struct AxisState
    {
        bool enabled = false;
        double scale = 1.0;
        Formatter formatter;
        double rangeMin = 0.0;
        double rangeMax = 0.0;
    };

    QPointF mapPoint(const SeriesSlot& slot, double x, double y, bool clampY) const;
    void invalidatePaths();
    void updatePlotRect();
    void buildPaths(SeriesSlot& slot);
    bool anySlotHasPoints() const;
    void showContextMenu(const QPoint& pos);

    void paintTimeAxis(QPainter& painter) const;
    void paintGrid(QPainter& painter) const;
    void paintValueLabels(QPainter& painter) const;
    void paintSlot(QPainter& painter, SeriesSlot& slot, const QColor& colour);
    void paintHover(QPainter& painter) const;

    std::array<SeriesSlot, kSlotCount> mSlots;
    std::array<AxisState, 2> mAxes;
    double mXMin = 0.0;
    double mXMax = 1.0;
    double mXScale = 1.0;
    bool mHovering = false;
    double mHoverFraction = 0.0;
    GraphColours mColours;
    QRectF mPlotRect;
};
