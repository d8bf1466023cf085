#pragma once

#include <QStringList>
#include <QTreeView>

class QMenu;
class QShortcut;

// The table of the shared links manager: server rows with their links below them.
// Delete and Backspace ask to delete the selected links, the Copy keys copy their
// download links, F5 refreshes; the context menu offers the same commands.
class SharedLinksTreeView final : public QTreeView
{
    Q_OBJECT

public:
    explicit SharedLinksTreeView(QWidget* parent = nullptr);
    ~SharedLinksTreeView() override;

    // The download links of the selected link rows, in row order. A row whose token
    // makes no download link (the server's stand-in for a token it holds only as a
    // hash) is left out.
    QStringList selectedDownloadLinks() const;

    // The context menu as it would show now (the caller owns it).
    QMenu* createContextMenu();

public slots:
    // Puts the selected download links on the clipboard, joined by ", ".
    void copySelectedLinks();
    void showContextMenu(const QPoint& position);

signals:
    void requestDeleteSelected();
    void requestRefresh();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;

private:
    bool hasSelectedLinks() const;

    QShortcut* mDeleteShortcut = nullptr;
    QShortcut* mBackspaceShortcut = nullptr;
    QShortcut* mCopyShortcut = nullptr;
    QShortcut* mRefreshShortcut = nullptr;
};
