#pragma once

#include <QColor>
#include <QMetaType>
#include <QString>

// One report for the user: shown in the status bar, written to the log panel and,
// for notifications, in the tray balloon. Carried by value in the four status
// signals (statusMessage, statusWarning, statusError, statusNotification) that every
// reporting component chains to the application object.
class StatusMessage final
{
public:
    // An empty report; needed by the meta-type system to copy queued arguments.
    StatusMessage() = default;
    // The most characters of a report's text: the client's own words and the server
    // text they carry (itself cut at kMaxServerTextLength), with room for a path. A
    // longer text is cut as boundedText cuts, its start (the client's words) kept.
    static constexpr int kMaxTextLength = 2000;

    // A plain report without a link.
    explicit StatusMessage(const QString& text);
    // A report with a link; `linkUrl` is "editLocation:%1", "monitorTransfer:%1" or
    // "monitorServer:%1", resolved by the main window.
    StatusMessage(const QString& text, const QString& linkText, const QString& linkUrl);

    // The text, white space simplified (the status bar and the log show one line), at
    // most kMaxTextLength characters and a cut note.
    QString text() const { return mText; }
    // The link as HTML, or empty without a link. Both parts are escaped: a link
    // target carries ids that servers chose.
    QString linkAnchor() const;

    QString linkText;
    QString linkUrl;
    bool showLink = false;
    // Display time in ms; 0 takes the default of the level.
    int timeout = 0;
    // `colour` replaces the normal background of a message.
    bool useColour = false;
    QColor colour;

private:
    QString mText;
};

Q_DECLARE_METATYPE(StatusMessage)
