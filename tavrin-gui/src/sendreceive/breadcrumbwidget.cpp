/*
 * Shows a folder path as clickable crumbs in one rich-text label, beside buttons for root, back,
 * forward and scrolling. A new path, a resize, a show or a scroll click leads to updateCrumbs,
 * which splits the path again, renders what fits the cached label width and then sets the scroll
 * buttons from the result. A scroll offset of -1 follows the end of the path; 0 or more fixes the
 * first visible crumb. Link clicks only emit navigate; the shown path changes through setPath.
 */
#include "breadcrumbwidget.h"

#include "core/globaltexts.h"
#include "darkstyle.h"
#include "transferstart/filetypebits.h"
#include "transferstart/remotepath.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr double kCrumbFontSize = 12;
constexpr int kSpacerWidth = 8;
const QChar kSeparator(QLatin1Char('/'));

QString crumbButtonStyle(const QString& image)
{
    // The one argument fills each %1, so an image needs four resources: ":zv/svg/back" also
    // requires the same name with "-hover", "-pressed" and "-disabled".
    return QStringLiteral("QToolButton { border: none; background-color: palette(shadow); image: url(%1); } "
                          "QToolButton:hover { image: url(%1-hover); } "
                          "QToolButton:pressed { image: url(%1-pressed); } "
                          "QToolButton:disabled { image: url(%1-disabled); }")
        .arg(image);
}

QToolButton* imageButton(const QString& image, const QString& toolTip, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setStyleSheet(crumbButtonStyle(image));
    button->setToolTip(toolTip);
    return button;
}

QToolButton* scrollButton(const QString& text, const QString& toolTip, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setText(text);
    button->setStyleSheet(
        zv::processStyleSheet(QStringLiteral("QToolButton { background-color: palette(shadow); border: none; }")));
    button->setToolTip(toolTip);
    button->setEnabled(false);
    return button;
}

// The path text split at every "/", empty parts kept, "." parts dropped.
QStringList crumbsOf(const boost::filesystem::path& path)
{
    QStringList crumbs;
    if (path.empty())
        return crumbs;
    // An absolute path begins with an empty crumb: "/srv/./data" gives "", "srv", "data". Keeping
    // it lets a join of the crumbs restore the leading "/".
    for (const QString& part : pathText(path).split(kSeparator)) {
        if (part != QLatin1String("."))
            crumbs.append(part);
    }
    return crumbs;
}

} // namespace

BreadCrumbWidget::BreadCrumbWidget(QWidget* parent)
    : QWidget(parent)
{
    buildWidgets();
    connect(mBackButton, &QToolButton::clicked, this, &BreadCrumbWidget::navigateBack);
    connect(mForwardButton, &QToolButton::clicked, this, &BreadCrumbWidget::navigateForward);
    connect(mRootButton, &QToolButton::clicked, this, [this] { emit navigate(boost::filesystem::path()); });
    connect(mScrollLeftButton, &QToolButton::clicked, this, &BreadCrumbWidget::scrollLeft);
    connect(mRightmostButton, &QToolButton::clicked, this, &BreadCrumbWidget::showRightmost);
    connect(mCrumbLabel, &QLabel::linkActivated, this, &BreadCrumbWidget::onLinkActivated);
}

BreadCrumbWidget::~BreadCrumbWidget() = default;

void BreadCrumbWidget::buildWidgets()
{
    setContentsMargins(0, 0, 0, 0);
    setBackgroundRole(QPalette::Shadow);

    auto* inner = new QWidget(this);
    inner->setStyleSheet(zv::processStyleSheet(QStringLiteral("QWidget { background-color: palette(shadow); }")));
    auto* spacer = new QFrame(inner);
    spacer->setStyleSheet(
        zv::processStyleSheet(QStringLiteral("QFrame { background-color: palette(shadow); border: none; }")));
    spacer->setFixedWidth(kSpacerWidth);

    mRootButton = imageButton(QStringLiteral(":zv/svg/harddrive"),
                              toolTipText(4, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D)), inner);
    mBackButton = imageButton(QStringLiteral(":zv/svg/back"), toolTipText(2, QKeySequence::Back), inner);
    mForwardButton = imageButton(QStringLiteral(":zv/svg/forward"), toolTipText(5, QKeySequence::Forward), inner);
    mScrollLeftButton = scrollButton(QString(QChar(0x21E0)), toolTipText(9), inner);
    mRightmostButton = scrollButton(QString(QChar(0x21E5)), toolTipText(8), inner);

    mCrumbLabel = new QLabel(inner);
    mCrumbLabel->setTextFormat(Qt::RichText);
    mCrumbLabel->setStyleSheet(zv::processStyleSheet(
        QStringLiteral("QLabel { $FONT_SIZE_12; background-color: palette(shadow); border: none; }")));
    mCrumbLabel->setContentsMargins(4, 0, 0, 0);
    mCrumbLabel->setToolTip(toolTipText(3));
    // The label follows the widget's width; its text never widens it.
    mCrumbLabel->setMinimumWidth(1);
    mCrumbLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    auto* row = new QHBoxLayout(inner);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(0);
    row->addWidget(spacer);
    row->addWidget(mRootButton);
    row->addWidget(mBackButton);
    row->addWidget(mForwardButton);
    row->addWidget(mScrollLeftButton);
    row->addWidget(mCrumbLabel, 1);
    row->addWidget(mRightmostButton);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(inner);
}

void BreadCrumbWidget::setPath(const boost::filesystem::path& path, const boost::filesystem::path& root)
{
    mPath = path;
    // A root's trailing separator ("/", "/srv/data/") makes no crumb of its own.
    QStringList rootCrumbs = crumbsOf(root);
    // With "/" one crumb remains, with "/srv/data/" three; isLink relies on that number.
    if (rootCrumbs.size() > 1 && rootCrumbs.back().isEmpty())
        rootCrumbs.removeLast();
    mRootCrumbs = static_cast<int>(rootCrumbs.size());
    mScrollOffset = -1;
    updateCrumbs();
}

void BreadCrumbWidget::setNavigationEnabled(bool back, bool forward)
{
    mBackButton->setEnabled(back);
    mForwardButton->setEnabled(forward);
}

void BreadCrumbWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // contentsRect leaves out the label's left margin, so this is the width the text can use.
    mLabelWidth = mCrumbLabel->contentsRect().width();
    updateCrumbs();
}

void BreadCrumbWidget::showEvent(QShowEvent* event)
{
    mLabelWidth = mCrumbLabel->contentsRect().width();
    // A widget shown again starts at the end of the path, whereas a resize keeps the scroll
    // position.
    mScrollOffset = -1;
    updateCrumbs();
    QWidget::showEvent(event);
}

void BreadCrumbWidget::scrollLeft()
{
    // The first click leaves the automatic view: with 3 crumbs hidden the offset goes from -1 to
    // 2, then 1, then 0, where nothing is hidden and the button is disabled.
    mScrollOffset = mScrollOffset >= 1 ? mScrollOffset - 1 : mHiddenCount - 1;
    updateCrumbs();
}

void BreadCrumbWidget::showRightmost()
{
    mScrollOffset = -1;
    updateCrumbs();
}

void BreadCrumbWidget::updateCrumbs()
{
    // Measures at the size that the label's style sheet names as $FONT_SIZE_12; change both
    // together, or the fit is computed for another size.
    QFont font = mCrumbLabel->font();
    font.setPointSizeF(zv::fontPointSize(kCrumbFontSize));
    const QFontMetrics metrics(font);
    mCrumbs = crumbsOf(mPath);
    mCrumbLabel->setText(mCrumbs.isEmpty() ? QString() : renderCrumbs(metrics, mLabelWidth));
    mScrollLeftButton->setEnabled(mHiddenCount > 0);
    mRightmostButton->setEnabled(mScrollOffset >= 0);
}

int BreadCrumbWidget::crumbWidth(const QFontMetrics& metrics, int index) const
{
    const int separator = index > 0 ? metrics.horizontalAdvance(kSeparator) : 0;
    return metrics.horizontalAdvance(visibleName(mCrumbs.at(index))) + separator;
}

// Without a fixed offset, walks back from the last crumb, adding widths until the total reaches
// the budget. With widths 40, 50 and 60 and a budget of 120, 60 + 50 = 110 fits but 40 more makes
// 150, so the result is 1 and crumb 0 is hidden. The last crumb is kept even if it alone is too
// wide. mCrumbs must not be empty.
int BreadCrumbWidget::startCrumb(const QFontMetrics& metrics, int budget) const
{
    const int last = mCrumbs.size() - 1;
    if (mScrollOffset >= 0)
        return std::min(mScrollOffset, last);
    int total = crumbWidth(metrics, last);
    for (int candidate = last; candidate > 0; --candidate) {
        total += crumbWidth(metrics, candidate - 1);
        if (total >= budget)
            return candidate;
    }
    return 0;
}

QString BreadCrumbWidget::renderCrumbs(const QFontMetrics& metrics, int budget)
{
    if (budget <= 0)
        return QString();
    const int start = startCrumb(metrics, budget);
    mHiddenCount = mScrollOffset >= 0 ? mScrollOffset : start;

    const int last = mCrumbs.size() - 1;
    QString text;
    for (int index = start; index <= last && budget > 0; ++index) {
        const QString crumb = visibleName(mCrumbs.at(index));
        const int separatorWidth = index > 0 ? metrics.horizontalAdvance(kSeparator) : 0;
        // The separator's width is set aside first, and a crumb too long for the rest is cut with
        // an ellipsis.
        const QString shown = metrics.elidedText(crumb, Qt::ElideRight, budget - separatorWidth);
        budget -= metrics.horizontalAdvance(shown);
        if (shown == crumb)
            budget -= separatorWidth;
        if (index > 0)
            text += kSeparator;
        // Escaped only after eliding: "a&b" must be measured as the three characters shown, and
        // cutting escaped text could split an entity.
        const QString escaped = shown.toHtmlEscaped();
        // The name is inserted last, so a "%1" or "%2" inside it is not taken for a placeholder.
        text += isLink(index) ? QStringLiteral("<a href=\"%1\">%2</a>").arg(index).arg(escaped) : escaped;
    }
    return text;
}

// Links run from the root's own crumb to the one before the last; the rest is plain text. For root
// "/srv/data/" and path "/srv/data/a/b", mRootCrumbs is 3 and the last index is 4, so "data" (2)
// and "a" (3) are links.
bool BreadCrumbWidget::isLink(int index) const
{
    return index >= std::max(mRootCrumbs - 1, 0) && index < mCrumbs.size() - 1;
}

void BreadCrumbWidget::onLinkActivated(const QString& link)
{
    bool isIndex = false;
    const int index = link.toInt(&isIndex);
    if (!isIndex || !isLink(index))
        return;
    // Joins from crumb 0, including crumbs scrolled out of view: index 2 of "/srv/data/a/b" gives
    // "/srv/data".
    const QString joined = QStringList(mCrumbs.mid(0, index + 1)).join(kSeparator);
    emit navigate(normalizeApiPath(pathFromText(joined), FileTypeBits::Folder));
}
