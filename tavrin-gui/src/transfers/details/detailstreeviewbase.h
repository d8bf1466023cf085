#pragma once

#include <QString>
#include <QTreeView>

class QAbstractItemView;

// The selected cells of the view as text: row by row, cells of a row joined by ", ",
// rows ended by a line break; empty cells add nothing, not even their separator. The
// cells of `richColumn` hold rich text and lose their markup; every other cell is
// plain text and is copied as it reads.
QString selectionText(const QAbstractItemView& view, int richColumn = -1);
// selectionText to the clipboard; nothing happens without a model or a selection.
void copySelection(const QAbstractItemView& view, int richColumn = -1);

// The tree views of the transfer details: Copy (key or context menu) puts the selected
// cells on the clipboard as text.
class DetailsTreeViewBase : public QTreeView
{
    Q_OBJECT

public:
    explicit DetailsTreeViewBase(QWidget* parent = nullptr);
    ~DetailsTreeViewBase() override;

    void copySelection() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // The column whose cells hold rich text; none at first.
    void setRichTextColumn(int column) { mRichTextColumn = column; }

private:
    void showContextMenu(const QPoint& pos);

    int mRichTextColumn = -1;
};
