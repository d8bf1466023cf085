/*
 * Centres one label on a new page by equal stretches above and below it; label and layout belong
 * to the page, and the page to `parent`, or to the caller when that is null.
 */
#include "placeholderpage.h"

#include <QLabel>
#include <QVariant>
#include <QVBoxLayout>
#include <QWidget>

QWidget* createPlaceholderPage(const QString& text, QWidget* parent)
{
    auto* page = new QWidget(parent);
    auto* label = new QLabel(text, page);
    label->setObjectName(QStringLiteral("placeholderLabel"));
    label->setProperty("largeStyle", true);
    label->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(page);
    layout->addStretch(1);
    layout->addWidget(label);
    layout->addStretch(1);
    return page;
}
