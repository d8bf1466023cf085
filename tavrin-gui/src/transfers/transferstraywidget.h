#pragma once

#include "transferactions.h"

#include <QDialog>
#include <QPointer>

#include <memory>

class DialogBanner;
class QGraphicsOpacityEffect;
class QMenu;
class QPropertyAnimation;
class QShortcut;
class TransferCommandShortcuts;
class TransfersModel;
class TransfersProxyModel;
class TransferTrayTreeView;

// The popup of the tray icon: a small frameless window over the desktop that lists
// the active transfers with their progress, size and time left. From it the user
// suspends, resumes, deletes and cancels transfers (with the transfer manager's rules
// and confirmations), switches the main window to the transfer manager or quits. It
// fades in when shown and out when dismissed; losing the focus does not close it.
class TransfersTrayWidget final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TransfersTrayWidget)

public:
    static constexpr int kFadeInMs = 480;
    static constexpr int kFadeOutMs = 256;
    static constexpr int kWidth = 400;
    static constexpr int kRowHeight = 32;
    static constexpr int kMaxRowsShown = 12;

    TransfersTrayWidget();
    ~TransfersTrayWidget() override;

    void setModel(TransfersModel* model);
    // The transfer manager panel: the parent of the delete and cancel confirmations.
    void setTransfersPanel(QWidget* panel) { mTransfersPanel = panel; }

    QList<std::string> selectedTransferIds() const;
    // The menu the context click opens, built for the current selection.
    std::unique_ptr<QMenu> createContextMenu();

    TransferTrayTreeView* tree() const { return mTree; }
    TransfersProxyModel* proxy() const { return mProxy; }
    DialogBanner* banner() const { return mBanner; }

public slots:
    // After each refresh of the model: the rows shown, the height and the commands' states.
    void refilter();
    // Height for the shown rows: at most 12 without scrolling.
    void fitHeight();
    void fadeOut();
    void showTransfers();

signals:
    // The main window shows its transfer manager panel.
    void showTransfersRequested();
    // The main window asks its exit question and quits when confirmed.
    void quitRequested();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildForm();
    void createShortcuts();
    void updateActions();
    void showContextMenu(const QPoint& pos);
    void onFadeFinished();
    void suspendSelected();
    void resumeSelected();
    void cancelSelected();
    void deleteSelected();

    DialogBanner* mBanner = nullptr;
    TransferTrayTreeView* mTree = nullptr;
    TransfersProxyModel* mProxy = nullptr;
    TransfersModel* mModel = nullptr;
    QPointer<QWidget> mTransfersPanel;
    std::unique_ptr<TransferCommandShortcuts> mCommandShortcuts;
    QShortcut* mShowTransfersShortcut = nullptr;
    QGraphicsOpacityEffect* mOpacity = nullptr;
    QPropertyAnimation* mFade = nullptr;
};
