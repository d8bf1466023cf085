/*
 * Builds a page whose layout holds a single word-wrapped label. The parent owns the page and the
 * page owns the label; with a null parent the caller owns the page.
 */
#include "placeholderpage.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QVariant>

QWidget* createPlaceholderPage(const QString& text, QWidget* parent)
{
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("placeholderPage"));
    auto* label = new QLabel(text, page);
    label->setObjectName(QStringLiteral("placeholder"));
    label->setProperty("largeStyle", true);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(label);
    return page;
}
