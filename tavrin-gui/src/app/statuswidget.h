#pragma once

#include "core/statusmessage.h"

#include <QColor>
#include <QPropertyAnimation>
#include <QStatusBar>
#include <QTimer>

class QLabel;
namespace zv { class ElidedLabel; }

// The main window's status bar: one report at a time, on a background that shows its
// level, with an optional link and a time-out. An error stays until the user clicks
// it or another error replaces it; while a report of a higher level is shown, lower
// ones are left to the log panel.
class StatusWidget final : public QStatusBar
{
    Q_OBJECT
    Q_PROPERTY(QColor backgroundColour READ backgroundColour WRITE setBackgroundColour)

public:
    explicit StatusWidget(QWidget* parent = nullptr);
    ~StatusWidget() override;

    QColor backgroundColour() const { return mBackgroundColour; }
    void setBackgroundColour(const QColor& colour);

    // 0 nothing shown, 1 message, 2 warning, 3 error.
    int level() const { return mLevel; }

signals:
    void linkActivated(QString link);

public slots:
    void showStatusMessage(const StatusMessage& msg);
    void showStatusWarning(const StatusMessage& msg);
    void showStatusError(const StatusMessage& msg);
    // A plain text at message level, without a link.
    void showMessage(const QString& text, int timeout = 0);
    void clearMessage();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void showReport(const StatusMessage& msg, int maxLevel, int newLevel, int defaultTimeout,
              int defaultLinkTimeout, const QColor& colour, bool remember);
    void showText(const QString& text, int timeout);
    void updateToolTip(const QString& text);
    void animateTo(const QColor& colour);

    zv::ElidedLabel* mTextLabel;
    QLabel* mLinkLabel;
    QColor mNormalColour;
    QColor mWarningColour;
    QColor mErrorColour;
    QColor mBackgroundColour;
    QPropertyAnimation mAnimation;
    QTimer mClearTimer;
    QString mLastError;
    int mLevel = 0;
};
