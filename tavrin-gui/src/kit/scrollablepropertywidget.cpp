/*
 * Assembles a dialog frame from a banner and a content column that finishScroll later places in a
 * scroll area. Scroll settings made before that are stored and applied then; later ones go
 * straight to the area. Close requests and drags from the banner are passed on as the frame's own
 * signals, and this still works after transferLayout has moved the visible parts to the window.
 */
#include "scrollablepropertywidget.h"

#include "debug.h"
#include "dialogbanner.h"

#include <QScrollArea>
#include <QVariant>
#include <QVBoxLayout>

ScrollablePropertyWidget::ScrollablePropertyWidget(const QString& title, QWidget* parent)
    : QWidget(parent)
{
    setProperty("scrollablePropertyWidgetStyle", true);

    mMainLayout = new QVBoxLayout(this);
    mMainLayout->setContentsMargins(0, 0, 0, 0);
    mMainLayout->setSpacing(0);

    mBanner = new DialogBanner(this, title, DialogBanner::CloseButton);
    mMainLayout->addWidget(mBanner);

    mContentLayout = new QVBoxLayout;
    mContentLayout->setContentsMargins(0, 0, 0, 0);
    mContentLayout->setSpacing(0);

    // The target is this class's close signal, which hides QWidget::close(): the request is
    // relayed and the frame itself does not close.
    connect(mBanner, &DialogBanner::close, this, &ScrollablePropertyWidget::close);
    connect(mBanner, &DialogBanner::dragged, this, &ScrollablePropertyWidget::onBannerDragged);
}

ScrollablePropertyWidget::~ScrollablePropertyWidget()
{
    // Before finishScroll the content column belongs to no widget.
    if (!mScrollArea)
        delete mContentLayout;
}

void ScrollablePropertyWidget::onBannerDragged(QPoint delta)
{
    // Moves the direct parent, so the frame must be a child of the window it is meant to drag.
    if (QWidget* window = parentWidget())
        window->move(window->pos() + delta);
    emit bannerDragged(delta);
}

void ScrollablePropertyWidget::finishScroll()
{
    ZV_FATAL(!mScrollArea);
    if (mScrollArea)
        return; // only reached with a debugger attached

    auto* content = new QWidget(this);
    // setLayout passes ownership of the column to the content widget, which is why the destructor
    // deletes it only while there is no scroll area.
    content->setLayout(mContentLayout);

    mScrollArea = new QScrollArea(this);
    mScrollArea->setWidgetResizable(true);
    mScrollArea->setWidget(content);
    mScrollArea->setHorizontalScrollBarPolicy(mHorizontalPolicy);
    mScrollArea->setVerticalScrollBarPolicy(mVerticalPolicy);

    // The initial -1 by -1 means no size was requested; both sides must be positive for the size
    // to apply.
    if (mScrollAreaSize.width() > 0 && mScrollAreaSize.height() > 0)
        setScrollAreaSize(mScrollAreaSize);

    // Appended to the main layout, so a row added to it before this call would end up above the
    // scroll area.
    mMainLayout->addWidget(mScrollArea);
}

void ScrollablePropertyWidget::setScrollAreaSize(const QSize& size)
{
    if (!mScrollArea) {
        mScrollAreaSize = size;
        return;
    }
    mScrollArea->setWidgetResizable(false);
    mScrollArea->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    mScrollArea->setBaseSize(size);
    mScrollArea->setMinimumSize(size);
}

void ScrollablePropertyWidget::setScrollBarPolicies(Qt::ScrollBarPolicy horizontal,
                                                    Qt::ScrollBarPolicy vertical)
{
    mHorizontalPolicy = horizontal;
    mVerticalPolicy = vertical;
    if (mScrollArea) {
        mScrollArea->setHorizontalScrollBarPolicy(horizontal);
        mScrollArea->setVerticalScrollBarPolicy(vertical);
    }
}

void ScrollablePropertyWidget::ensureScrollWidgetVisible(QWidget* widget)
{
    if (!mScrollArea) {
        ZV_LOG_WARNING("ScalablePropertyWidget::ensureScrollWidgetVisible() called before "
                       "finishScroll(). Method will have no effect.");
        return;
    }
    mScrollArea->ensureWidgetVisible(widget, 50, 50);
}

void ScrollablePropertyWidget::transferLayout(QWidget* window)
{
    // The window must not have a layout yet, as a widget accepts only one.
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Taking index 0 until nothing is left keeps the rows in order and empties the old layout
    // before it is deleted.
    while (QLayoutItem* item = mMainLayout->takeAt(0))
        layout->addItem(item);
    // Items added with addItem keep their old parent widget; give them the window.
    for (int i = 0; i < layout->count(); ++i) {
        if (QWidget* widget = layout->itemAt(i)->widget())
            widget->setParent(window);
    }
    delete mMainLayout;
    mMainLayout = layout;
    hide();
}
