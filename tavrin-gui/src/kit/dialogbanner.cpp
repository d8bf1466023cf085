/*
 * Lays out an optional lettermark, a title and an optional close button, and turns mouse input
 * into the signals close and dragged; the window itself is left to whoever connects them. A press
 * starts a drag, moves report differences, and a release or loss of focus ends it, with mDragging
 * and mLastCursorPos carrying the state between events. The background comes from updateColour
 * alone, computed from mKind and the hover state.
 */
#include "dialogbanner.h"

#include "darkstyle.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QSpacerItem>
#include <QToolButton>

namespace {

// A style sheet set on the banner applies to its children too; this one, set on the labels, lets
// the banner's colour show through.
const char* const transparentSheet = "border: none; background-color: transparent;";

} // namespace

DialogBanner::DialogBanner(QWidget* parent, const QString& title, int flags)
    : QFrame(parent)
    , mFlags(flags)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(56);
    setMouseTracking(true);
    setProperty("bannerStyle", true);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 0, 16, 0);
    layout->setSpacing(0);

    // The flags are bits: 6 (2 | 4) gives lettermark and close button, 0 just the title.
    if (mFlags & Lettermark) {
        auto* lettermark = new QLabel(this);
        lettermark->setStyleSheet(QLatin1String(transparentSheet));
        lettermark->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        lettermark->setFixedSize(159, 30);
        lettermark->setPixmap(QIcon(QStringLiteral(":/application/lettermark.svg")).pixmap(159, 30));
        layout->addWidget(lettermark);
        layout->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Fixed, QSizePolicy::Minimum));
    }

    mTitleLabel = new QLabel(title, this);
    mTitleLabel->setStyleSheet(QLatin1String(transparentSheet));
    mTitleLabel->setProperty("bannerStyle", true);
    // Without text interaction the label lets mouse presses through to the banner, so a drag can
    // begin on the title.
    mTitleLabel->setTextInteractionFlags(Qt::NoTextInteraction);
    layout->addWidget(mTitleLabel);

    layout->addSpacerItem(new QSpacerItem(0, 0, QSizePolicy::Preferred, QSizePolicy::Fixed));

    if (mFlags & CloseButton) {
        auto* button = new QToolButton(this);
        button->setObjectName(QStringLiteral("closeButton"));
        button->setIconSize(QSize(24, 24));
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
        button->setAutoRaise(true);
        button->setStyleSheet(zv::toolButtonStyle(QStringLiteral(":zv/svg/close")));
        connect(button, &QToolButton::clicked, this, &DialogBanner::close);
        layout->addWidget(button);
    }

    updateColour(false);
}

void DialogBanner::setKind(Kind kind)
{
    mKind = kind;
    updateColour(false);
}

void DialogBanner::updateColour(bool hover)
{
    QColor base;
    switch (mKind) {
    case Alert: base = zv::styleColor("alert"); break;
    case Fatal: base = zv::styleColor("fatal"); break;
    default: base = zv::styleColor("ui_7"); break;
    }
    // Normal has a hover colour of its own; the other kinds use their base colour made 50%
    // brighter.
    const QColor hoverColour = mKind == Normal ? zv::styleColor("ui_5") : base.lighter(150);
    setStyleSheet(QStringLiteral("background-color: %1;").arg((hover ? hoverColour : base).name()));
}

void DialogBanner::mousePressEvent(QMouseEvent* event)
{
    QFrame::mousePressEvent(event);
    if (event->buttons() & (Qt::LeftButton | Qt::MiddleButton)) {
        mDragging = true;
        mLastCursorPos = event->globalPos();
    }
}

void DialogBanner::mouseReleaseEvent(QMouseEvent* event)
{
    QFrame::mouseReleaseEvent(event);
    mDragging = false;
    mLastCursorPos = QPoint(0, 0);
}

void DialogBanner::mouseMoveEvent(QMouseEvent* event)
{
    QFrame::mouseMoveEvent(event);
    // Mouse tracking is on, so moves also arrive with no button held.
    if (!mDragging)
        return;
    // Global coordinates stay valid while the window moves under the cursor. A press at (100, 100)
    // followed by moves to (110, 105) and (112, 105) emits (10, 5), then (2, 0).
    const QPoint position = event->globalPos();
    emit dragged(position - mLastCursorPos);
    mLastCursorPos = position;
}

void DialogBanner::focusOutEvent(QFocusEvent* event)
{
    QFrame::focusOutEvent(event);
    mDragging = false;
    mLastCursorPos = QPoint(0, 0);
    updateColour(false);
}

void DialogBanner::enterEvent(QEvent* event)
{
    QFrame::enterEvent(event);
    if (mHoverHighlight)
        updateColour(true);
}

void DialogBanner::leaveEvent(QEvent* event)
{
    QFrame::leaveEvent(event);
    if (mHoverHighlight)
        updateColour(false);
}
