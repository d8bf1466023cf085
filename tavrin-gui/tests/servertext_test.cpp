// A server's text is cut where it enters the client: its start kept, on a character
// boundary, with the full length noted; a text within the bound stays as it is.
#include "core/servertext.h"

#include <QLocale>

#include <string>

#include <gtest/gtest.h>

namespace {

class ServerText : public ::testing::Test
{
protected:
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void TearDown() override { QLocale::setDefault(QLocale::c()); }
};

const QString kEllipsis(QChar(0x2026));

TEST_F(ServerText, TheThreeFormsCutAlikeOnACharacterBoundary)
{
    const std::string euro = "\xE2\x82\xAC"; // three bytes, one character
    std::string euros;
    for (int i = 0; i < kMaxServerTextLength + 5; ++i)
        euros += euro;
    const struct
    {
        std::string utf8;
        QString kept;    // the part kept before the note; the whole text when it fits
        QString note;    // empty when the text fits
    } cases[] = {
        {"", "", ""},
        {std::string(kMaxServerTextLength, 'a'), QString(kMaxServerTextLength, 'a'), ""},
        {std::string(kMaxServerTextLength + 1, 'a'), QString(kMaxServerTextLength, 'a'), " (1,001 characters)"},
        {std::string(10u << 20, 'x'), QString(kMaxServerTextLength, 'x'), " (10,485,760 characters)"},
        // More bytes than the bound but as many characters: kept whole.
        {euros.substr(0, euro.size() * kMaxServerTextLength), QString(kMaxServerTextLength, QChar(0x20AC)), ""},
        {euros, QString(kMaxServerTextLength, QChar(0x20AC)), " (1,005 characters)"},
    };
    for (const auto& c : cases) {
        const QString expected = c.note.isEmpty() ? c.kept : c.kept + kEllipsis + c.note;
        EXPECT_EQ(serverText(c.utf8), expected) << c.utf8.size();
        EXPECT_EQ(boundedText(QString::fromStdString(c.utf8)), expected) << c.utf8.size();
        std::string field = c.utf8;
        boundServerText(field);
        EXPECT_EQ(QString::fromStdString(field), expected) << c.utf8.size();
        EXPECT_EQ(QString::fromUtf8(field.data(), static_cast<int>(field.size())).toStdString(), field);
    }
}

TEST_F(ServerText, APairOfSurrogatesIsOneCharacterAndIsNeverSplit)
{
    const QString face = QStringLiteral("\U0001F600");
    QString text = QString(3, 'a');
    for (int i = 0; i < 4; ++i)
        text += face;
    // Seven characters, eleven UTF-16 units: cut after five characters.
    EXPECT_EQ(boundedText(text, 5), QString(3, 'a') + face + face + kEllipsis + QStringLiteral(" (7 characters)"));
    EXPECT_EQ(boundedText(text, 7), text);
}

} // namespace
