#pragma once

#include <QString>

class QWidget;

// The page a panel shows when it has nothing to list: one centred label in the large
// style.
QWidget* createPlaceholderPage(const QString& text, QWidget* parent);
