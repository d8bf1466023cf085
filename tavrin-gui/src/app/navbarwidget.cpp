/*
 * Builds a title strip above a stack of panels and keeps the two in step. Panel changes, whether
 * from the buttons, Escape or a panel's own request, run through showPanel, which flips the stack,
 * updates the strip and emits signals for the menus to follow. The panel value serves as both
 * stack index and title index, so the enum, the title array and the stacking order must change
 * together. Setup is ordered as well: the form comes first, then the panels, their connections,
 * the styles, the saved state and finally the first switch.
 */
#include "navbarwidget.h"

#include "core/globaltexts.h"
#include "core/statusrelay.h"
#include "darkstyle.h"
#include "locations/locationeditorwidget.h"
#include "logwidget.h"
#include "sendreceive/sendreceivewidget.h"
#include "sharedlinks/sharedlinkswidget.h"
#include "transfers/transfersmodel.h"
#include "transfers/transfersmonitor.h"
#include "transfers/transferssummarywidget.h"
#include "transfers/transferswidget.h"
#include "welcomepage.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QShortcut>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <array>

namespace {

constexpr int kLogoToolTip = 48;

// The selector matches on a dynamic property, not on a class or object name, so the label has to
// carry navBarTitleStyle for these rules to apply. The $ placeholder is not valid style sheet
// syntax and must go through zv::processStyleSheet first.
const QString navBarTitleStyleSheet = QStringLiteral(
    "\n\nQLabel[navBarTitleStyle=\"true\"] {\n    $FONT_SIZE_16;\n    border: none;\n"
    "    background-color: transparent;\n}\n\n");

// The array sits inside the function so that tr() runs at the first call instead of during static
// initialization, before a translator can be installed. The texts are then fixed: a later language
// change does not reach them.
const std::array<QString, MainPanel::panelCount>& panelTitles()
{
    static const std::array<QString, MainPanel::panelCount> titles = {
        NavBarWidget::tr("TRANSFER MANAGER"),
        NavBarWidget::tr("SEND & RECEIVE"),
        NavBarWidget::tr("LOCATION MANAGER"),
        NavBarWidget::tr("SHARED LINKS MANAGER"),
        NavBarWidget::tr("WELCOME"),
        NavBarWidget::tr("LOG"),
    };
    return titles;
}

} // namespace

NavBarWidget::NavBarWidget(QWidget* parent)
    : QWidget(parent)
{
    buildForm();
    setStyleSheet(zv::processStyleSheet(navBarTitleStyleSheet));
    mPanelTitle->setProperty("navBarTitleStyle", true);

    // The stack lays out mTabWidget, so buildForm must have run, and createPanels needs the stack
    // to add its widgets to.
    mPanelStack = new QStackedLayout(mTabWidget);
    mPanelStack->setObjectName(QStringLiteral("panelStack"));

    mLogoButton->setToolTip(toolTipText(kLogoToolTip));

    createPanels();
    connectPanels();
    applyStyles();

    const auto home = [this] { showPanel(MainPanel::SendReceivePanel); };
    connect(mCloseButton, &QToolButton::clicked, this, home);
    connect(mLogoButton, &QToolButton::clicked, this, home);
    // The window context lets Escape lead home while the focus is anywhere in the same window, not
    // just in this widget.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, home);

    relayStatus(this);

    // State is restored before the first showPanel because the choice of the start panel reads the
    // welcome page's check box.
    mWelcomePage->restoreState();
    mLocationEditorWidget->restoreState();
    mSendReceiveWidget->restoreState();

    // An owner can connect to this object only after the constructor returns, so it misses the
    // sync signals of this first switch and has to bring its menus up to date itself.
    showPanel(mWelcomePage->showWelcomePage()->isChecked() ? MainPanel::WelcomePanel : MainPanel::SendReceivePanel);
}

NavBarWidget::~NavBarWidget() = default;

// The value must be a real panel: at() throws std::out_of_range for panelCount, and also for a
// negative value, which the cast turns into a huge index. The reference stays valid because the
// array is static.
const QString& NavBarWidget::panelTitle(MainPanel::Panel panel)
{
    return panelTitles().at(static_cast<std::size_t>(panel));
}

MainPanel::Panel NavBarWidget::currentPanel() const
{
    return static_cast<MainPanel::Panel>(mPanelStack->currentIndex());
}

// Values outside 0 to panelCount - 1 are ignored and leave the current panel in place. Showing the
// current panel again still emits both sync signals.
void NavBarWidget::showPanel(MainPanel::Panel panel)
{
    if (panel < 0 || panel >= MainPanel::panelCount)
        return;
    // The stack switches before the signals go out, so a slot that asks currentPanel() already
    // gets the new panel.
    mPanelStack->setCurrentIndex(panel);
    mCloseButtonGroup->setVisible(panel != MainPanel::SendReceivePanel);
    emit syncSummaryMenu();
    emit syncDetailsMenu();
    mPanelTitle->setText(panelTitle(panel));
}

void NavBarWidget::buildForm()
{
    setObjectName(QStringLiteral("NavBar"));
    setWindowTitle(QStringLiteral("Tavrin"));
    resize(545, 262);

    mTabFrame = new QFrame(this);
    mTabFrame->setObjectName(QStringLiteral("tabFrame"));
    mTabFrame->setFrameShape(QFrame::NoFrame);
    mTabFrame->setLineWidth(0);
    mTabFrame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    mLogoButton = new QToolButton(mTabFrame);
    mLogoButton->setObjectName(QStringLiteral("logoButton"));
    mLogoButton->setIconSize(QSize(159, 30));
    mLogoButton->setAutoRaise(true);

    mPanelTitle = new QLabel(panelTitle(MainPanel::SendReceivePanel), mTabFrame);
    mPanelTitle->setObjectName(QStringLiteral("panelTitle"));

    // The wrapper holds the button together with its 13 pixel left margin, so hiding it on the
    // home panel removes the gap too and the title moves right.
    mCloseButtonGroup = new QWidget(mTabFrame);
    mCloseButtonGroup->setObjectName(QStringLiteral("closeButtonGroup"));
    mCloseButtonGroup->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    mCloseButton = new QToolButton(mCloseButtonGroup);
    mCloseButton->setObjectName(QStringLiteral("closeButton"));
    mCloseButton->setMaximumSize(24, 24);
    mCloseButton->setIconSize(QSize(24, 24));
    mCloseButton->setAutoRaise(true);
    mCloseButton->setToolButtonStyle(Qt::ToolButtonIconOnly);
    auto* closeLayout = new QHBoxLayout(mCloseButtonGroup);
    closeLayout->setSpacing(0);
    closeLayout->setContentsMargins(13, 0, 0, 0);
    closeLayout->addWidget(mCloseButton);

    auto* strip = new QHBoxLayout(mTabFrame);
    strip->setSpacing(0);
    strip->setContentsMargins(16, 12, 0, 12);
    strip->addWidget(mLogoButton);
    // The expanding spacer takes the free width, which keeps the logo at the left and pushes the
    // title and the close button to the right.
    strip->addSpacerItem(new QSpacerItem(24, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    strip->addWidget(mPanelTitle);
    strip->addWidget(mCloseButtonGroup);
    strip->addSpacerItem(new QSpacerItem(16, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));

    mTabWidget = new QWidget(this);
    mTabWidget->setObjectName(QStringLiteral("tabWidget"));

    auto* inner = new QVBoxLayout;
    inner->setSpacing(0);
    inner->addWidget(mTabFrame);
    // With stretch 1 here and a fixed vertical policy on the strip, extra window height goes to
    // the panels.
    inner->addWidget(mTabWidget, 1);

    auto* outer = new QVBoxLayout(this);
    outer->setSpacing(0);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addLayout(inner);
}

void NavBarWidget::createPanels()
{
    mTransfersWidget = new TransfersWidget(this);
    mTransfersWidget->setObjectName(QStringLiteral("transfersWidget"));
    mSendReceiveWidget = new SendReceiveWidget(this);
    mSendReceiveWidget->setObjectName(QStringLiteral("sendReceiveWidget"));
    mSendReceiveWidget->createLayout();
    mSendReceiveWidget->connectSignals();
    mLocationEditorWidget = new LocationEditorWidget(this);
    mLocationEditorWidget->setObjectName(QStringLiteral("locationEditorWidget"));
    mSharedLinksWidget = new SharedLinksWidget(this);
    mSharedLinksWidget->setObjectName(QStringLiteral("sharedLinksWidget"));
    mWelcomePage = new WelcomePage(this);
    mWelcomePage->setObjectName(QStringLiteral("welcomePage"));
    mLogWidget = new LogWidget(this);
    mLogWidget->setObjectName(QStringLiteral("logWidget"));
    // One model feeds both the transfers panel and the summary in the send and receive panel, so
    // the two views show the same rows.
    mTransfersModel = new TransfersModel(this);

    mTransfersWidget->setModel(mTransfersModel);
    mSendReceiveWidget->summaryWidget()->setModel(mTransfersModel);

    // Stack order is the panel value.
    mPanelStack->addWidget(mTransfersWidget);
    mPanelStack->addWidget(mSendReceiveWidget);
    mPanelStack->addWidget(mLocationEditorWidget);
    mPanelStack->addWidget(mSharedLinksWidget);
    // Added fifth, this page gets index 4, the position of "WELCOME" in the title array. Adding a
    // widget also reparents it to mTabWidget.
    mPanelStack->addWidget(mWelcomePage);
    mPanelStack->addWidget(mLogWidget);
}

void NavBarWidget::connectPanels()
{
    connect(mTransfersWidget, &TransfersWidget::showPanel, this, &NavBarWidget::showPanel);
    connect(mTransfersWidget, &TransfersWidget::syncSummaryMenu, this, &NavBarWidget::syncSummaryMenu);
    connect(mTransfersWidget, &TransfersWidget::syncDetailsMenu, this, &NavBarWidget::syncDetailsMenu);
    // The monitor is looked up once. If there is none at this point, requestMonitor stays
    // unconnected, even if a monitor appears later.
    if (TransfersMonitor* monitor = TransfersMonitor::instanceOrNull())
        connect(mSendReceiveWidget, &SendReceiveWidget::requestMonitor, monitor, &TransfersMonitor::startMonitoring);
    connect(mSendReceiveWidget, &SendReceiveWidget::requestTransfersPanel, this,
            [this] { showPanel(MainPanel::TransferManagerPanel); });
    connect(mSendReceiveWidget, &SendReceiveWidget::sharedLinkCreated, mSharedLinksWidget,
            &SharedLinksWidget::markRefreshNeeded);
    connect(mSendReceiveWidget, &SendReceiveWidget::syncSummaryMenu, this, &NavBarWidget::syncSummaryMenu);
    connect(mWelcomePage, &WelcomePage::showAbout, this, &NavBarWidget::showAbout);
    connect(mWelcomePage, &WelcomePage::showApplicationSettings, this, &NavBarWidget::showApplicationSettings);
    connect(mWelcomePage, &WelcomePage::requestDownloadLink, mTransfersWidget,
            [this] { mTransfersWidget->downloadSharedFiles(); });
    connect(mWelcomePage, &WelcomePage::showPanel, this, &NavBarWidget::showPanel);
    connect(mLogWidget, &LogWidget::linkActivated, this, &NavBarWidget::linkActivated);
    // The details menu is synced again whenever the set of rows changes, not only on a panel
    // switch.
    connect(mTransfersModel, &QAbstractItemModel::rowsInserted, this, &NavBarWidget::syncDetailsMenu);
    connect(mTransfersModel, &QAbstractItemModel::rowsRemoved, this, &NavBarWidget::syncDetailsMenu);
    // Most rows going at once reset the model.
    connect(mTransfersModel, &QAbstractItemModel::modelReset, this, &NavBarWidget::syncDetailsMenu);
}

void NavBarWidget::applyStyles()
{
    // The QFrame selector also matches the title label, since QLabel derives from QFrame, so the
    // label gets the strip's background as well.
    mTabFrame->setStyleSheet(zv::processStyleSheet(
        QStringLiteral("QFrame { padding: 0px; border: none; background-color: $UI_7; }")));

    QIcon logo;
    logo.addFile(QStringLiteral(":/application/lettermark.svg"), QSize(159, 30), QIcon::Normal);
    // A tool button draws the Active icon under the mouse only while auto-raise is on, so this
    // hover image depends on the setAutoRaise call in buildForm.
    logo.addFile(QStringLiteral(":/application/lettermark-hover.svg"), QSize(159, 30), QIcon::Active);
    mLogoButton->setIcon(logo);
    mLogoButton->setStyleSheet(
        QStringLiteral("QToolButton { background: transparent; border:none; padding: 0px; }"));

    mCloseButton->setStyleSheet(zv::toolButtonStyle(QStringLiteral(":zv/svg/close")));
}
