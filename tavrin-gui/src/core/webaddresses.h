#pragma once

#include <QString>

// The addresses of the product's web pages. They all hang off one base address, the
// product site, which a build can replace with -DTAVRIN_WEB_SITE="https://...".

extern const QString supportPageUrl;
extern const QString downloadsPageUrl;
extern const QString linkDownloadPageUrl;

// The documentation of the running client version.
QString documentationUrl();
