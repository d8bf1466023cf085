#pragma once

#include "core/location.h"

#include <QWidget>

#include <vector>

class LocationEditorListView;

// The Locations panel: the location table, wired to the location model, with its
// column layout kept between runs.
class LocationEditorWidget final : public QWidget
{
    Q_OBJECT

public:
    explicit LocationEditorWidget(QWidget* parent = nullptr);
    ~LocationEditorWidget() override;

    // The ids of the selected rows, in the selection's order.
    std::vector<Location::ID> selectedLocationIds() const;

    LocationEditorListView* view() const { return mView; }

    void restoreState();
    void saveState() const;

public slots:
    void duplicateSelected();
    void exportSelected();

private:
    LocationEditorListView* mView = nullptr;
};
