// Style-sheet variables, point sizes and the colour table.
#include "darkstyle.h"

#include <gtest/gtest.h>

namespace {

// Restores the process-wide font-size choice after a test changes it.
class FontSizeIndex final
{
public:
    // The initializer saves the old index before the body overwrites it.
    explicit FontSizeIndex(int index) : mSaved(zv::fontSizeIndex) { zv::fontSizeIndex = index; }
    ~FontSizeIndex() { zv::fontSizeIndex = mSaved; }
    // A copy would write the saved index back a second time, at the end of its own life.
    FontSizeIndex(const FontSizeIndex&) = delete;
    FontSizeIndex& operator=(const FontSizeIndex&) = delete;

private:
    int mSaved;
};

struct SheetCase
{
    // 0, 1 and 2 select different sizes: a nominal 12 gives 10, 11.5 and 12 points.
    int fontSizeIndex;
    const char* sheet;
    const char* expected;
};

class ProcessStyleSheet : public testing::TestWithParam<SheetCase>
{
};

TEST_P(ProcessStyleSheet, ReplacesVariables)
{
    const SheetCase& c = GetParam();
    // Must be set before the sheet is processed, since the sizes are looked up during that call.
    const FontSizeIndex index(c.fontSizeIndex);
    EXPECT_EQ(zv::processStyleSheet(QString::fromUtf8(c.sheet)).toStdString(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessStyleSheet,
    testing::Values(
        SheetCase{0, "$FONT_SIZE_12;", "font-size: 10.00pt;"},
        SheetCase{0, "$FONT_SIZE_10;", "font-size: 7.50pt;"},
        SheetCase{0, "a { $FONT_SIZE_22; } b { $FONT_SIZE_24; }",
                  "a { font-size: 16.50pt; } b { font-size: 18.00pt; }"},
        SheetCase{1, "$FONT_SIZE_12;", "font-size: 11.50pt;"},
        SheetCase{2, "$FONT_SIZE_24;", "font-size: 19.50pt;"},
        // An imported settings file can hold any number: it counts as Small.
        SheetCase{7, "$FONT_SIZE_12;", "font-size: 10.00pt;"},
        SheetCase{-1, "$FONT_SIZE_16;", "font-size: 12.50pt;"},
        SheetCase{0, "color: $UI_2;", "color: #c3c9d6;"},
        SheetCase{0, "$UI_1 $UI_8 $UI_9", "#dfe2eb #15181f #000000"},
        SheetCase{0, "$ACCENT_1 $ACCENT_4 $ACCENT_5", "#24bea2 #e65245 #2c3342"},
        SheetCase{0, "$FONT_WEIGHT_NORMAL;", "font-weight: 500;"},
        // Case-sensitive; unknown variables stay for Qt to ignore.
        SheetCase{0, "$ui_2 $FONT_SIZE_13 $ACCENT_6 $COLOR", "$ui_2 $FONT_SIZE_13 $ACCENT_6 $COLOR"},
        SheetCase{0, "", ""}));

TEST(FontPointSize, TableSizesAndScaledSizes)
{
    const FontSizeIndex small(0);
    // The sizes are three quarters of the nominal value, as in 10 * 0.75 = 7.5, except for 12 and
    // 16: these give 10 and 12.5 instead of 9 and 12. The last case, 12.5, shows that a fractional
    // size is scaled too.
    const std::pair<double, double> cases[] = {{10, 7.5},  {11, 8.25}, {12, 10.0}, {14, 10.5},
                                               {16, 12.5}, {18, 13.5}, {22, 16.5}, {24, 18.0},
                                               {12.5, 9.375}};
    for (const auto& [nominal, points] : cases)
        EXPECT_DOUBLE_EQ(zv::fontPointSize(nominal), points) << nominal;

    // Nested inside the first guard. The guards are destroyed in reverse order, so this one puts 0
    // back and the first then restores the original index.
    const FontSizeIndex large(2);
    EXPECT_DOUBLE_EQ(zv::fontPointSize(12), 12.0);
    EXPECT_DOUBLE_EQ(zv::fontPointSize(24), 19.5);
}

TEST(StyleColor, KnownAndUnknownNames)
{
    EXPECT_EQ(zv::styleColor("accent_1"), QColor(0x24, 0xbe, 0xa2));
    EXPECT_EQ(zv::styleColor("alert"), QColor(0x22, 0x22, 0x10));
    // An unknown name gives black, not an invalid colour. "ui_9" is black as well, but as its own
    // table value, so the result alone cannot tell the two apart.
    EXPECT_EQ(zv::styleColor("nonexistent"), QColor(Qt::black));
    EXPECT_EQ(zv::styleColor("ui_9"), QColor(Qt::black));
    // The colour is fully opaque.
    EXPECT_EQ(zv::styleColor("accent_1").alpha(), 255);
}

TEST(LinkHtml, UnderlinedAnchorInUi2)
{
    // The target ends up in the href unchanged, and the colour is the one that $UI_2 stands for in
    // a style sheet.
    EXPECT_EQ(zv::linkHtml("editLocation:x", "Edit").toStdString(),
              "<a href=\"editLocation:x\"><span style=\"text-decoration: underline; color: #c3c9d6;\">"
              "Edit</span></a>");
}

TEST(GlobalStyleSheet, ProcessedSheetHasNoVariablesLeft)
{
    const FontSizeIndex small(0);
    const QString sheet = zv::processStyleSheet(zv::globalStyleSheet());
    // On failure the message shows 40 characters from the first dollar sign, enough to name the
    // variable that was left.
    EXPECT_FALSE(sheet.contains('$')) << sheet.mid(sheet.indexOf('$'), 40).toStdString();
    EXPECT_TRUE(sheet.contains("font-family: Roboto"));
}

} // namespace
