#pragma once

#include <QStringList>
#include <QWidget>

#include <boost/filesystem/path.hpp>

class QFontMetrics;
class QLabel;
class QToolButton;

// The path bar above a location panel's file browser: the current folder as a row of
// clickable folder names (crumbs) fitted to the width, crumbs hidden at the left when
// they do not fit (the scroll buttons bring them back), a root button and back and
// forward buttons. It holds no model: the panel feeds it the browser's path and
// history state and forwards its requests to the browser.
//
// Folder names are escaped in the label, and each crumb's link carries the crumb's
// index; the path of a clicked crumb is rebuilt from the crumbs shown. Given the served
// root the path lies under, the crumbs above it are plain text and the root's own
// crumb leads to the root: no crumb makes up a path outside it.
class BreadCrumbWidget final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BreadCrumbWidget)

public:
    explicit BreadCrumbWidget(QWidget* parent = nullptr);
    ~BreadCrumbWidget() override;

    QLabel* crumbLabel() const { return mCrumbLabel; }
    QToolButton* backButton() const { return mBackButton; }
    QToolButton* forwardButton() const { return mForwardButton; }
    QToolButton* rootButton() const { return mRootButton; }
    QToolButton* scrollLeftButton() const { return mScrollLeftButton; }
    QToolButton* rightmostButton() const { return mRightmostButton; }
    int scrollOffset() const { return mScrollOffset; }
    int hiddenCount() const { return mHiddenCount; }

public slots:
    // `root`: the served root that `path` lies under; empty when there is none.
    void setPath(const boost::filesystem::path& path,
                 const boost::filesystem::path& root = boost::filesystem::path());
    void setNavigationEnabled(bool back, bool forward);

signals:
    void navigate(boost::filesystem::path path);
    void navigateBack();
    void navigateForward();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void buildWidgets();
    void updateCrumbs();
    // The crumbs' rich text within `budget` pixels; sets mHiddenCount.
    QString renderCrumbs(const QFontMetrics& metrics, int budget);
    int startCrumb(const QFontMetrics& metrics, int budget) const;
    int crumbWidth(const QFontMetrics& metrics, int index) const;
    // Every crumb but the last (the current folder) and those above the root.
    bool isLink(int index) const;
    void onLinkActivated(const QString& link);
    void scrollLeft();
    void showRightmost();

    QToolButton* mBackButton = nullptr;
    QToolButton* mForwardButton = nullptr;
    QToolButton* mRootButton = nullptr;
    QToolButton* mScrollLeftButton = nullptr;
    QToolButton* mRightmostButton = nullptr;
    QLabel* mCrumbLabel = nullptr;
    boost::filesystem::path mPath;
    QStringList mCrumbs;
    // The crumbs the root takes: the first that may be a link is its last.
    int mRootCrumbs = 0;
    int mLabelWidth = 0;
    int mScrollOffset = -1;
    int mHiddenCount = -1;
};
