/*
 * Supplies the colours, font sizes and style object behind the client's dark look. Two constant
 * tables feed everything: one gives named colours to the $ variables of style sheets, the other
 * gives role colours to a palette that is built once and shared by the process. Making a DarkStyle
 * builds that palette and expands the global style sheet into a string the style keeps. Font sizes
 * depend on the global fontSizeIndex at the moment of expansion, so it has to be set before a
 * DarkStyle is made; the free helpers read it again on each call.
 */
#include "darkstyle.h"

#include <QIcon>
#include <QStyleFactory>

#include <map>
#include <memory>
#include <mutex>

namespace zv {

// Read on every fontPointSize() call, but a DarkStyle expands its sheet only in its constructor: a
// later change does not reach an existing style's styleSheet().
int fontSizeIndex = 0;

namespace {

// Values are 0xRRGGBB with no alpha byte; QColor(QRgb) ignores alpha, so they still come out
// opaque. The keys "ui_n" and "accent_n" are put together by processStyleSheet(), so renaming one
// turns its $ variable black.
const std::map<std::string, QRgb> styleColourTable = {
    {"ui_white", 0xffffff}, {"ui_black", 0x000000}, {"ui_pink", 0xff00ff},
    {"ui_1", 0xdfe2eb},     {"ui_2", 0xc3c9d6},     {"ui_3", 0x6a7794},
    {"ui_4", 0x525e7a},     {"ui_5", 0x3e4456},     {"ui_6", 0x2c3342},
    {"ui_7", 0x1f232e},     {"ui_8", 0x15181f},     {"accent_1", 0x24bea2},
    {"accent_2", 0x13b6bf}, {"accent_3", 0xd9b64c}, {"accent_4", 0xe65245},
    {"accent_5", 0x2c3342}, {"alert", 0x222210},    {"fatal", 0x331010},
};

struct PaletteRow
{
    QPalette::ColorRole role;
    QRgb normal;   // Active and Inactive
    QRgb disabled;
};

// A role left out of this table keeps the colour of fusion's standard palette, which
// buildDarkPalette() starts from.
const PaletteRow paletteRoleTable[] = {
    {QPalette::Text, 0xc3c9d6, 0x3e4456},
    {QPalette::WindowText, 0xc3c9d6, 0x3e4456},
    {QPalette::Button, 0x15181f, 0x15181f},
    {QPalette::BrightText, 0xffffff, 0x3e4456},
    {QPalette::ButtonText, 0xc3c9d6, 0x3e4456},
    {QPalette::Base, 0x15181f, 0x15181f},
    {QPalette::Window, 0x15181f, 0x15181f},
    {QPalette::Highlight, 0x525e7a, 0x2c3342},
    {QPalette::HighlightedText, 0xc3c9d6, 0x3e4456},
    {QPalette::Link, 0xffffff, 0xffffff},
    {QPalette::LinkVisited, 0xc3c9d6, 0xc3c9d6},
    {QPalette::AlternateBase, 0x15181f, 0x15181f},
    {QPalette::ToolTipBase, 0x15181f, 0x15181f},
    {QPalette::ToolTipText, 0xffffff, 0xffffff},
    {QPalette::NoRole, 0xff00ff, 0xff00ff},
    {QPalette::Light, 0xc3c9d6, 0xc3c9d6},
    {QPalette::Midlight, 0x6a7794, 0x6a7794},
    {QPalette::Mid, 0x525e7a, 0x525e7a},
    {QPalette::Dark, 0x2c3342, 0x2c3342},
    {QPalette::Shadow, 0x1f232e, 0x1f232e},
};

// Nominal pixel sizes whose point size is set by hand instead of by the 0.75 factor: 12 gives 10
// points here, where the factor would give 9.
const std::map<int, double> fontSizeTable = {{12, 10.0}, {14, 10.5}, {16, 12.5}};
const double fontSizeOffsets[] = {0.0, 1.5, 2.0};

// Guards the one construction of sharedPalette, which stays null until buildDarkPalette() has run;
// read it through darkPalette().
std::once_flag paletteOnce;
QPalette* sharedPalette = nullptr;

QString colourText(const char* name)
{
    return styleColor(name).name(QColor::HexRgb);
}

} // namespace

void buildDarkPalette()
{
    std::call_once(paletteOnce, [] {
        // The fusion style is needed only for its palette, which is returned by value, so the
        // style can be destroyed when the lambda ends. If the factory has no such style, a default
        // QPalette is the starting point.
        const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("fusion")));
        auto palette = std::make_unique<QPalette>(fusion ? fusion->standardPalette() : QPalette());
        for (const PaletteRow& row : paletteRoleTable) {
            palette->setColor(QPalette::Active, row.role, QColor(row.normal));
            palette->setColor(QPalette::Inactive, row.role, QColor(row.normal));
            palette->setColor(QPalette::Disabled, row.role, QColor(row.disabled));
        }
        // Lives for the whole process, like the style tables.
        sharedPalette = palette.release();
    });
}

const QPalette& darkPalette()
{
    // Makes the first use safe in any order; once the palette exists, call_once returns without
    // running the lambda again.
    buildDarkPalette();
    return *sharedPalette;
}

QColor styleColor(const std::string& name)
{
    const auto it = styleColourTable.find(name);
    return it == styleColourTable.end() ? QColor(Qt::black) : QColor(it->second);
}

double fontPointSize(double nominal)
{
    // Imported settings can hold any number; only the three known choices count.
    const int index = (fontSizeIndex >= 0 && fontSizeIndex <= 2) ? fontSizeIndex : 0;
    const double offset = fontSizeOffsets[index];
    // The cast drops the fraction for the lookup and the comparison below rejects sizes that had
    // one: 12.5 finds the entry for 12, fails the test and goes on to the general formula.
    const auto it = fontSizeTable.find(static_cast<int>(nominal));
    if (it != fontSizeTable.end() && static_cast<double>(it->first) == nominal)
        return it->second + offset;
    // The offset is in points for the sizes in the table but in pixels here, so it is scaled too.
    // With Large, 14 gives 10.5 + 2 = 12.5 points, while 24 gives (24 + 2) * 0.75 = 19.5.
    return (nominal + offset) * 0.75;
}

QString processStyleSheet(const QString& sheet)
{
    QString out = sheet;
    // Each variable becomes a whole declaration, so a sheet writes "$FONT_SIZE_12;" alone; with
    // Small it turns into "font-size: 10.00pt;". A size missing from this list stays in the sheet
    // unreplaced. Replacement is by plain text, so no variable name may be the beginning of
    // another: all sizes have two digits, all colour numbers one.
    for (int size : {10, 11, 12, 14, 16, 18, 22, 24}) {
        out.replace(QStringLiteral("$FONT_SIZE_%1").arg(size),
                    QStringLiteral("font-size: %1pt").arg(fontPointSize(size), 0, 'f', 2));
    }
    for (int i = 1; i <= 9; ++i) {
        const std::string name = "ui_" + std::to_string(i);
        out.replace(QStringLiteral("$UI_%1").arg(i), colourText(name.c_str()));
    }
    for (int i = 1; i <= 5; ++i) {
        const std::string name = "accent_" + std::to_string(i);
        out.replace(QStringLiteral("$ACCENT_%1").arg(i), colourText(name.c_str()));
    }
    out.replace(QStringLiteral("$FONT_WEIGHT_NORMAL"), QStringLiteral("font-weight: 500"));
    return out;
}

QString toolButtonStyle(const QString& image)
{
    // A single arg() fills all three %1 markers. The suffixes go at the very end of the name, so
    // ":zv/svg/up" leads to ":zv/svg/up-hover" and ":zv/svg/up-pressed".
    return QStringLiteral("QToolButton { border: none; background: transparent; image: url(%1); } "
                          "QToolButton:hover { image: url(%1-hover); } "
                          "QToolButton:pressed { image: url(%1-pressed); }")
        .arg(image);
}

QString linkHtml(const QString& href, const QString& text)
{
    // The two-argument arg() fills both markers in one pass, so a "%2" inside href is not taken
    // for the place of the text.
    return processStyleSheet(
        QStringLiteral("<a href=\"%1\"><span style=\"text-decoration: underline; color: $UI_2;\">%2</span></a>")
            .arg(href, text));
}

DarkStyle::DarkStyle()
    : QProxyStyle(QStringLiteral("fusion"))
{
    buildDarkPalette();
    mStyleSheet = processStyleSheet(globalStyleSheet());
}

DarkStyle::~DarkStyle() = default;

QPalette DarkStyle::standardPalette() const
{
    return darkPalette();
}

int DarkStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                         QStyleHintReturn* returnData) const
{
    // The hint is a mask of mouse buttons: a left click on a slider's groove moves the handle
    // straight to that point instead of by a page step.
    if (hint == SH_Slider_AbsoluteSetButtons)
        return Qt::LeftButton;
    // Linux desktop themes put stock icons on dialog buttons; the client's buttons
    // are text only, as on its native platform.
    if (hint == SH_DialogButtonBox_ButtonsHaveIcons)
        return 0;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

QIcon DarkStyle::standardIcon(StandardPixmap pixmap, const QStyleOption* option,
                              const QWidget* widget) const
{
    if (pixmap == SP_LineEditClearButton)
        return QIcon(QStringLiteral(":zv/svg/erase-text"));
    return QProxyStyle::standardIcon(pixmap, option, widget);
}

} // namespace zv
