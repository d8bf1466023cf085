/*
 * Recognises and builds the two URL forms on top of QUrl. `kind` sorts a URL by its path, and the
 * two `is...Url` tests add validity and scheme. `token` merely reads the query, while
 * `hasValidToken` checks its form, which `locationName` relies on before showing a token.
 * `downloadLink` goes the other way, from parts to URL.
 */
#include "tavrinurl.h"

#include <QUrlQuery>

namespace {

const QString kScheme = QStringLiteral("tavrin");
const QString kTokenKey = QStringLiteral("token");

} // namespace

const QRegularExpression TavrinUrl::tokenPattern(QStringLiteral("^[A-Z]{6,9}\\.[A-Z]{4,6}\\.[A-Z]{6,9}$"),
                                                 QRegularExpression::CaseInsensitiveOption);

TavrinUrl::TavrinUrl(const QUrl& url)
    : QUrl(url)
{
}

TavrinUrl::TavrinUrl(const QString& url, ParsingMode mode)
    : QUrl(url, mode)
{
}

QString TavrinUrl::path(Kind kind)
{
    switch (kind) {
    case Connect:
        return QStringLiteral("/connect");
    case Download:
        return QStringLiteral("/download");
    case Other:
        break;
    }
    return QString();
}

// Compares the fully decoded path exactly, so percent-encoded letters still match, but
// "/download/" with a trailing slash is Other.
TavrinUrl::Kind TavrinUrl::kind() const
{
    const QString decoded = QUrl::path(QUrl::FullyDecoded);
    if (decoded == path(Connect))
        return Connect;
    if (decoded == path(Download))
        return Download;
    return Other;
}

// Gives the first token value unchecked, or an empty string without one; call `hasValidToken`
// before relying on its form.
QString TavrinUrl::token() const
{
    const QUrlQuery query(*this);
    if (!query.hasQueryItem(kTokenKey))
        return QString();
    return query.queryItemValue(kTokenKey, QUrl::PrettyDecoded);
}

bool TavrinUrl::hasValidToken() const
{
    // The token must be the sole query item: a second parameter, even another token, makes the URL
    // invalid here.
    const QList<QPair<QString, QString>> items = QUrlQuery(*this).queryItems(QUrl::PrettyDecoded);
    if (items.size() != 1 || items.first().first != kTokenKey)
        return false;
    // "$" would also accept a value that ends in a line feed: insist that the
    // match covers the whole value.
    const QString& value = items.first().second;
    const QRegularExpressionMatch match = tokenPattern.match(value);
    return match.hasMatch() && match.capturedLength(0) == value.size();
}

// Builds "user@host:port" without the password, leaving out an absent, zero or default port, so
// that a server gets the same name whether or not its default port was written. A valid token
// takes the place of the user name.
QString TavrinUrl::locationName() const
{
    QUrl copy(*this);
    copy.setPassword(QString());
    const int p = copy.port();
    if (p <= 0 || p == defaultPort)
        copy.setPort(-1);
    if (hasValidToken())
        copy.setUserName(token());
    return copy.authority(QUrl::PrettyDecoded);
}

bool TavrinUrl::isDownloadUrl() const
{
    return isValid() && scheme() == kScheme && kind() == Download;
}

bool TavrinUrl::isConnectUrl() const
{
    return isValid() && scheme() == kScheme && kind() == Connect;
}

QString TavrinUrl::toLogString() const
{
    QUrl copy = adjusted(QUrl::RemovePassword);
    QUrlQuery query(copy);
    if (query.hasQueryItem(kTokenKey)) {
        const QList<QPair<QString, QString>> items = query.queryItems(QUrl::FullyEncoded);
        QUrlQuery masked;
        for (const auto& item : items) {
            // The key is decoded before comparing, and repeated token items are each masked; other
            // items keep their encoded form.
            if (QUrl::fromPercentEncoding(item.first.toUtf8()) == kTokenKey)
                masked.addQueryItem(item.first, QStringLiteral("***"));
            else
                masked.addQueryItem(item.first, item.second);
        }
        copy.setQuery(masked);
    }
    return copy.toString();
}

TavrinUrl TavrinUrl::downloadLink(const QString& authority, uint16_t defaultPortNumber, const QString& token)
{
    TavrinUrl url;
    url.setScheme(kScheme);
    url.setAuthority(authority, QUrl::TolerantMode);
    // A port in `authority` wins over `defaultPortNumber`. The next step then drops the port if it
    // equals the class's `defaultPort`, which is a separate value from the parameter.
    if (url.port() == -1)
        url.setPort(defaultPortNumber);
    if (url.port() == defaultPort || url.port() == 0)
        url.setPort(-1);
    url.setPath(path(Download));
    if (!token.isEmpty()) {
        QUrlQuery query;
        query.addQueryItem(kTokenKey, token);
        url.setQuery(query);
    }
    return url;
}
