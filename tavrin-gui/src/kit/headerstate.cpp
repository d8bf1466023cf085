/*
 * Writes and reads a header's first-column width and sort indicator under the same four keys, so
 * both functions must be called with the same settings group open.
 */
#include "headerstate.h"

#include <QHeaderView>
#include <QSettings>

namespace {

const QString kSectionsKey = QStringLiteral("sections");
const QString kWidthKey = QStringLiteral("width");
const QString kSortSectionKey = QStringLiteral("sortIndicatorSection");
const QString kSortOrderKey = QStringLiteral("sortIndicatorOrder");

} // namespace

void saveHeaderState(QSettings& settings, const QHeaderView& header)
{
    settings.beginWriteArray(kSectionsKey, 1);
    settings.setArrayIndex(0);
    settings.setValue(kWidthKey, header.sectionSize(0));
    settings.endArray();
    // Written after endArray(), so the sort keys land in the caller's group and not inside the
    // array entry.
    settings.setValue(kSortSectionKey, header.sortIndicatorSection());
    settings.setValue(kSortOrderKey, header.sortIndicatorOrder() == Qt::DescendingOrder ? 1 : 0);
}

void restoreHeaderState(QSettings& settings, QHeaderView& header, int defaultWidth)
{
    settings.beginReadArray(kSectionsKey);
    settings.setArrayIndex(0);
    const int width = settings.value(kWidthKey, defaultWidth).toInt();
    settings.endArray();
    // Needs a header that already has its sections: resizing one that does not exist has no
    // effect.
    header.resizeSection(0, width);
    const int section = settings.value(kSortSectionKey, 0).toInt();
    const int order = settings.value(kSortOrderKey, 0).toInt();
    header.setSortIndicator(section, order == 1 ? Qt::DescendingOrder : Qt::AscendingOrder);
}
