/*
 * Table tests for reading, validating and formatting send rates. Rates are numbers in kbit/s,
 * where -1 stands for automatic and 0 is what unreadable text parses to. Parsing and formatting
 * are also run back to back, because an edited field has to give back the rate it was filled from.
 */
#include "sendrate.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace zv::tavrin;

TEST(SendRate, Parse)
{
    // A number without a unit counts as M, so "50" gives 50 * 1e6 / 1000 = 50000. Case and
    // surrounding spaces do not matter.
    const std::vector<std::pair<const char*, double>> cases = {
        {"auto", -1.0}, {" OFF ", -1.0}, {"No", -1.0}, {"-1", -1.0}, {"-1.000", -1.0},
        {"50 M", 50000.0}, {"50m", 50000.0}, {"50 Mbps", 50000.0}, {"50", 50000.0},
        {"800 kbps", 800.0}, {"2 G", 2000000.0}, {"1 T", 1e9}, {"100 B", 0.1}, {"100 bps", 0.1},
        {"1.5 K", 1.5}, {"M", 0.0}, {".", 0.0}, {"fast", 0.0}, {"", 0.0}, {"5 X", 0.0}, {"-5 M", 0.0},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_DOUBLE_EQ(expected, parseSendRate(QString::fromUtf8(text))) << text;
}

TEST(SendRate, Validate)
{
    // The lowest accepted rate is 32768 bit/s: "32 K" is 32000 and falls short, "33 K" is 33000
    // and passes. Too low a rate is Intermediate rather than Invalid, so that the user can go on
    // typing.
    const std::vector<std::pair<const char*, QValidator::State>> cases = {
        {"", QValidator::Intermediate}, {"o", QValidator::Intermediate}, {"AUTO", QValidator::Acceptable},
        {"auto", QValidator::Acceptable}, {"-1.", QValidator::Intermediate}, {"-1.0", QValidator::Acceptable},
        {"32 K", QValidator::Intermediate}, {"33 K", QValidator::Acceptable}, {"1", QValidator::Acceptable},
        {"32768 B", QValidator::Acceptable}, {"32767 bps", QValidator::Intermediate},
        {"M", QValidator::Invalid}, {"abc", QValidator::Invalid}, {"5 X", QValidator::Invalid},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(expected, validateSendRate(QString::fromUtf8(text))) << text;
}

TEST(SendRate, FormatAndReadBack)
{
    struct Case {
        double rate;
        const char* longText;
        const char* shortText;
    };
    const std::vector<Case> cases = {
        {50000.0, "50.0 Mbit/s", "50.0 M"}, {0.5, "500.0 bit/s", "500.0 B"}, {0.0, "0.0 bit/s", "0.0 B"},
        {1234.5, "1.2 Mbit/s", "1.2 M"},    {1.0, "1.0 Kbit/s", "1.0 K"},   {-1.0, "auto", "auto"},
        {2e6, "2.0 Gbit/s", "2.0 G"},       {3e9, "3.0 Tbit/s", "3.0 T"},
        // A server's rate past what the conversion holds, or not a number.
        {1e308, "unknown", "unknown"},      {std::numeric_limits<double>::infinity(), "unknown", "unknown"},
        {std::numeric_limits<double>::quiet_NaN(), "unknown", "unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QString::fromUtf8(c.longText), formatSendRate(c.rate, 1)) << c.rate;
        EXPECT_EQ(QString::fromUtf8(c.shortText), formatSendRate(c.rate, 0)) << c.rate;
    }
    // Short texts are what editable fields show, and must parse back to the same rate.
    for (const double rate : {50000.0, 0.5, 800.0, 2e6, -1.0})
        EXPECT_DOUBLE_EQ(rate, parseSendRate(formatSendRate(rate, 0))) << rate;
}

TEST(SendRate, MultiplierUsesFirstLetterOnly)
{
    // An empty unit means M, in line with the bare "50" in the Parse test.
    EXPECT_EQ(1e6, sendRateMultiplier(QString()));
    EXPECT_EQ(1e3, sendRateMultiplier(QStringLiteral("kilo")));
    EXPECT_EQ(1e12, sendRateMultiplier(QStringLiteral("t")));
    EXPECT_EQ(1.0, sendRateMultiplier(QStringLiteral("B")));
    // Looks like a Latin M but must not count as one, so the result is 1 and not 1e6.
    EXPECT_EQ(1.0, sendRateMultiplier(QString(QChar(0x041C)))); // Cyrillic capital EM, not Latin-1
}
