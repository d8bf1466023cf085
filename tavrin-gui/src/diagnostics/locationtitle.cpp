/*
 * Escapes name and address so that markup in either shows as plain text, while the pattern and the
 * unnamed placeholder keep theirs.
 */
#include "locationtitle.h"

#include "core/location.h"

QString locationTitle(const QString& pattern, const Location& location)
{
    QString title = pattern.arg(location.mName.isEmpty() ? QStringLiteral("<i>unnamed location</i>")
                                                         : location.mName.toHtmlEscaped());
    if (!location.mAddress.isEmpty())
        title += QStringLiteral(" (") + location.mAddress.toHtmlEscaped() + QLatin1Char(')');
    return title;
}
