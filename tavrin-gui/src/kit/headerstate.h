#pragma once

class QHeaderView;
class QSettings;

// A view's first-column width and sort indicator, kept in the settings group that is
// open now: the array "sections" with one entry holding "width", and the keys
// "sortIndicatorSection" and "sortIndicatorOrder" (0 ascending, 1 descending).
void saveHeaderState(QSettings& settings, const QHeaderView& header);
// Restores what saveHeaderState kept; `defaultWidth` when no width was kept. A stored
// order other than 1 reads as ascending.
void restoreHeaderState(QSettings& settings, QHeaderView& header, int defaultWidth);
