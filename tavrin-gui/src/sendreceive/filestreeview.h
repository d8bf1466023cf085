#pragma once

#include "kit/emptyviewhint.h"

#include <QTreeView>

class FilesModel;
class FilesProxyModel;
class QShortcut;

// The flat, sortable list of the items chosen for a transfer (a FilesModel behind a
// FilesProxyModel). Delete or Backspace removes the selected rows while the list has
// the focus; an empty list shows "No Files". Takes no drops.
class FilesTreeView final : public QTreeView
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FilesTreeView)

public:
    explicit FilesTreeView(QWidget* parent = nullptr);
    ~FilesTreeView() override;

    // The list shown; the view does not own it.
    void setFilesModel(FilesModel* model);
    FilesProxyModel* proxyModel() const { return mProxyModel; }

public slots:
    void removeSelected();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void onSectionCountChanged(int oldCount, int newCount);

    FilesProxyModel* mProxyModel = nullptr;
    EmptyViewHint mHint;
    QShortcut* mDeleteShortcut = nullptr;
    QShortcut* mBackspaceShortcut = nullptr;
};
