#pragma once

#include <QPersistentModelIndex>
#include <QTreeView>

#include <array>

class ItemDelegate;

// The tree of the transfer manager. Column 0 of each row holds a small button: a
// press on it neither selects nor starts a drag, and a release over the same button
// reports buttonClicked. The view tells its ItemDelegate which button is under the
// pointer or pressed and which row is hovered. Copy puts the selected cells on the
// clipboard as text.
class TransfersTreeView final : public QTreeView
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TransfersTreeView)

public:
    explicit TransfersTreeView(QWidget* parent = nullptr);
    ~TransfersTreeView() override;

    ItemDelegate* transferDelegate() const { return mDelegate; }
    // Whether `pos` (viewport coordinates) lies on the row button of `index`.
    bool isOnButton(const QModelIndex& index, const QPoint& pos) const;

signals:
    // A mouse button went down and came up on the same row button (column 0).
    void buttonClicked(QModelIndex index);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void resetPointerState();

    ItemDelegate* mDelegate = nullptr;
    QPersistentModelIndex mPressedIndex;
};

// The column layout of a transfer tree: Fixed for the button, status and number
// columns, Interactive for owner, origin, destination and progress, the start column
// stretched; `widths` for columns 0-11.
void applyTransferColumnLayout(QTreeView* view, const std::array<int, 12>& widths);
