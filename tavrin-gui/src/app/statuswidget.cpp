/*
 * Shows one report at a time as text with an optional link on a coloured background, and keeps the
 * last warning or error for the tool tip. The three report slots differ only in the limits and
 * colour they hand to showReport, which drops a report below the level on show and otherwise
 * passes its text to showText and the colour to animateTo. The clear timer and a click on the text
 * both end in clearMessage, which sets the level back to 0 so that lower reports are accepted
 * again.
 */
#include "statuswidget.h"

#include "darkstyle.h"
#include "elidedlabel.h"
#include "plaintext.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace {

constexpr int kMessageTimeout = 10000;
constexpr int kMessageLinkTimeout = 15000;
constexpr int kWarningTimeout = 15000;
constexpr int kWarningLinkTimeout = 20000;
constexpr int kAnimationMs = 250;

// Relative luminance with the sRGB weights and a 2.2 gamma; decides whether the text
// on a background reads better in black or white.
double luminance(const QColor& colour)
{
    // Against the limit of 0.18 in animateTo, pure red (0.2126) gets black text and pure blue
    // (0.0721) gets white.
    return 0.2126 * std::pow(colour.redF(), 2.2) + 0.7151 * std::pow(colour.greenF(), 2.2)
        + 0.0721 * std::pow(colour.blueF(), 2.2);
}

} // namespace

StatusWidget::StatusWidget(QWidget* parent)
    : QStatusBar(parent)
    , mTextLabel(new zv::ElidedLabel(this))
    , mLinkLabel(new QLabel(this))
    , mNormalColour(zv::styleColor("ui_6"))
    , mWarningColour(zv::styleColor("accent_3"))
    , mErrorColour(zv::styleColor("accent_4"))
    , mBackgroundColour(mNormalColour)
    , mAnimation(this, "backgroundColour")
    , mClearTimer(this)
{
    setObjectName(QStringLiteral("StatusWidget"));
    mTextLabel->setObjectName(QStringLiteral("statusText"));
    // A report begins with the client's own words and ends with what a server said: a
    // text that does not fit is cut on the right, so that a server's message cannot
    // push the client's words out of sight.
    mTextLabel->setElideMode(Qt::ElideRight);
    mTextLabel->setIndent(9);
    mTextLabel->hide();

    mLinkLabel->setObjectName(QStringLiteral("statusLink"));
    mLinkLabel->setTextFormat(Qt::RichText);
    mLinkLabel->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    mLinkLabel->setOpenExternalLinks(false);
    addPermanentWidget(mLinkLabel, 0);
    connect(mLinkLabel, &QLabel::linkActivated, this, &StatusWidget::linkActivated);

    mAnimation.setDuration(kAnimationMs);

    mClearTimer.setObjectName(QStringLiteral("clearTimer"));
    mClearTimer.setSingleShot(true);
    connect(&mClearTimer, &QTimer::timeout, this, &StatusWidget::clearMessage);

    // Called for the text colour it sets; the fade it starts is stopped at once and the background
    // set directly, so that the bar does not open with an animation.
    animateTo(mNormalColour);
    mAnimation.stop();
    setBackgroundColour(mNormalColour);
}

StatusWidget::~StatusWidget() = default;

void StatusWidget::setBackgroundColour(const QColor& colour)
{
    mBackgroundColour = colour;
    update();
}

void StatusWidget::showStatusMessage(const StatusMessage& msg)
{
    showReport(msg, 1, 1, kMessageTimeout, kMessageLinkTimeout,
         msg.useColour ? msg.colour : mNormalColour, false);
}

void StatusWidget::showStatusWarning(const StatusMessage& msg)
{
    showReport(msg, 2, 2, kWarningTimeout, kWarningLinkTimeout, mWarningColour, true);
}

void StatusWidget::showStatusError(const StatusMessage& msg)
{
    // Zero for both defaults stops the clear timer, so an error without a time-out of its own
    // stays until it is clicked or replaced.
    showReport(msg, 3, 3, 0, 0, mErrorColour, true);
}

void StatusWidget::showMessage(const QString& text, int timeout)
{
    if (mLevel > 1)
        return;
    showText(text.simplified(), timeout > 0 ? timeout : kMessageTimeout);
    mLevel = 1;
    mLinkLabel->clear();
    animateTo(mNormalColour);
}

void StatusWidget::showReport(const StatusMessage& msg, int maxLevel, int newLevel, int defaultTimeout,
                        int defaultLinkTimeout, const QColor& colour, bool remember)
{
    if (mLevel > maxLevel)
        return;
    // The report's own time-out wins over the default: a message with a link and no time-out gets
    // 15000 ms, one that asks for 3000 gets 3000.
    const int levelDefault = msg.showLink ? defaultLinkTimeout : defaultTimeout;
    showText(msg.text(), msg.timeout > 0 ? msg.timeout : levelDefault);
    mLevel = newLevel;
    mLinkLabel->setText(msg.linkAnchor());
    // After showText, so that the tool tip of this report still names the one before.
    if (remember)
        mLastError = msg.text();
    animateTo(colour);
}

void StatusWidget::showText(const QString& text, int timeout)
{
    mTextLabel->setText(text);
    // clearMessage takes the label out of the bar, which hides it, so the next text has to add and
    // show it again.
    if (mTextLabel->isHidden()) {
        addWidget(mTextLabel, 1);
        mTextLabel->show();
    }
    mTextLabel->updateElidedText();
    updateToolTip(text);
    if (timeout > 0)
        mClearTimer.start(timeout);
    else
        mClearTimer.stop();
}

void StatusWidget::clearMessage()
{
    mClearTimer.stop();
    QStatusBar::clearMessage();
    mLevel = 0;
    // mLastError is kept, so the tool tip of an empty bar still names the last warning or error.
    updateToolTip(QString());
    removeWidget(mTextLabel);
    mLinkLabel->clear();
    animateTo(mNormalColour);
}

void StatusWidget::updateToolTip(const QString& text)
{
    QString tip = text;
    if (!mLastError.isEmpty() && mLastError != text) {
        if (!text.isEmpty())
            tip += QLatin1Char('\n');
        tip += tr("Last error: %2").arg(mLastError);
    }
    // The reports hold servers' messages.
    setToolTip(zv::plainToolTip(tip));
}

void StatusWidget::animateTo(const QColor& colour)
{
    const char* textColour = luminance(colour) > 0.18 ? "black" : "white";
    setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(QLatin1String(textColour)));
    mAnimation.stop();
    // Starts from the colour now on show, so that a fade cut short by a new report goes on without
    // a jump.
    mAnimation.setStartValue(mBackgroundColour);
    mAnimation.setEndValue(colour);
    mAnimation.start();
}

void StatusWidget::mousePressEvent(QMouseEvent* event)
{
    QStatusBar::mousePressEvent(event);
    if (mTextLabel->isVisible() && mTextLabel->geometry().contains(event->pos()))
        clearMessage();
}

void StatusWidget::paintEvent(QPaintEvent* event)
{
    {
        // The inner block ends this painter before the base class paints, because a widget can
        // have only one active painter at a time.
        QPainter painter(this);
        painter.fillRect(rect(), mBackgroundColour);
    }
    QStatusBar::paintEvent(event);
}
