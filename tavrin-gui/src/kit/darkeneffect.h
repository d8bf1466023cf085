#pragma once

#include <QGraphicsEffect>

// Dims the main window's central widget while a modal dialog runs over it. Installed
// switched off; darkenMainWindow and undarkenMainWindow switch it.
class DarkenEffect final : public QGraphicsEffect
{
    Q_OBJECT

public:
    explicit DarkenEffect(QObject* parent = nullptr);
    ~DarkenEffect() override;

protected:
    void draw(QPainter* painter) override;
};
