#pragma once

#include <QPoint>
#include <QSize>
#include <QWidget>

class DialogBanner;
class QScrollArea;
class QVBoxLayout;

// The frame of the client's frameless dialogs: a banner above the content in a
// scroll area. Fill contentLayout(), then call finishScroll() once, then add what
// must stay outside the scroll area (button rows) to mainLayout().
class ScrollablePropertyWidget final : public QWidget
{
    Q_OBJECT

public:
    explicit ScrollablePropertyWidget(const QString& title, QWidget* parent = nullptr);
    ~ScrollablePropertyWidget() override;

    DialogBanner* banner() const { return mBanner; }
    QVBoxLayout* contentLayout() const { return mContentLayout; }
    QVBoxLayout* mainLayout() const { return mMainLayout; }
    QScrollArea* scrollArea() const { return mScrollArea; }

    void setScrollBarPolicies(Qt::ScrollBarPolicy horizontal, Qt::ScrollBarPolicy vertical);
    void setScrollAreaSize(const QSize& size);
    void finishScroll();
    void ensureScrollWidgetVisible(QWidget* widget);

    // Lets `window` (the frame's parent) lay out the banner, the scroll area and the
    // rows below it directly; the frame stays, hidden, to relay close and drags.
    // mainLayout() is then the window's layout.
    void transferLayout(QWidget* window);

signals:
    void close();
    void bannerDragged(QPoint delta);

private slots:
    void onBannerDragged(QPoint delta);

private:
    DialogBanner* mBanner = nullptr;
    QVBoxLayout* mMainLayout = nullptr;
    // Owned here until finishScroll hands it to the scroll area's widget.
    QVBoxLayout* mContentLayout = nullptr;
    QScrollArea* mScrollArea = nullptr;
    Qt::ScrollBarPolicy mHorizontalPolicy = Qt::ScrollBarAsNeeded;
    Qt::ScrollBarPolicy mVerticalPolicy = Qt::ScrollBarAsNeeded;
    QSize mScrollAreaSize{-1, -1};
};
