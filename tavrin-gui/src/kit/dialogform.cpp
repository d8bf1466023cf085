#include "dialogform.h"

#include "core/guihelpers.h"
#include "scrollablepropertywidget.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QSpacerItem>
#include <QVBoxLayout>

ScrollablePropertyWidget* DialogForm::assemble(QDialog* dialog, const QString& title, QWidget* section,
                                               QWidget* buttonsGroup)
{
    auto* frame = new ScrollablePropertyWidget(title, dialog);
    frame->contentLayout()->addWidget(section);
    frame->setScrollAreaSize(section->sizeHint() + QSize(16, 8));
    frame->finishScroll();
    frame->mainLayout()->addWidget(buttonsGroup);
    frame->transferLayout(dialog);
    placeDialog(dialog, dialog->parentWidget());
    QObject::connect(frame, &ScrollablePropertyWidget::close, dialog, &QDialog::reject);
    return frame;
}

QWidget* DialogForm::buttonRow(QWidget* parent, QDialogButtonBox* buttons)
{
    auto* group = new QWidget(parent);
    group->setObjectName(QStringLiteral("buttonsGroup"));
    group->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    group->setMinimumHeight(88);
    group->setStyleSheet(QStringLiteral("background: palette(shadow);"));
    // A plain QWidget paints a style-sheet background only when asked to.
    group->setAttribute(Qt::WA_StyledBackground, true);
    auto* layout = new QHBoxLayout(group);
    layout->setObjectName(QStringLiteral("horizontalLayout"));
    layout->setSpacing(0);
    layout->setContentsMargins(24, 0, 24, 0);
    layout->addSpacerItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    buttons->setParent(group);
    buttons->setObjectName(QStringLiteral("buttons"));
    buttons->setOrientation(Qt::Horizontal);
    layout->addWidget(buttons);
    return group;
}
