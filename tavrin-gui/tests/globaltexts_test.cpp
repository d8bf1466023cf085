// Size, date and duration texts, the tool-tip table and the licence table.
#include "core/globaltexts.h"

#include <QResource>

#include <limits>

#include <gtest/gtest.h>

namespace {

// The unit is the largest power of 1024 that the raw byte count reaches, and rounding comes
// afterwards without moving to the next unit. 1048575 is one byte short of 1 M, so it stays in K:
// 1023.999 rounds to "1024.00 K". In the same way UINT64_MAX is just under 16 E and shows as
// "16.00 E". Plain bytes ignore the number of decimals.
TEST(FormatByteSize, UnitIsChosenBeforeRounding)
{
    const struct
    {
        uint64_t bytes;
        int decimals;
        const char* text;
    } cases[] = {
        {0, 2, "0 B"},
        {1, 2, "1 B"},
        {1023, 2, "1023 B"},
        {1024, 0, "1 K"},
        {1536, 2, "1.50 K"},
        {1048575, 2, "1024.00 K"},
        {1048576, 1, "1.0 M"},
        {1073741824, 1, "1.0 G"},
        {5ull << 40, 0, "5 T"},
        {UINT64_MAX, 2, "16.00 E"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatByteSize(c.bytes, c.decimals).toStdString(), c.text) << c.bytes;
}

// Hours are neither padded nor wrapped into days, so 100 hours read "100:00:00"; minutes and
// seconds always take two digits.
TEST(FormatDuration, HoursMinutesSecondsAndFractions)
{
    // 3723 seconds in milliseconds, which is 1:02:03.
    const int64_t hms = (3600 + 2 * 60 + 3) * 1000;
    // With decimals the value is rounded at the last one shown: 59 ms becomes .06, and 59996 ms is
    // 59.996 s, which rounds to 60.00 and so turns into a full minute. Digits beyond milliseconds
    // are filled with zeros.
    const struct
    {
        int64_t ms;
        int decimals;
        const char* text;
    } cases[] = {
        {hms, 0, "1:02:03"},
        {hms + 500, 2, "1:02:03.50"},
        {hms + 999, 0, "1:02:03"}, // no decimals: the second is truncated
        {100LL * 3600 * 1000, 0, "100:00:00"},
        {0, 0, "0:00:00"},
        {0, 2, "0:00:00.00"},
        {59, 2, "0:00:00.06"},
        // Rounding carries into the seconds instead of showing ".00" a second short.
        {59996, 2, "0:01:00.00"},
        {3599999, 2, "1:00:00.00"},
        {1234, 1, "0:00:01.2"},
        {1234, 3, "0:00:01.234"},
        {1234, 5, "0:00:01.23400"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatDuration(c.ms, c.decimals, "n/a").toStdString(), c.text) << c.ms << " " << c.decimals;
    // A negative duration gives the caller's text unchanged, while zero is a real duration and is
    // formatted.
    EXPECT_EQ(formatDuration(-1, 2, "unknown"), "unknown");
}

// Times are seconds since 1970. In the first check 365 days lead to 1971-01-01 and 3661 seconds
// add one hour, one minute and one second. In the last, 253402300800 is the first second of the
// year 10000, just past the latest time that can be shown.
TEST(FormatDateTime, LocalTimeOrEmpty)
{
    // The tests run with TZ=UTC.
    EXPECT_EQ(formatDateTime(86400 * 365 + 3661, "yyyy-MM-dd HH:mm:ss"), "1971-01-01 01:01:01");
    // Zero and negative values count as no time at all, with or without a format, so the epoch
    // itself is never displayed.
    EXPECT_TRUE(formatDateTime(0, "yyyy").isEmpty());
    EXPECT_TRUE(formatDateTime(-5).isEmpty());
    EXPECT_TRUE(formatDateTime(0).isEmpty());
    // Without a format the layout is left open; "71" matches a two-digit as well as a four-digit
    // year.
    EXPECT_TRUE(formatDateTime(86400 * 365).contains("71"));
    // A server's time past what the conversion holds shows as the last one it does.
    for (const int64_t far : {int64_t(253402300800), std::numeric_limits<int64_t>::max()})
        EXPECT_EQ(formatDateTime(far, "yyyy-MM-dd HH:mm:ss"), "9999-12-31 23:59:59") << far;
}

// Every name shows what it holds: two different names never show alike, and a name
// without hidden characters shows as it is.
TEST(VisibleName, HiddenCharactersAreWrittenOut)
{
    // Escapes use four hex digits after a small u, or eight after a capital U for characters
    // beyond U+FFFF; a lone surrogate is written out too. Doubling the backslash keeps names
    // apart: a real zero-width space shows as one backslash and u200B, while a name that spells
    // out those same characters shows two backslashes.
    const struct
    {
        QString name;
        QString shown;
    } cases[] = {
        {QStringLiteral("report.txt"), QStringLiteral("report.txt")},
        {QStringLiteral("caf\u00E9 na\u00EFve \u4E2D\u6587 \U0001F600"), QStringLiteral("caf\u00E9 na\u00EFve \u4E2D\u6587 \U0001F600")},
        {QStringLiteral("report\u202Etxt.exe"), QStringLiteral("report\\u202Etxt.exe")},
        {QStringLiteral("pass\u200Bwd"), QStringLiteral("pass\\u200Bwd")},
        {QStringLiteral("a\u00A0b"), QStringLiteral("a\\u00A0b")},
        {QStringLiteral("line\nbreak\x7F"), QStringLiteral("line\\u000Abreak\\u007F")},
        {QStringLiteral("\uFEFFbom\u2066\u2069"), QStringLiteral("\\uFEFFbom\\u2066\\u2069")},
        {QStringLiteral("tag\U000E0041"), QStringLiteral("tag\\U000E0041")},
        {QStringLiteral("back\\slash"), QStringLiteral("back\\\\slash")},
        {QStringLiteral("pass\\u200Bwd"), QStringLiteral("pass\\\\u200Bwd")},
        {QString(QChar(0xD800)) + QStringLiteral("x"), QStringLiteral("\\uD800x")},
    };
    // Compared as std::string so that a failure prints readable text.
    for (const auto& c : cases)
        EXPECT_EQ(visibleName(c.name).toStdString(), c.shown.toStdString()) << c.name.toStdString();
}

// A message names a few items, each as visibleName shows it and cut short in the
// middle past the bound, then counts the others, whatever the names hold.
TEST(ListedNames, FirstNamesThenTheCount)
{
    // Counted in UTF-16 units this is 39 + 2 + 61 = 102, with the emoji's surrogate pair at
    // positions 40 and 41. The shortened form drops the whole pair, leaving 39 units on each side
    // of the ellipsis.
    const QString longName = QStringLiteral("x").repeated(39) + QStringLiteral("\U0001F600") + QStringLiteral("y").repeated(61);
    // At most three names are shown. A total of 0 means that the list is complete, so four names
    // leave 1 more; a total of 20 with three names leaves 17. An empty list gives an empty text,
    // without quotes.
    const struct
    {
        QStringList names;
        int total;
        QString listed;
    } cases[] = {
        {{QStringLiteral("a.bin")}, 0, QStringLiteral("'a.bin'")},
        {{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}, 0, QStringLiteral("'a', 'b', 'c'")},
        {{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")}, 0,
         QStringLiteral("'a', 'b', 'c' and 1 more")},
        // The caller names only what shows; the total counts the rest.
        {{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}, 20, QStringLiteral("'a', 'b', 'c' and 17 more")},
        {{QStringLiteral("re\u202Ev")}, 0, QStringLiteral("'re\\u202Ev'")},
        // The ellipsis never splits the pair of the emoji at the cut.
        {{longName}, 0, QStringLiteral("'") + QStringLiteral("x").repeated(39) + QChar(0x2026) + QStringLiteral("y").repeated(39) + QStringLiteral("'")},
        {{}, 0, QString()},
    };
    for (const auto& c : cases) {
        const QString listed = listedNames(c.names, c.total);
        EXPECT_EQ(listed.toStdString(), c.listed.toStdString()) << c.names.join(',').toStdString();
    }
}

TEST(ToolTipText, KeyParagraphs)
{
    // The text of this id serves as the base, so the checks on the key paragraphs don't depend on
    // its wording.
    const QString base = toolTipText(29);
    EXPECT_FALSE(base.isEmpty());
    EXPECT_EQ(toolTipText(29, QKeySequence("Ctrl+C")), base + "<p>key: Ctrl+C</p>");
    EXPECT_EQ(toolTipText(29, QKeySequence("Ctrl+C"), QKeySequence("Ctrl+Ins")),
              base + "<p>keys: Ctrl+C, Ctrl+Ins</p>");
    // No key: the alternative alone adds nothing.
    EXPECT_EQ(toolTipText(29, QKeySequence(), QKeySequence("Ctrl+Ins")), base);
    // An id without a text of its own still gets the key paragraph; with no key either, the result
    // is empty.
    EXPECT_EQ(toolTipText(82, QKeySequence("F5")), "<p>key: F5</p>");
    EXPECT_EQ(toolTipText(-1), "");
}

TEST(ToolTipText, EveryIdHasRichTextAndTheQuotedRowsAreExact)
{
    // The ids run without gaps from 0 to toolTipCount - 1, so a new id needs a text that begins
    // with a paragraph.
    for (int id = 0; id < toolTipCount; ++id)
        EXPECT_TRUE(toolTipText(id).startsWith("<p>")) << id;
    EXPECT_EQ(toolTipText(0), "<p>Click to display version and licensing information, and links to "
                              "documentation and support.</p>");
    EXPECT_EQ(toolTipText(1), "<p>Opens the application settings.</p><p>From here you can configure the "
                              "local Tavrin server, and setup email for notifications.</p>");
    EXPECT_EQ(toolTipText(42), "<p>This is the name used to identify this Location in the Tavrin "
                               "application.</p><p>Each Location must have a unique name.</p>");
    EXPECT_TRUE(toolTipText(31).endsWith("<p>By default, Tavrin servers use port 8886 for API commands.</p>"));
    EXPECT_TRUE(toolTipText(51).contains("<li><b>Ctrl drop items</b>: Start the transfer immediately.</ul>"));
    EXPECT_TRUE(toolTipText(61).contains("<li><b>Ctrl drop items</b>"));
    EXPECT_EQ(toolTipText(37).count("Tavrin"), 2);
    EXPECT_EQ(toolTipText(57).count("Tavrin"), 3);
    EXPECT_TRUE(toolTipText(77).startsWith("<p>Priorites affect the queue position"));
}

TEST(ThirdPartyLicenses, ComponentsWithTheirPackagesLicenceTexts)
{
    // The resource file is loaded at run time from the build folder named by the environment. The
    // assertion ends the test if that fails, since the checks below need the licence texts.
    const QString rc = QString::fromLocal8Bit(qgetenv("TAVRIN_BUILD_DIR")) + "/Resources/tavrin.rc";
    ASSERT_TRUE(QResource::registerResource(rc)) << rc.toStdString();
    const QMap<QString, QString>& licences = thirdPartyLicenses();
    // QMap returns its keys sorted by character code, capitals before small letters, which is why
    // "libcurl" and "zlib" follow "Roboto fonts".
    EXPECT_EQ(licences.keys(), QStringList({"Boost", "Crypto++", "OpenSSL (QtNetwork)", "Qt", "RapidJSON",
                                            "Roboto fonts", "libcurl (SMTP client)", "zlib"}));
    // Each text is its package's copyright file, plus the licence it only names.
    const struct {
        const char* component;
        const char* text;
    } expected[] = {
        {"Boost", "Boost Software License - Version 1.0"},
        {"Crypto++", "Crypto++"},
        {"OpenSSL (QtNetwork)", "Apache License"},
        {"OpenSSL (QtNetwork)", "Version 2.0, January 2004"},
        {"Qt", "GNU LESSER GENERAL PUBLIC LICENSE"},
        {"Qt", "Version 3, 29 June 2007"},
        {"RapidJSON", "MIT"},
        {"Roboto fonts", "Apache License"},
        {"libcurl (SMTP client)", "Daniel Stenberg"},
        {"libcurl (SMTP client)", "Permission to use, copy, modify, and distribute this software"},
        {"zlib", "Jean-loup Gailly"},
    };
    // value() returns an empty string for an unknown component, so a missing entry fails here
    // instead of crashing.
    for (const auto& e : expected)
        EXPECT_TRUE(licences.value(e.component).contains(e.text)) << e.component << ": " << e.text;
    for (auto it = licences.begin(); it != licences.end(); ++it)
        EXPECT_TRUE(it.value().contains("Copyright") || it.value().contains("copyright")) << it.key().toStdString();
}

TEST(Constants, ProductAndControlKeyNames)
{
    EXPECT_EQ(productName, "Tavrin");
    EXPECT_EQ(controlKeyName, "Ctrl");
}

} // namespace
