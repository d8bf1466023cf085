#pragma once

#include <QDateTime>
#include <QRect>
#include <QSize>
#include <QString>

#include <string>

class QLayout;
class QTextEdit;
class QWidget;

// Helpers many windows and dialogs share: the client's folders, dialog placement,
// darkening the main window behind a modal dialog, and time and link texts.

// The client's data folder ("OxbelTavrin" in the user's data home, $XDG_DATA_HOME
// or ~/.local/share) and its "logs" folder, UTF-8. Neither is created here.
std::string dataDirectory();
std::string logsDirectory();

// The user's home and Downloads folders; empty when unknown.
QString userProfileFolder();
QString downloadsFolder();

// True when the system locale writes times without an AM/PM marker. Set by the
// application object; read by formatTime.
extern bool is24HourClock;

// Sizes and centres a dialog over `reference` (or the screen) before it is shown.
// Invalid sizes are ignored; the preferred size only when it fits with room to spare.
void placeDialog(QWidget* dialog, QWidget* reference, const QSize& defaultSize = QSize(),
                 const QSize& preferredSize = QSize());

// Moves `widget`, keeping its size, so that it lies inside `bounds` with the margins.
// A widget larger than that keeps its right and bottom edges inside.
void keepInside(QWidget* widget, const QRect& bounds, int marginX, int marginY);

// Brings every layout of the widget and its descendants up to date, children first.
void activateLayouts(QWidget* widget);
void activateLayout(QLayout* layout);

// The height the document of `edit` needs, margins included.
int documentHeight(QTextEdit* edit);

// Switch the main window's darkening effect on and off around a modal dialog.
void darkenMainWindow();
void undarkenMainWindow();

// "h:mm:ss" (24-hour clock) or "h:mm:ss AP".
QString formatTime(const QDateTime& time);
// The short date of the system locale and formatTime of the same value.
QString formatTimestamp(const QDateTime& time);

// An anchor to the file URL of `path`, with the path as its (escaped) text.
QString fileLinkHtml(const QString& path);
