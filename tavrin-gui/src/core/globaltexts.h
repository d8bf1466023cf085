#pragma once

#include <QKeySequence>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>

// Texts many panels and dialogs share: sizes, dates, durations, tool tips, and a few
// constants made at start-up.

// "Tavrin", spliced into tool-tip texts.
extern const QString productName;
// The native text of the Control key ("Ctrl"), spliced into two tool tips.
extern const QString controlKeyName;

// Component name -> licence text of the components the client contains, in key
// order. The texts live in tavrin.rc, so the map is filled on first use after the
// resource file was registered.
const QMap<QString, QString>& thirdPartyLicenses();

// "%1 %2": the value in the largest binary unit (B, K, M, ...) it reaches; plain
// bytes never show decimals.
QString formatByteSize(uint64_t bytes, int decimals);

// A name (or path) as it is shown: every character that could not be told apart
// from another one or from none at all (controls, bidirectional marks, zero-width
// and other invisible characters, spaces other than U+0020) is written as "\uXXXX"
// (or "\U00XXXXXX"), and a backslash as "\\", so that no two different names look
// alike. Other texts come back unchanged.
QString visibleName(const QString& name);

// How many names a message lists, and the longest name it shows whole.
constexpr int kListedNames = 3;
constexpr int kMaxListedNameLength = 80;

// The first kListedNames of `names` in single quotes, each as visibleName shows it and,
// when longer than kMaxListedNameLength characters, with its middle left out; then how
// many are not listed: "'a', 'b', 'c' and 3 more". `total`, when above the number of
// names, counts the items in all (the caller need not name those it would not see).
// Plain text, bounded whatever the names.
QString listedNames(const QStringList& names, int total = 0);

// Local date and time of `seconds` after the epoch; empty for 0 or less. A time
// past the year 9999 shows as its last second.
QString formatDateTime(int64_t seconds);
QString formatDateTime(int64_t seconds, const QString& format);

// "h:mm:ss" (hours unpadded) and, with decimals, the fraction of the second;
// negativeText for a negative duration.
QString formatDuration(int64_t milliseconds, int decimals, const QString& negativeText);

// The rich-text tool tip number `id` (0 to 81), followed by the key paragraph when
// `key` is set.
QString toolTipText(int id, const QKeySequence& key = QKeySequence(),
                    const QKeySequence& altKey = QKeySequence());

// The number of tool-tip texts.
constexpr int toolTipCount = 82;
