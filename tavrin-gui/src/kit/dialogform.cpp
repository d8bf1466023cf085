/*
 * Builds dialog parts through static helpers that keep no state. buttonRow makes the row that
 * assemble places below the scrolling section; the remaining helpers make pieces for long forms.
 * Widgets get their parent on creation, so Qt deletes them along with it.
 */
#include "dialogform.h"

#include "core/guihelpers.h"
#include "scrollablepropertywidget.h"

#include "darkstyle.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QVariant>

ScrollablePropertyWidget* DialogForm::assemble(QDialog* dialog, const QString& title, QWidget* section,
                                               QWidget* buttonsGroup)
{
    auto* frame = new ScrollablePropertyWidget(title, dialog);
    frame->contentLayout()->addWidget(section);
    // The section's size hint plus a fixed allowance: a hint of 400 by 200 gives a scroll area of
    // 416 by 208.
    frame->setScrollAreaSize(section->sizeHint() + QSize(16, 8));
    frame->finishScroll();
    frame->mainLayout()->addWidget(buttonsGroup);
    // The layout is handed over once the frame holds all its parts, and the dialog is placed after
    // that.
    frame->transferLayout(dialog);
    placeDialog(dialog, dialog->parentWidget());
    // Closing from the frame ends the dialog with the same result as Cancel.
    QObject::connect(frame, &ScrollablePropertyWidget::close, dialog, &QDialog::reject);
    return frame;
}

// Takes over `buttons`, which may arrive without a parent: the box becomes a child of the row and
// is deleted with it. Its accepted and rejected signals are not connected here, so the caller must
// do that.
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

QWidget* DialogForm::sectionBanner(const QString& objectName, const QString& titleName, const QString& title,
                                   const QMargins& margins, QWidget* parent)
{
    auto* banner = new QWidget(parent);
    banner->setObjectName(objectName);
    banner->setStyleSheet(QStringLiteral("background-color: palette(dark);"));
    banner->setAttribute(Qt::WA_StyledBackground, true);
    banner->setMinimumHeight(56);
    auto* layout = new QHBoxLayout(banner);
    layout->setContentsMargins(margins);
    auto* label = new QLabel(title, banner);
    label->setObjectName(titleName);
    label->setProperty("largeStyle", true);
    layout->addWidget(label);
    return banner;
}

QLabel* DialogForm::fieldLabel(const QString& objectName, const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(objectName);
    label->setProperty("compactStyle", true);
    label->setMinimumHeight(40);
    return label;
}

// A click emits linkActivated and opens nothing by itself, because openExternalLinks keeps its
// default of off; the caller must connect the signal.
QLabel* DialogForm::linkLabel(const QString& objectName, const QString& href, const QString& text, QWidget* parent)
{
    auto* label = new QLabel(zv::linkHtml(href, text), parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    return label;
}
