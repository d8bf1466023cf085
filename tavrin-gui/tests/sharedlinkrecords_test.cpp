// Shared link records and texts: when a link counts as usable, expiry durations, the
// share message, the connection key that groups locations, and the external address
// a server gives its links.
#include "api.h"
#include "core/location.h"
#include "core/sharedlinkinfo.h"
#include "core/webaddresses.h"
#include "sharedlinks/downloadlinkdialog.h"
#include "sharedlinks/serverexternaladdress.h"
#include "sharedlinks/sharedlinkswidget.h"
#include "validators/durationvalidator.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

// Builds a record with just the three fields these tests vary. A limit of 0 means unlimited
// downloads and an expiry of 0 means no expiry. The expiry is in microseconds, while isValidAt()
// is given milliseconds, so callers multiply by 1000.
SharedLinkInfo link(uint32_t count, uint32_t limit, uint64_t expiryMicroseconds)
{
    SharedLinkInfo info;
    info.downloadCount = count;
    info.downloadLimit = limit;
    info.expiryTime = expiryMicroseconds;
    return info;
}

// Wraps a JSON value in a successful API envelope and runs it through the real parser. The text is
// spliced in as is, so it must already be valid JSON. A parse failure is recorded by EXPECT_TRUE
// but does not stop the test, and the response is still returned.
ApiResponse serverInfo(const std::string& returned)
{
    ApiResponse response;
    EXPECT_TRUE(zv::tavrin::API::parseResponse("{\"success\": true, \"return\": " + returned + "}", response));
    return response;
}

} // namespace

TEST(SharedLinkInfo, UsableUntilUsedUpOrExpired)
{
    // Passed in explicitly so that the boundary cases do not depend on the clock. An expiry of now
    // * 1000 + 999 still falls in the millisecond now, so that link has already expired.
    const uint64_t now = 1700000000000; // milliseconds
    const struct
    {
        SharedLinkInfo info;
        bool valid;
    } cases[] = {
        {link(0, 0, 0), true}, // no limit, no expiry
        {link(1000000, 0, 0), true}, // unlimited
        {link(2, 3, 0), true},
        {link(3, 3, 0), false}, // used up
        {link(4, 3, 0), false},
        {link(3, 3, (now + 60000) * 1000), false}, // used up before it expires
        {link(0, 0, (now + 1) * 1000), true},
        {link(0, 0, now * 1000), false}, // expires at this very millisecond
        {link(0, 0, now * 1000 + 999), false}, // the microseconds below a millisecond do not count
        {link(0, 0, (now - 1) * 1000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.info.downloadCount << "/" << c.info.downloadLimit << " expiry "
                                        << c.info.expiryTime);
        EXPECT_EQ(c.info.isValidAt(now), c.valid);
    }
    // isValid() takes no time. An expiry of 1000 microseconds is one millisecond after the epoch,
    // which is long past, while 0 still means no expiry.
    EXPECT_TRUE(link(0, 0, 0).isValid());
    EXPECT_FALSE(link(0, 0, 1000).isValid());
}

TEST(Duration, Seconds)
{
    // The 64-bit type keeps the expected values from overflowing: 7102 weeks is 4295289600
    // seconds, just above 2^32 (4294967296), and a count wrapped to 32 bits would give 322304.
    constexpr int64_t day = 86400;
    const struct
    {
        // A number with no unit counts as days, so "1.5" is 129600 seconds. Upper case units and
        // surrounding or inner spaces are accepted. A digit must come before the point, but none
        // is needed after it.
        const char* text;
        bool valid;
        int64_t seconds;
    } cases[] = {
        {"2.5w", true, 2 * 7 * day + 7 * day / 2},
        {"6h", true, 6 * 3600},
        {"2d", true, 2 * day},
        {"1.5", true, day * 3 / 2},
        {"10 M", true, 600},
        {" 2w ", true, 14 * day},
        {"2.", true, 2 * day},
        {"0.001m", true, 0}, // truncated toward zero
        {".5", false, 0},
        {"2x", false, 0},
        {"h", false, 0},
        {"2h5", false, 0},
        {"", false, 0},
        {"-1d", false, 0},
        // Far beyond 32 bits: the full count, never a wrapped one.
        {"7102w", true, 7102 * 7 * day},
        {"99999999999999999999999w", true, std::numeric_limits<int64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Both functions are checked because 0 seconds is ambiguous: "0.001m" is valid and
        // truncates 0.06 to 0, while invalid text also gives 0.
        EXPECT_EQ(isValidDuration(QString::fromLatin1(c.text)), c.valid);
        EXPECT_EQ(durationToSeconds(QString::fromLatin1(c.text)), c.seconds);
    }
}

TEST(DownloadLinkMessage, AllPieces)
{
    // Hides the link() helper inside this test. The address has no characters that need HTML
    // escaping, so it can go into the expected text unchanged.
    const QString link = QStringLiteral("tavrin://files.example:9000/download?token=ABCDEFG.HIJK.LMNOPQR");
    const QString page = QStringLiteral("<a href=\"%1\">%1</a>").arg(linkDownloadPageUrl.toHtmlEscaped());
    // 2023-11-14 22:13:20 UTC; the tests run with TZ=UTC.
    const uint64_t expiry = 1700000000000000;
    // Comparing the whole string fixes the order of the paragraphs as well as their wording. The
    // size uses units of 1024, so 1536 bytes reads 1.500 K, and the description's markup must come
    // out escaped.
    EXPECT_EQ(DownloadLinkDialog::messageHtml(link, QStringLiteral("Q&A <b>notes</b>"), 2, 1536, expiry, true),
              QStringLiteral("<html><body><p>Files have been shared with you from Tavrin.</p>"
                             "<p>Description: Q&amp;A &lt;b&gt;notes&lt;/b&gt;</p>"
                             "<p>To retrieve your files, copy this link into your Tavrin app:</p>"
                             "<p><big><a href=\"%1\">%1</a></big></p>"
                             "<p>Don't have Tavrin? Get the free app and learn how to download files from here:<br>"
                             "%2</p>"
                             "<p>Download size: 1.500 K; 2 files<br>This link expires on Tuesday Nov 14 2023 @ "
                             "22:13 UTC.<br>A passphrase is required to download the files. If you do not have "
                             "the passphrase, please request it from the link owner.</p></body></html>")
                  .arg(link, page));
}

TEST(DownloadLinkMessage, OptionalPiecesAndEscaping)
{
    const QString page = QStringLiteral("<a href=\"%1\">%1</a>").arg(linkDownloadPageUrl.toHtmlEscaped());
    // Nothing shared in size, no expiry, no passphrase, no description: the message
    // ends with the app page's paragraph.
    const QString bare = DownloadLinkDialog::messageHtml(QStringLiteral("tavrin://h/download?token=a&b=\"c\""),
                                                         QString(), 0, 0, 0, false);
    // Matching the end of the message shows that no size, expiry or passphrase text follows the
    // app page link.
    EXPECT_TRUE(bare.endsWith(QStringLiteral("from here:<br>%1</p></p></body></html>").arg(page)));
    EXPECT_FALSE(bare.contains(QStringLiteral("Description")));
    // The link appears both as the href value and as visible text, and both must be escaped. A raw
    // quote would end the attribute early and cut the link short.
    EXPECT_TRUE(bare.contains(QStringLiteral("<a href=\"tavrin://h/download?token=a&amp;b=&quot;c&quot;\">"
                                             "tavrin://h/download?token=a&amp;b=&quot;c&quot;</a>")));

    // One file takes the singular, and the closing tag straight after it shows that no expiry or
    // passphrase line was added.
    EXPECT_TRUE(DownloadLinkDialog::messageHtml(QStringLiteral("l"), QString(), 1, 10, 0, false)
                    .contains(QStringLiteral("<p>Download size: 10 B; 1 file</p>")));
    // The file count follows the locale's digit grouping.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // Must be built while the German default is in force, since that is what turns 12345 into
    // 12.345.
    const QString many = DownloadLinkDialog::messageHtml(QStringLiteral("l"), QString(), 12345, 10, 0, false);
    // The default locale is shared by the whole process, so it goes back to C before the check and
    // later tests do not see German formatting.
    QLocale::setDefault(QLocale::c());
    EXPECT_TRUE(many.contains(QStringLiteral("; 12.345 files</p>"))) << many.toStdString();
}

TEST(ConnectionKey, SameServerAccountSameKey)
{
    Location a;
    a.mAddress = QStringLiteral("files.example");
    a.apiControlPort = 9000;
    a.mLogin = LoginCredentials(LoginCredentials::UserPassword, "alice", std::string(), PrivateString());
    Location b = a;
    // The id and display name differ between saved locations for the same server account, so
    // neither may affect the key.
    b.id = QUuid::createUuid();
    b.mName = QStringLiteral("Other name");
    EXPECT_EQ(connectionKey(a), connectionKey(b));

    // Each copy changes exactly one field of a, so user name, port and address are each shown to
    // separate keys on their own.
    Location otherUser = a;
    otherUser.mLogin.mUserName = "bob";
    Location otherPort = a;
    otherPort.apiControlPort = 9001;
    Location otherAddress = a;
    otherAddress.mAddress = QStringLiteral("files.example.org");
    for (const Location* other : {&otherUser, &otherPort, &otherAddress})
        EXPECT_NE(connectionKey(a), connectionKey(*other));
}

TEST(ServerExternalAddress, OnlyANonEmptyTextCounts)
{
    EXPECT_EQ(serverExternalAddress(serverInfo("{\"serverExternalAddress\": \"files.example:9000\"}")),
              std::optional<std::string>("files.example:9000"));
    // An empty string, a null and an absent field all give an empty optional, so a caller needs
    // only one test for "no external address".
    EXPECT_FALSE(serverExternalAddress(serverInfo("{\"serverExternalAddress\": \"\"}")));
    EXPECT_FALSE(serverExternalAddress(serverInfo("{\"serverExternalAddress\": null}")));
    EXPECT_FALSE(serverExternalAddress(serverInfo("{\"apiVersion\": 27}")));
}
