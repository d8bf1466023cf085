#pragma once

#include <QWidget>

#include <cstdint>

class QFrame;
class QLabel;
class QProgressBar;
class QToolButton;
class TransfersModel;
class TransfersMonitor;

// The strip at the bottom of the transfer manager and of the send and receive page:
// how many of the monitored transfers are active, completed, suspended and failed,
// and how far the active ones have got together. It counts every transfer the
// monitor holds, whatever a panel's filter shows, once per refresh of the shared
// transfers model. A click on it reports clicked; its close button reports
// closeClicked.
class TransfersSummaryWidget final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TransfersSummaryWidget)

public:
    // The four counts and the active transfers' bytes.
    struct Counts
    {
        int active = 0;
        int completed = 0;
        int suspended = 0;
        int errors = 0;
        uint64_t done = 0;
        uint64_t total = 0;

        // done / total in percent; 0 without a total.
        double percent() const;
    };

    explicit TransfersSummaryWidget(QWidget* parent = nullptr);
    ~TransfersSummaryWidget() override;

    void setModel(TransfersModel* model);
    static Counts count(const TransfersMonitor& monitor);

public slots:
    void refresh();

signals:
    void clicked();
    void closeClicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void buildForm();
    void setHover(bool hover);

    QFrame* mFrame = nullptr;
    QLabel* mActive = nullptr;
    QLabel* mCompleted = nullptr;
    QLabel* mSuspended = nullptr;
    QLabel* mErrors = nullptr;
    QLabel* mProgressLabel = nullptr;
    QProgressBar* mProgress = nullptr;
    QToolButton* mCloseButton = nullptr;
    TransfersModel* mModel = nullptr;
    bool mHover = false;
};
