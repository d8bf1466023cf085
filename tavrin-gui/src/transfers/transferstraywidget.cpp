/*
 * Runs the tray popup: a model feeds an active-only proxy, which feeds the tree, and each refresh
 * of the model goes through refilter to update the rows, the window height and the command states
 * in that order. Commands take the selected rows, turn them into transfer ids and pass these to
 * the shared transfer functions. Showing and dismissing share one opacity animation, played
 * forward or backward, and the window is hidden only once the backward run has ended. The list
 * stays empty until setModel is called.
 */
#include "transferstraywidget.h"

#include "core/guihelpers.h"
#include "darkstyle.h"
#include "kit/dialogbanner.h"
#include "transfercommandshortcuts.h"
#include "transfers/transferstreeview.h"
#include "transfersmodel.h"
#include "transfersproxymodel.h"
#include "transfertraytreeview.h"

#include <QGraphicsOpacityEffect>
#include <QHeaderView>
#include <QMenu>
#include <QPropertyAnimation>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kStripHeight = 16;
// Room under the rows, and the extra room of the "No Transfers" text.
constexpr int kBottomRoom = 26;
constexpr int kEmptyRoom = 40;

// The tree draws no top border because the banner sits directly above it. The $ names have to go
// through processStyleSheet first.
const char* const kPopupStyle =
    "QTreeView { border: none; border-left: 1px solid $UI_5; border-right: 1px solid $UI_5; "
    "border-bottom: 1px solid $UI_5; } "
    "QHeaderView[summaryTrayStyle=\"true\"]::section { background: $UI_7; "
    "border-bottom: 1px solid palette(midlight); } "
    "QTreeView[summaryTrayStyle=\"true\"]::item { background: $UI_8; border-bottom: 1px solid $UI_7; } "
    "QTreeView[summaryTrayStyle=\"true\"]::item:selected { background: $UI_6; }";

} // namespace

// The dialog has no parent, so it is a window of its own and whoever creates it has to delete it.
TransfersTrayWidget::TransfersTrayWidget()
    : QDialog(nullptr, Qt::CustomizeWindowHint)
    , mProxy(new TransfersProxyModel(this))
{
    // The frameless flag is also what lets the translucent background work on Windows.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setObjectName(QStringLiteral("transfersTrayWidget"));
    setWindowTitle(tr("Tavrin"));
    setFocusPolicy(Qt::StrongFocus);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setSizeGripEnabled(false);
    setProperty("summaryTrayStyle", true);
    setStyleSheet(zv::processStyleSheet(QString::fromLatin1(kPopupStyle)));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    setFixedWidth(kWidth);
    mProxy->setActiveOnly(true);

    // The form comes first, since the command shortcuts are attached to the tree that it creates.
    buildForm();
    createShortcuts();

    mOpacity = new QGraphicsOpacityEffect(this);
    mOpacity->setOpacity(1.0);
    setGraphicsEffect(mOpacity);
    // The values always run from 0 to 1; fading out plays the same range backward, so only
    // direction and duration change later.
    mFade = new QPropertyAnimation(mOpacity, "opacity", this);
    mFade->setStartValue(0.0);
    mFade->setEndValue(1.0);
    mFade->setEasingCurve(QEasingCurve::InOutCubic);
    connect(mFade, &QPropertyAnimation::finished, this, &TransfersTrayWidget::onFadeFinished);
    connect(this, &QWidget::customContextMenuRequested, this, &TransfersTrayWidget::showContextMenu);
}

TransfersTrayWidget::~TransfersTrayWidget() = default;

void TransfersTrayWidget::buildForm()
{
    mBanner = new DialogBanner(this, QString(), DialogBanner::Lettermark | DialogBanner::CloseButton);
    mBanner->setHoverHighlight(false);
    mBanner->updateColour(true);
    mTree = new TransferTrayTreeView(this);
    mTree->setObjectName(QStringLiteral("trayTree"));
    auto* strip = new QWidget(this);
    strip->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    strip->setFixedHeight(kStripHeight);
    strip->setStyleSheet(zv::processStyleSheet(QStringLiteral("QWidget { background-color: $UI_5; }")));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(mBanner);
    layout->addWidget(mTree, 1);
    layout->addWidget(strip);
    // fitHeight reads the banner's height, possibly before the popup was ever shown, so the
    // layouts are settled here already.
    activateLayouts(this);

    connect(mBanner, &DialogBanner::close, this, &TransfersTrayWidget::fadeOut);
    // A frameless window has no title bar to drag, so the banner takes over that role; the offset
    // is added to the current position.
    connect(mBanner, &DialogBanner::dragged, this, [this](QPoint offset) { move(pos() + offset); });
}

void TransfersTrayWidget::createShortcuts()
{
    // The commands work while the focus is in the list; Ctrl+M anywhere in the popup.
    mCommandShortcuts = std::make_unique<TransferCommandShortcuts>(
        mTree, this, &TransfersTrayWidget::suspendSelected, &TransfersTrayWidget::resumeSelected,
        &TransfersTrayWidget::cancelSelected, &TransfersTrayWidget::deleteSelected);
    mShowTransfersShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_M), this);
    mShowTransfersShortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(mShowTransfersShortcut, &QShortcut::activated, this, &TransfersTrayWidget::showTransfers);
}

// Null is allowed: the proxy then has no source, and the method returns before the column setup
// and the connections. The popup does not own the model, and the previous one must still exist
// here because it is disconnected first.
void TransfersTrayWidget::setModel(TransfersModel* model)
{
    if (mModel)
        disconnect(mModel, nullptr, this, nullptr);
    mProxy->setSourceModel(model);
    mModel = model;
    mProxy->setActiveOnly(true);
    mTree->setModel(mProxy);
    if (!mModel)
        return;
    // Has to follow the tree's setModel, because the header has no sections to configure before
    // that.
    applyTransferColumnLayout(mTree, TransferTrayTreeView::kColumnWidths);
    for (const int column :
         {TransfersModel::Column_Button, TransfersModel::Column_Status, TransfersModel::Column_Owner,
          TransfersModel::Column_Origin, TransfersModel::Column_Destination, TransfersModel::Column_Percent,
          TransfersModel::Column_Rate, TransfersModel::Column_Priority, TransfersModel::Column_Elapsed,
          TransfersModel::Column_Start})
        mTree->setColumnHidden(column, true);
    // Once per refresh of the rows: the model announces its rows silently and says
    // when it is done.
    connect(mModel, &TransfersModel::refreshed, this, &TransfersTrayWidget::refilter);
    connect(mModel, &QAbstractItemModel::modelReset, this, &TransfersTrayWidget::refilter);
    // The view gets its selection model along with the model, so there is nothing to connect to
    // any earlier.
    connect(mTree->selectionModel(), &QItemSelectionModel::selectionChanged, this, &TransfersTrayWidget::updateActions);
    updateActions();
}

// Gives one id per selected row, and an empty list when nothing is selected or no model was set
// yet. The selected indexes belong to the proxy, so the proxy has to look up the ids.
QList<std::string> TransfersTrayWidget::selectedTransferIds() const
{
    QList<std::string> ids;
    if (!mTree->selectionModel())
        return ids;
    for (const QModelIndex& row : mTree->selectionModel()->selectedRows())
        ids << mProxy->transferId(row);
    return ids;
}

void TransfersTrayWidget::updateActions()
{
    mCommandShortcuts->setEnabled(transferActionStates(selectedTransferIds()));
}

// The states are updated first so that the entries match the selection at this moment. The menu
// has both a parent and a unique_ptr: the caller must drop it before the popup is destroyed, and
// deleting it then also removes it from its parent.
std::unique_ptr<QMenu> TransfersTrayWidget::createContextMenu()
{
    updateActions();
    auto menu = std::make_unique<QMenu>(this);
    menu->setProperty("contextStyle", true);
    mCommandShortcuts->addMenuEntries(*menu);
    menu->addSeparator();
    connect(menu->addAction(tr("Show Transfers")), &QAction::triggered, this, &TransfersTrayWidget::showTransfers);
    connect(menu->addAction(tr("Quit Tavrin")), &QAction::triggered, this, &TransfersTrayWidget::quitRequested);
    return menu;
}

void TransfersTrayWidget::showContextMenu(const QPoint& pos)
{
    const std::unique_ptr<QMenu> menu = createContextMenu();
    // Blocks until the menu closes, so the chosen command has been triggered before the menu is
    // deleted at the end of the scope.
    menu->exec(mapToGlobal(pos));
}

void TransfersTrayWidget::suspendSelected()
{
    suspendTransfers(selectedTransferIds());
}

void TransfersTrayWidget::resumeSelected()
{
    resumeTransfers(selectedTransferIds());
}

void TransfersTrayWidget::cancelSelected()
{
    // The QPointer becomes null if the panel is destroyed, so the confirmation is never handed a
    // dangling parent.
    confirmCancelTransfers(mTransfersPanel, selectedTransferIds());
}

void TransfersTrayWidget::deleteSelected()
{
    confirmDeleteTransfers(mTransfersPanel, selectedTransferIds());
}

// The fade only starts here and goes on in the event loop, so the signal goes out while the popup
// is still visible.
void TransfersTrayWidget::showTransfers()
{
    fadeOut();
    emit showTransfersRequested();
}

void TransfersTrayWidget::refilter()
{
    // A changed status can move a transfer in or out of the active rows. This has to precede
    // fitHeight, which counts the filtered rows.
    mProxy->invalidate();
    fitHeight();
    // A refresh changes what the selected transfers allow (one that got suspended
    // can be resumed) without any change of the selection.
    updateActions();
}

// Three rows take 3 * 32 + 26 = 122 pixels below the header, and 20 rows are capped at 12 * 32 +
// 26 = 410. An empty list takes 26 + 40 = 66. The constructor's fixed width bounds the resize, so
// only the height changes.
void TransfersTrayWidget::fitHeight()
{
    const int rows = mProxy->rowCount();
    // The header's size hint: a popup that was never shown has not laid its header out.
    int height = mBanner->height() + mTree->header()->sizeHint().height() + kRowHeight * std::min(rows, kMaxRowsShown) +
        kBottomRoom;
    if (rows == 0)
        height += kEmptyRoom;
    resize(mTree->sizeHint().width(), height);
}

void TransfersTrayWidget::showEvent(QShowEvent* event)
{
    mFade->setDirection(QAbstractAnimation::Forward);
    mFade->setDuration(kFadeInMs);
    mFade->start();
    QDialog::showEvent(event);
}

// If the fade-in is still running, the new direction turns it around where it is, and start does
// nothing more. The window stays visible until onFadeFinished.
void TransfersTrayWidget::fadeOut()
{
    mFade->setDirection(QAbstractAnimation::Backward);
    mFade->setDuration(kFadeOutMs);
    mFade->start();
}

// Both directions end here, so the check keeps a completed fade-in from hiding the popup.
void TransfersTrayWidget::onFadeFinished()
{
    if (mFade->direction() == QAbstractAnimation::Backward)
        hide();
}
