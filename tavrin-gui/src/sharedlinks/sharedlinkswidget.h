#pragma once

#include "core/location.h"
#include "core/sharedlinkinfo.h"
#include "core/statusmessage.h"

#include <QPersistentModelIndex>
#include <QString>
#include <QWidget>

#include <map>
#include <memory>
#include <string>

class DeleteLinksRequest;
class GetLinksRequest;
class QSortFilterProxyModel;
class QStackedWidget;
class SharedLinksModel;
class SharedLinksTreeView;

// The key of a location's server connection: locations with the same address, API
// port and user name share it, and with it one fetch and one deletion.
IdType connectionKey(const Location& location);

// The SHARED LINKS MANAGER panel: the links of every server the user has a stored
// login for, one row per server connection with its links below it. It fetches and
// deletes through request threads, one per server connection, and never blocks.
class SharedLinksWidget final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SharedLinksWidget)

public:
    enum Page { LinksPage = 0, PlaceholderPage = 1 };

    explicit SharedLinksWidget(QWidget* parent = nullptr);
    ~SharedLinksWidget() override;

    bool refreshNeeded() const { return mRefreshNeeded; }
    bool fetching() const { return !mFetches.empty(); }
    bool deleting() const { return !mDeletions.empty(); }
    int currentPage() const;
    SharedLinksTreeView* view() const { return mView; }
    SharedLinksModel* model() const { return mModel; }
    QSortFilterProxyModel* proxy() const { return mProxy; }

public slots:
    // The links are fetched again when the panel is next shown.
    void markRefreshNeeded();
    void refresh();
    void deleteSelectedLinks();

signals:
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);

protected:
    void showEvent(QShowEvent* event) override;

private slots:
    void onLinksAvailable(IdType requestId, const QString& hostName, const SharedLinksRef& links, const QString& error);
    void onFetchFinished(IdType requestId);
    void onLinkRemoved(IdType requestId, const std::string& token);
    void onDeletionFinished(IdType requestId);

private:
    // A request with its owner's stop: shut down, then deleted.
    template <typename Request> struct RequestDeleter final
    {
        void operator()(Request* request) const;
    };
    template <typename Request> using OwnedRequest = std::unique_ptr<Request, RequestDeleter<Request>>;

    struct PendingFetch final
    {
        QString locationName;
        Location::ID locationId;
        OwnedRequest<GetLinksRequest> request;
    };
    struct PendingDeletion final
    {
        std::map<std::string, QPersistentModelIndex> rows; // token -> link row
        OwnedRequest<DeleteLinksRequest> request;
    };

    void updatePage();
    void rememberExpandedRows();
    void startFetch(const Location& location);
    // Adds the link row to the deletion of its server; false when its location is gone.
    bool addToDeletion(const QModelIndex& linkRow);
    bool confirmDeletion(int count);

    SharedLinksTreeView* mView = nullptr;
    QSortFilterProxyModel* mProxy = nullptr;
    SharedLinksModel* mModel = nullptr;
    QStackedWidget* mStack = nullptr;
    bool mRefreshNeeded = true;
    std::map<IdType, PendingFetch> mFetches;
    std::map<IdType, PendingDeletion> mDeletions;
    std::map<QString, bool> mExpanded; // by location name, saved when a refresh starts
};
