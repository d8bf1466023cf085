#pragma once

#include "core/statusmessage.h"

#include <QTreeView>

class LocationModel;
class LocationProxyModel;
class QShortcut;

// The table of the location manager: every location, sortable, with shortcuts and a
// context menu to create, edit, delete, duplicate, import, export and test them.
class LocationEditorListView final : public QTreeView
{
    Q_OBJECT

public:
    // The location model and its proxy must exist.
    explicit LocationEditorListView(QWidget* parent = nullptr);
    ~LocationEditorListView() override;

    // The context menu as it would show now (the caller owns it).
    QMenu* createContextMenu();

public slots:
    void editCurrentLocation();
    void deleteSelectedLocations();
    void testCurrentLocation();
    void showContextMenu(const QPoint& position);

signals:
    void requestDuplicateSelectedLocations();
    void requestImportLocations();
    void requestExportSelectedLocations();
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;

private:
    void newLocation();
    void setupHeader();
    void updateActionStates();
    bool hasSelectedRows() const;

    LocationModel* mModel = nullptr;
    LocationProxyModel* mProxy = nullptr;
    QShortcut* mNewShortcut = nullptr;
    QShortcut* mDeleteShortcut = nullptr;
    QShortcut* mBackspaceShortcut = nullptr;
    QShortcut* mEditShortcut = nullptr;
    QShortcut* mDuplicateShortcut = nullptr;
};
