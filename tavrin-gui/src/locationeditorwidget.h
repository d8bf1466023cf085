#pragma once

#include <QWidget>

class QTreeView;

// The LOCATION MANAGER panel. This version lists the locations (name, address and
// port) and keeps the table's sorting across runs; editing from the table comes with
// the location manager itself.
class LocationEditorWidget final : public QWidget
{
    Q_OBJECT

public:
    explicit LocationEditorWidget(QWidget* parent = nullptr);
    ~LocationEditorWidget() override;

    void restoreState();
    void saveState() const;

private:
    QTreeView* mView = nullptr;
};
