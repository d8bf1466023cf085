#pragma once

#include "core/mainpanel.h"
#include "core/statusmessage.h"

#include <QString>
#include <QWidget>

class LocationEditorWidget;
class LogWidget;
class QFrame;
class QLabel;
class QStackedLayout;
class QToolButton;
class SendReceiveWidget;
class SharedLinksWidget;
class TransfersModel;
class TransfersWidget;
class WelcomePage;

// The main window's central widget: the six panels of the client, one shown at a
// time under a title strip (logo, panel title, close button), and the transfers
// model they share. The send and receive panel is the home panel: the logo, the
// close button and Escape lead back to it.
class NavBarWidget final : public QWidget
{
    Q_OBJECT

public:
    explicit NavBarWidget(QWidget* parent = nullptr);
    ~NavBarWidget() override;

    // The title of each panel, by panel value.
    static const QString& panelTitle(MainPanel::Panel panel);

    MainPanel::Panel currentPanel() const;

    TransfersWidget* transfersWidget() const { return mTransfersWidget; }
    SendReceiveWidget* sendReceiveWidget() const { return mSendReceiveWidget; }
    LocationEditorWidget* locationEditorWidget() const { return mLocationEditorWidget; }
    SharedLinksWidget* sharedLinksWidget() const { return mSharedLinksWidget; }
    WelcomePage* welcomePage() const { return mWelcomePage; }
    LogWidget* logWidget() const { return mLogWidget; }
    TransfersModel* transfersModel() const { return mTransfersModel; }

public slots:
    void showPanel(MainPanel::Panel panel);

signals:
    void showAbout();
    void showApplicationSettings();
    void syncSummaryMenu();
    void syncDetailsMenu();
    void linkActivated(QString link);
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);

private:
    void buildForm();
    void createPanels();
    void connectPanels();
    void applyStyles();

    QFrame* mTabFrame = nullptr;
    QToolButton* mLogoButton = nullptr;
    QLabel* mPanelTitle = nullptr;
    QWidget* mCloseButtonGroup = nullptr;
    QToolButton* mCloseButton = nullptr;
    QWidget* mTabWidget = nullptr;
    QStackedLayout* mPanelStack = nullptr;

    TransfersWidget* mTransfersWidget = nullptr;
    SendReceiveWidget* mSendReceiveWidget = nullptr;
    LocationEditorWidget* mLocationEditorWidget = nullptr;
    SharedLinksWidget* mSharedLinksWidget = nullptr;
    WelcomePage* mWelcomePage = nullptr;
    LogWidget* mLogWidget = nullptr;
    TransfersModel* mTransfersModel = nullptr;
};
