#include "core/tavrinurl.h"

#include <QtTest>

class TavrinUrlTest final : public QObject
{
    Q_OBJECT

private slots:
    void kind_data();
    void kind();
    void token_data();
    void token();
    void locationName_data();
    void locationName();
    void downloadLink_data();
    void downloadLink();
    void actionableForms_data();
    void actionableForms();
    void logStringHidesSecrets();
};

void TavrinUrlTest::kind_data()
{
    QTest::addColumn<QString>("url");
    // The kind travels as an int because a column of the enum type would need a meta-type
    // declaration.
    QTest::addColumn<int>("kind");
    QTest::newRow("connect") << "tavrin://h/connect" << int(TavrinUrl::Connect);
    // The path must match exactly: a trailing slash or a capital letter already makes the kind
    // Other.
    QTest::newRow("connect trailing slash") << "tavrin://h/connect/" << int(TavrinUrl::Other);
    QTest::newRow("capital C") << "tavrin://h/Connect" << int(TavrinUrl::Other);
    QTest::newRow("download with any query") << "tavrin://h/download?a=b&c=d" << int(TavrinUrl::Download);
    // %64 is the letter d, so the path is decoded before it is compared.
    QTest::newRow("encoded path") << "tavrin://h/%64ownload" << int(TavrinUrl::Download);
    QTest::newRow("no path") << "tavrin://h" << int(TavrinUrl::Other);
}

void TavrinUrlTest::kind()
{
    QFETCH(QString, url);
    QFETCH(int, kind);
    QCOMPARE(int(TavrinUrl(url).kind()), kind);
}

void TavrinUrlTest::token_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("valid");
    // Token and validity are separate answers: token() hands back the text even where
    // hasValidToken() is false. Groups of 6-4-6 and 9-6-9 letters pass, while an outer group of 5
    // or a middle group of 7 fails.
    QTest::newRow("lower case 6-4-6") << "tavrin://h/download?token=abcdef.ghij.klmnop" << "abcdef.ghij.klmnop" << true;
    QTest::newRow("mixed case 9-6-9") << "tavrin://h/download?token=ABCDEFGHI.abCDef.ABCdefghi" << "ABCDEFGHI.abCDef.ABCdefghi" << true;
    QTest::newRow("first group 5") << "tavrin://h/download?token=abcde.ghij.klmnop" << "abcde.ghij.klmnop" << false;
    QTest::newRow("middle group 7") << "tavrin://h/download?token=abcdef.ghijklm.klmnop" << "abcdef.ghijklm.klmnop" << false;
    QTest::newRow("dash separator") << "tavrin://h/download?token=abcdef-ghij-klmnop" << "abcdef-ghij-klmnop" << false;
    QTest::newRow("digit") << "tavrin://h/download?token=abcde1.ghij.klmnop" << "abcde1.ghij.klmnop" << false;
    // The line feed stays percent-encoded in the returned token and makes it invalid.
    QTest::newRow("trailing line feed") << "tavrin://h/download?token=abcdef.ghij.klmnop%0A" << "abcdef.ghij.klmnop%0A" << false;
    // The token itself is well formed here, but a second query item is enough to make the check
    // fail.
    QTest::newRow("second item") << "tavrin://h/download?token=abcdef.ghij.klmnop&x=1" << "abcdef.ghij.klmnop" << false;
    QTest::newRow("other name") << "tavrin://h/download?Token=abcdef.ghij.klmnop" << "" << false;
    QTest::newRow("no query") << "tavrin://h/download" << "" << false;
}

void TavrinUrlTest::token()
{
    QFETCH(QString, url);
    QFETCH(QString, token);
    QFETCH(bool, valid);
    const TavrinUrl u(url);
    QCOMPARE(u.token(), token);
    QCOMPARE(u.hasValidToken(), valid);
}

void TavrinUrlTest::locationName_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("name");
    // The password never becomes part of the name, and port 8886 is left out as the default.
    QTest::newRow("user, password, default port") << "tavrin://ann:secret@h:8886/connect" << "ann@h";
    QTest::newRow("user, password, port 9000") << "tavrin://ann:secret@h:9000/connect" << "ann@h:9000";
    QTest::newRow("port 0") << "tavrin://h:0/connect" << "h";
    // A valid token takes the user's place before the @, so bob disappears.
    QTest::newRow("token replaces user") << "tavrin://bob@h/download?token=abcdef.ghij.klmnop" << "abcdef.ghij.klmnop@h";
    // An invalid token is not put into the name; as this URL has no user, the bare host remains.
    QTest::newRow("invalid token keeps user") << "tavrin://h/download?token=abc" << "h";
}

void TavrinUrlTest::locationName()
{
    QFETCH(QString, url);
    QFETCH(QString, name);
    QCOMPARE(TavrinUrl(url).locationName(), name);
}

void TavrinUrlTest::downloadLink_data()
{
    QTest::addColumn<QString>("authority");
    QTest::addColumn<int>("defaultPort");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("url");
    QTest::newRow("default port left out") << "h" << 8886 << "abcdef.ghij.klmnop" << "tavrin://h/download?token=abcdef.ghij.klmnop";
    QTest::newRow("own port kept") << "h:9000" << 8886 << "abcdef.ghij.klmnop" << "tavrin://h:9000/download?token=abcdef.ghij.klmnop";
    // The authority's own port wins over the default of 9100, and being 8886 it is then left out.
    // The empty token leaves out the whole query.
    QTest::newRow("own 8886 left out") << "h:8886" << 9100 << "" << "tavrin://h/download";
    // A default other than 8886 has to be written into the link, or a reader of the link would
    // assume 8886.
    QTest::newRow("other default, no token") << "h" << 9100 << "" << "tavrin://h:9100/download";
    QTest::newRow("default 0") << "h" << 0 << "" << "tavrin://h/download";
}

void TavrinUrlTest::downloadLink()
{
    QFETCH(QString, authority);
    QFETCH(int, defaultPort);
    QFETCH(QString, token);
    QFETCH(QString, url);
    const TavrinUrl link = TavrinUrl::downloadLink(authority, uint16_t(defaultPort), token);
    QCOMPARE(link.toString(), url);
    QVERIFY(link.isDownloadUrl());
    QCOMPARE(link.token(), token);
}

void TavrinUrlTest::actionableForms_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("isConnect");
    QTest::addColumn<bool>("isDownload");
    QTest::newRow("connect") << "tavrin://h/connect" << true << false;
    // QUrl turns the scheme into lower case, so this form is accepted.
    QTest::newRow("upper-case scheme") << "TAVRIN://h/connect" << true << false;
    QTest::newRow("other scheme") << "https://h/connect" << false << false;
    // The token is not judged here: a malformed one still leaves a download URL.
    QTest::newRow("download") << "tavrin://h/download?token=x" << false << true;
    QTest::newRow("invalid") << "tavrin://h o/download" << false << false;
}

void TavrinUrlTest::actionableForms()
{
    QFETCH(QString, url);
    QFETCH(bool, isConnect);
    QFETCH(bool, isDownload);
    const TavrinUrl u(url);
    QCOMPARE(u.isConnectUrl(), isConnect);
    QCOMPARE(u.isDownloadUrl(), isDownload);
}

void TavrinUrlTest::logStringHidesSecrets()
{
    // Password and token must go, while the user, host, port and the other query item stay
    // readable. On failure QVERIFY2 prints the whole text.
    const QString logged = TavrinUrl(QStringLiteral("tavrin://ann:pw@h:9000/download?token=abcdef.ghij.klmnop&x=1")).toLogString();
    QVERIFY2(!logged.contains(QLatin1String("pw")), qPrintable(logged));
    QVERIFY2(!logged.contains(QLatin1String("abcdef")), qPrintable(logged));
    QVERIFY2(logged.contains(QLatin1String("ann@h:9000/download")), qPrintable(logged));
    QVERIFY2(logged.contains(QLatin1String("x=1")), qPrintable(logged));
}

QTEST_APPLESS_MAIN(TavrinUrlTest)
#include "tavrinurl_qtest.moc"
