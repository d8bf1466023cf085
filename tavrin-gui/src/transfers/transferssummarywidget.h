#pragma once

#include <QFrame>

class QLabel;
class QToolButton;
class TransfersModel;

// The summary bar under the send and receive page and the transfer manager: the
// number of transfers the shared model holds. A click asks for the transfer manager,
// its close button hides the bar.
class TransfersSummaryWidget final : public QFrame
{
    Q_OBJECT

public:
    explicit TransfersSummaryWidget(QWidget* parent = nullptr);
    ~TransfersSummaryWidget() override;

    void setModel(TransfersModel* model);

signals:
    void clicked();
    void closeClicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void recount();

    TransfersModel* mModel = nullptr;
    QLabel* mText = nullptr;
    QToolButton* mCloseButton = nullptr;
};
