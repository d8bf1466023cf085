#pragma once

#include <QWidget>

// The SHARED LINKS MANAGER panel. This version only keeps the refresh-needed flag
// that the send and receive page sets; the list of links comes with the shared
// links manager itself.
class SharedLinksWidget final : public QWidget
{
    Q_OBJECT

public:
    explicit SharedLinksWidget(QWidget* parent = nullptr);
    ~SharedLinksWidget() override;

    bool refreshNeeded() const { return mRefreshNeeded; }

public slots:
    void markRefreshNeeded();

private:
    bool mRefreshNeeded = true;
};
