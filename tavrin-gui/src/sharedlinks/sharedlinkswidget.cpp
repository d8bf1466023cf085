#include "sharedlinkswidget.h"

#include "darkstyle.h"

#include <QLabel>
#include <QVBoxLayout>

SharedLinksWidget::SharedLinksWidget(QWidget* parent)
    : QWidget(parent)
{
    auto* placeholder = new QLabel(tr("No shared links to show."), this);
    placeholder->setObjectName(QStringLiteral("placeholder"));
    placeholder->setAlignment(Qt::AlignCenter);
    placeholder->setStyleSheet(zv::processStyleSheet(QStringLiteral("QLabel { $FONT_SIZE_16; color: $UI_3; }")));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(placeholder);
}

SharedLinksWidget::~SharedLinksWidget() = default;

void SharedLinksWidget::markRefreshNeeded()
{
    mRefreshNeeded = true;
}
