/*
 * Joins page paths to a base address that is fixed at compile time.
 */
#include "webaddresses.h"

#include "version.h"

#ifndef TAVRIN_WEB_SITE
#define TAVRIN_WEB_SITE "https://www.tavrin.example"
#endif

namespace {

QString webSite()
{
    return QStringLiteral(TAVRIN_WEB_SITE);
}

} // namespace

// These are built during static initialisation, so static objects in other source files must not
// read them while being constructed.
const QString supportPageUrl = webSite() + QStringLiteral("/support");
const QString downloadsPageUrl = webSite() + QStringLiteral("/downloads");
const QString linkDownloadPageUrl = webSite() + QStringLiteral("/link-download");

// Built on each call, with a path ending in "/1.9.0" for version 1.9.0.
QString documentationUrl()
{
    return webSite() + QStringLiteral("/docs/tavrin-client/%1").arg(versionString());
}
