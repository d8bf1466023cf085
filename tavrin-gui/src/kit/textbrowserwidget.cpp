/*
 * Shows text without scroll bars and, once fitted, reports the measured document size as its size
 * hint.
 */
#include "textbrowserwidget.h"

#include <QStyle>

TextBrowserWidget::TextBrowserWidget(QWidget* parent)
    : QTextBrowser(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAlignment(Qt::AlignVCenter);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

void TextBrowserWidget::fitToContents()
{
    // Style sheet fonts must be applied before measuring.
    ensurePolished();
    // Text wraps at the current viewport width, so the height depends on the width the widget has
    // now.
    document()->setTextWidth(viewport()->width());
    mSizeHint = document()->size().toSize();
    setMinimumWidth(mSizeHint.width());
    setMinimumHeight(mSizeHint.height());
}

QSize TextBrowserWidget::sizeHint() const
{
    return mSizeHint;
}
