#pragma once

#include "apidefaults.h"

#include <QRegularExpression>
#include <QString>
#include <QUrl>

#include <cstdint>

// The client's own "tavrin" URLs: a connect URL naming a server (and optionally a
// user), and a download URL carrying a shared-link token. All of QUrl applies; this
// type only adds the knowledge of the two forms.
class TavrinUrl final : public QUrl
{
public:
    enum Kind
    {
        Connect = 0,
        Download = 1,
        Other = 2
    };

    // Three dot-separated groups of 6-9, 4-6 and 6-9 letters, matched without
    // regard to case and against the whole value.
    static const QRegularExpression tokenPattern;

    TavrinUrl() = default;
    explicit TavrinUrl(const QUrl& url);
    explicit TavrinUrl(const QString& url, ParsingMode mode = TolerantMode);

    static QString path(Kind kind);
    using QUrl::path;

    Kind kind() const;
    QString token() const;
    bool hasValidToken() const;
    QString locationName() const;

    // Valid, scheme "tavrin" and of that kind. A connect URL is acted on only when
    // it has no query as well, a download URL only with a valid token.
    bool isDownloadUrl() const;
    bool isConnectUrl() const;

    // The form for log lines: never a password, and the token masked, because a
    // token alone is enough to download the link's files.
    QString toLogString() const;

    static TavrinUrl downloadLink(const QString& authority, uint16_t defaultPort, const QString& token);

    static constexpr uint16_t defaultPort = zv::tavrin::kDefaultApiPort;
};
