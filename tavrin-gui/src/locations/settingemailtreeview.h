#pragma once

#include <QTreeView>

// The table of the recipient editor. A press on a CC or BCC cell toggles its check at
// once (the model decides what that changes).
class SettingEmailTreeView final : public QTreeView
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SettingEmailTreeView)

public:
    explicit SettingEmailTreeView(QWidget* parent = nullptr);
    ~SettingEmailTreeView() override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
};
