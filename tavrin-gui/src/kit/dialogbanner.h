#pragma once

#include <QFrame>
#include <QPoint>

class QLabel;

// The coloured title banner of the client's frameless dialogs: dragging it moves the
// window, its close button closes it.
class DialogBanner final : public QFrame
{
    Q_OBJECT

public:
    enum Kind : int
    {
        Normal = 0,
        Alert = 1,
        Fatal = 2
    };
    enum Flag : int
    {
        Lettermark = 2,
        CloseButton = 4
    };

    DialogBanner(QWidget* parent, const QString& title, int flags);

    // Paints the banner in its kind's colour, or in the hover colour.
    void updateColour(bool hover);

    // Takes the kind's colour at once.
    void setKind(Kind kind);
    Kind kind() const { return mKind; }
    void setHoverHighlight(bool on) { mHoverHighlight = on; }
    bool isDragging() const { return mDragging; }
    QLabel* titleLabel() const { return mTitleLabel; }

signals:
    void close();
    // The cursor moved by `pos` (a difference) during a drag.
    void dragged(QPoint pos);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QLabel* mTitleLabel = nullptr;
    Kind mKind = Normal;
    int mFlags = 0;
    bool mHoverHighlight = true;
    bool mDragging = false;
    QPoint mLastCursorPos;
};
