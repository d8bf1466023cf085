#pragma once

#include <QString>

class QWidget;

// A page that shows only `text`, large and centred: what a panel shows while it has
// nothing to list (the transfer manager, the shared links manager).
QWidget* createPlaceholderPage(const QString& text, QWidget* parent);
