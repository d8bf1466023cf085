/*
 * Fills the link tree from the servers and deletes links on them, with one request per connection
 * key. A refresh empties the model, gathers the requests in mFetches and starts them; their
 * signals insert server rows and finally drop the entries. A deletion gathers tokens in
 * mDeletions, asks the user, starts the requests and removes each row once its link is reported
 * gone. A map entry both owns its request and marks the work as running, so fetching() and
 * deleting() keep a second run from starting.
 */
#include "sharedlinkswidget.h"

#include "core/statusrelay.h"
#include "deletelinksrequest.h"
#include "getlinksrequest.h"
#include "kit/darkenguard.h"
#include "kit/messagedialog.h"
#include "kit/placeholderpage.h"
#include "linkitemdelegate.h"
#include "locations/locationmodel.h"
#include "sharedlinksmodel.h"
#include "sharedlinkstreeview.h"

#include <QDeadlineTimer>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <boost/functional/hash.hpp>

namespace {

// How long the destructor lets the request threads end on their own.
constexpr int kStopWaitMs = 500;

// Drops the pending request `requestId`, whose `finished` is being delivered: shut
// down, and deleted once that delivery is over. False when there was none.
template <typename Pending> bool releaseFinished(std::map<IdType, Pending>& pending, IdType requestId)
{
    const auto entry = pending.find(requestId);
    if (entry == pending.end())
        return false;
    AsyncAPIRequest* request = entry->second.request.release();
    pending.erase(entry);
    retireRequestThread(request);
    return true;
}

} // namespace

// Name, id and password do not enter the key: two locations for the same server and user give the
// same value and are served by a single request.
IdType connectionKey(const Location& location)
{
    std::size_t seed = 0;
    boost::hash_combine(seed, location.address().toUtf8().toStdString());
    boost::hash_combine(seed, static_cast<uint16_t>(location.apiControlPort));
    boost::hash_combine(seed, location.login().user());
    return static_cast<IdType>(seed);
}

// Defined here, where the request types are complete; the header only declares them.
template <typename Request> void SharedLinksWidget::RequestDeleter<Request>::operator()(Request* request) const
{
    retireRequestThread(request);
}

SharedLinksWidget::SharedLinksWidget(QWidget* parent)
    : QWidget(parent)
    , mView(new SharedLinksTreeView(this))
    , mProxy(new QSortFilterProxyModel(this))
    , mModel(new SharedLinksModel(this))
    , mStack(new QStackedWidget(this))
{
    // Sorting uses the raw values, so 9 downloads come before 10, where their texts would sort the
    // other way round.
    mProxy->setSourceModel(mModel);
    mProxy->setSortRole(SharedLinksModel::ValueRole);
    mView->setModel(mProxy);
    mView->setItemDelegate(new LinkItemDelegate(mView));
    mView->sortByColumn(SharedLinksModel::CreatedColumn, Qt::DescendingOrder);

    // The order of insertion gives the pages their indexes and must match the Page enum: links 0,
    // placeholder 1.
    mStack->addWidget(mView);
    mStack->addWidget(createPlaceholderPage(tr("No shared links found"), mStack));
    mStack->setCurrentIndex(LinksPage);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 16, 0, 0);
    layout->addWidget(mStack);

    // A new or changed location only sets the flag; showEvent does the fetching, so a hidden panel
    // causes no server traffic.
    if (LocationModel* locations = LocationModel::instanceOrNull()) {
        connect(locations, &LocationModel::locationAdded, this, [this] { mRefreshNeeded = true; });
        connect(locations, &LocationModel::locationChanged, this, [this] { mRefreshNeeded = true; });
    }
    connect(mView, &SharedLinksTreeView::requestDeleteSelected, this, &SharedLinksWidget::deleteSelectedLinks);
    connect(mView, &SharedLinksTreeView::requestRefresh, this, &SharedLinksWidget::refresh);
    relayStatus(this);
}

SharedLinksWidget::~SharedLinksWidget()
{
    // All threads are told to stop before any is waited for, so that they wind down side by side.
    for (auto& fetch : mFetches)
        fetch.second.request->stop();
    for (auto& deletion : mDeletions)
        deletion.second.request->stop();
    // One deadline is shared by all the waits: the whole loop takes at most about 500 ms, not 500
    // ms per request.
    const QDeadlineTimer deadline(kStopWaitMs);
    for (auto& fetch : mFetches)
        fetch.second.request->wait(deadline);
    for (auto& deletion : mDeletions)
        deletion.second.request->wait(deadline);
    // Cleared while the widget is still whole; each entry's deleter retires its request, including
    // one that outlasted the deadline.
    mFetches.clear();
    mDeletions.clear();
}

int SharedLinksWidget::currentPage() const
{
    return mStack->currentIndex();
}

void SharedLinksWidget::markRefreshNeeded()
{
    mRefreshNeeded = true;
}

void SharedLinksWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (mRefreshNeeded) {
        // The flag is reset before the refresh, so a change reported later marks the panel again.
        mRefreshNeeded = false;
        refresh();
    }
}

void SharedLinksWidget::updatePage()
{
    // Counts top-level rows, that is servers, not links.
    mStack->setCurrentIndex(mModel->rowCount() == 0 ? PlaceholderPage : LinksPage);
}

// Must run before the model is emptied, since the state is read from the rows on show. It is kept
// by location name, so servers with equal names share one entry and the last row read decides.
void SharedLinksWidget::rememberExpandedRows()
{
    mExpanded.clear();
    for (int row = 0; row < mProxy->rowCount(); ++row) {
        const QModelIndex index = mProxy->index(row, SharedLinksModel::LocationColumn);
        mExpanded[index.data(Qt::DisplayRole).toString()] = mView->isExpanded(index);
    }
}

void SharedLinksWidget::refresh()
{
    if (fetching())
        return;
    rememberExpandedRows();
    mModel->removeRows(0, mModel->rowCount());

    const LocationModel* locations = LocationModel::instance();
    for (int row = 0; row < locations->rowCount(); ++row) {
        const auto id = locations->index(row).data(LocationModel::IdRole).value<Location::ID>();
        const Location* location = locations->find(id);
        // Only a stored login can list a server's links; the Local server has none.
        if (!location || location->isLocal() || id == Location::localId() || !location->mLogin.isComplete())
            continue;
        startFetch(*location);
    }
    // No location qualified, so no request will ever report back and the page has to be settled
    // here. Otherwise it stays as it is until results arrive, which avoids showing the placeholder
    // during a fetch.
    if (!fetching()) {
        updatePage();
        return;
    }
    for (auto& fetch : mFetches)
        fetch.second.request->start(QThread::InheritPriority);
}

void SharedLinksWidget::startFetch(const Location& location)
{
    const IdType key = connectionKey(location);
    // A second location with the same connection adds nothing; the server's row carries the name
    // and id of the first.
    if (mFetches.count(key) != 0)
        return;
    OwnedRequest<GetLinksRequest> request(
        new GetLinksRequest(key, location.address().toStdString(), location.apiControlPort, location.login()));
    connect(request.get(), &GetLinksRequest::finished, this, &SharedLinksWidget::onFetchFinished);
    connect(request.get(), &GetLinksRequest::linksAvailable, this, &SharedLinksWidget::onLinksAvailable);
    mFetches.emplace(key, PendingFetch {location.name(), location.id, std::move(request)});
}

void SharedLinksWidget::onLinksAvailable(IdType requestId, const QString& hostName, const SharedLinksRef& links,
                                         const QString&)
{
    // The entry exists only until the request's finished signal is handled, so a result delivered
    // after that is dropped.
    const auto fetch = mFetches.find(requestId);
    // A server that could not list its links shows no row; the reason is in the log.
    if (fetch == mFetches.end() || !links || links->empty())
        return;
    const QString& name = fetch->second.locationName;
    QStandardItem* server = mModel->insertServer(name, fetch->second.locationId, hostName, *links);
    const auto expanded = mExpanded.find(name);
    // The view knows proxy indexes only, while insertServer returns an item of the source model. A
    // name not seen before stays collapsed.
    if (expanded != mExpanded.end() && expanded->second)
        mView->expand(mProxy->mapFromSource(server->index()));
    updatePage();
}

void SharedLinksWidget::onFetchFinished(IdType requestId)
{
    // The last fetch to end settles the page, which matters when no server had links and
    // onLinksAvailable therefore never did.
    if (releaseFinished(mFetches, requestId) && !fetching())
        updatePage();
}

// Expects an index of the source model. The first link of a connection creates and connects its
// request, later ones only add their token; nothing is started here.
bool SharedLinksWidget::addToDeletion(const QModelIndex& linkRow)
{
    const QModelIndex server = linkRow.parent();
    const auto id = server.data(SharedLinksModel::LocationIdRole).value<Location::ID>();
    const Location* location = LocationModel::instance()->find(id);
    if (!location)
        return false;
    const IdType key = connectionKey(*location);
    auto deletion = mDeletions.find(key);
    if (deletion == mDeletions.end()) {
        OwnedRequest<DeleteLinksRequest> request(new DeleteLinksRequest(key, location->address().toStdString(),
                                                                        location->apiControlPort, location->login()));
        connect(request.get(), &DeleteLinksRequest::finished, this, &SharedLinksWidget::onDeletionFinished);
        connect(request.get(), &DeleteLinksRequest::linkRemoved, this, &SharedLinksWidget::onLinkRemoved);
        deletion = mDeletions.emplace(key, PendingDeletion {{}, std::move(request)}).first;
    }
    const std::string token = mModel->index(linkRow.row(), SharedLinksModel::LinkColumn, server)
                                  .data(SharedLinksModel::ValueRole)
                                  .toString()
                                  .toStdString();
    // A persistent index follows its row as others go: with rows 2 and 5 selected, removing row 2
    // moves the other to row 4.
    deletion->second.rows[token] = QPersistentModelIndex(mModel->index(linkRow.row(), 0, server));
    deletion->second.request->tokens.push_back(token);
    return true;
}

void SharedLinksWidget::deleteSelectedLinks()
{
    if (deleting() || !mView->selectionModel())
        return;
    int count = 0;
    for (const QModelIndex& row : mView->selectionModel()->selectedRows()) {
        // The selection holds proxy indexes, whose row numbers follow the sorting, so they are
        // mapped first. Server rows are passed over, and links whose location is gone are not
        // counted.
        if (row.parent().isValid() && addToDeletion(mProxy->mapToSource(row)))
            ++count;
    }
    if (!deleting())
        return;
    if (!confirmDeletion(count)) {
        // The requests were built only to collect the tokens and have not been started; dropping
        // them also makes deleting() false again.
        mDeletions.clear();
        return;
    }
    for (auto& deletion : mDeletions)
        deletion.second.request->start(QThread::InheritPriority);
}

bool SharedLinksWidget::confirmDeletion(int count)
{
    MessageDialog dialog(tr("Delete Links"), confirmationText(count, tr("link"), tr("discarded")), this);
    dialog.setAlert(tr("Delete"), tr("Cancel"));
    const DarkenGuard darken;
    return dialog.exec() == QDialog::Accepted;
}

void SharedLinksWidget::onLinkRemoved(IdType requestId, const std::string& token)
{
    const auto deletion = mDeletions.find(requestId);
    if (deletion == mDeletions.end())
        return;
    const auto row = deletion->second.rows.find(token);
    // The index turns invalid when the row has left the model meanwhile, for instance through a
    // refresh during the deletion.
    if (row == deletion->second.rows.end() || !row->second.isValid())
        return;
    mModel->removeRow(row->second.row(), row->second.parent());
    updatePage();
}

void SharedLinksWidget::onDeletionFinished(IdType requestId)
{
    releaseFinished(mDeletions, requestId);
}
