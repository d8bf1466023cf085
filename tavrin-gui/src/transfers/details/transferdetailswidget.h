#pragma once

#include "core/monitor.h"
#include "core/statusmessage.h"

#include <QWidget>

#include <string>

class EventLogModel;
class EventLogView;
class FilesListFilter;
class FilesListModel;
class FilesListView;
class GraphWidget;
class QButtonGroup;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QToolButton;
class TransferStatsModel;
class TransferStatsView;

namespace zv {
class Throbber;
}

// The pane under the transfer list that shows one transfer: a table of its
// statistics and two rate graphs (Summary), the files of its manifest with a filter
// (Files) and its event log (Log). The transfer manager says which transfer to show
// and asks for a refresh after every poll; the event log and the file list are asked
// of the monitor and arrive later through its signals. GUI thread only.
class TransferDetailsWidget final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TransferDetailsWidget)

public:
    enum Page : int {
        SummaryPage = 0,
        FilesPage = 1,
        LogPage = 2,
    };

    explicit TransferDetailsWidget(QWidget* parent = nullptr);
    ~TransferDetailsWidget() override;

    // Shows another transfer: clears the graphs and lists and asks for its details.
    // The id already shown changes nothing; an empty id shows nothing.
    void setTransfer(const std::string& transferId);
    const std::string& transferId() const { return mTransferId; }
    // Rewrites the statistics of the shown transfer; hides the pane when there is none
    // or the monitor no longer holds it.
    void refresh();

    TransferStatsModel* statsModel() const { return mStatsModel; }
    FilesListModel* filesModel() const { return mFilesModel; }
    FilesListFilter* filesFilter() const { return mFilesFilter; }
    EventLogModel* eventLogModel() const { return mEventLogModel; }
    GraphWidget* graph1() const { return mGraph1; }
    GraphWidget* graph2() const { return mGraph2; }
    QWidget* graph2Widget() const { return mGraph2Widget; }
    EventLogView* logView() const { return mLogView; }

    // The graphs' label texts: megabytes with one decimal; megabits with the decimals
    // the value needs (one for a whole number, else 2 to 5).
    static QString megabyteText(double bytes);
    static QString megabitText(double bits);
    // The decimals for axis labels up to `maximum` bits: none for whole megabits, else
    // up to 4.
    static int axisDecimals(double maximum);

public slots:
    void onEventLogUpdate(const std::string& transferId, const monitor::EventLogRef& log);
    void onManifestFilesAvailable(const std::string& manifestId, const monitor::ManifestFilesRef& files);

signals:
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);
    // The pane was hidden; its owner brings its details toggle up to date.
    void syncDetailsMenu();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void buildForm();
    QFrame* buildHeader();
    QFrame* buildPageButtons();
    QWidget* buildSummaryPage();
    QWidget* buildGraphPane(const QString& name, QLabel*& legend, GraphWidget*& graph, QFrame* line);
    QWidget* buildFilesPage();
    void styleForm();
    void setupViews();
    void setupGraphs();

    void refreshNotifications();
    void fillBytesGraph(const monitor::EventLog& log, const monitor::Transfer& transfer);
    void fillFileReadGraph(const monitor::EventLog& log);

    // The form, as the designer named its parts.
    QFrame* mHeaderFrame = nullptr;
    QLabel* mHeaderLabel = nullptr;
    QToolButton* mCloseButton = nullptr;
    QFrame* mButtonFrame = nullptr;
    QPushButton* mSummaryButton = nullptr;
    QPushButton* mFilesButton = nullptr;
    QPushButton* mLogButton = nullptr;
    QStackedWidget* mTabStack = nullptr;
    QSplitter* mSplitter = nullptr;
    QWidget* mDetailsWidget = nullptr;
    TransferStatsView* mStatsView = nullptr;
    QWidget* mGraphs = nullptr;
    QSplitter* mGraphSplitter = nullptr;
    QWidget* mGraph1Widget = nullptr;
    QWidget* mGraph2Widget = nullptr;
    QLabel* mGraph1Legend = nullptr;
    QLabel* mGraph2Legend = nullptr;
    GraphWidget* mGraph1 = nullptr;
    GraphWidget* mGraph2 = nullptr;
    QStackedWidget* mFilesStack = nullptr;
    QLineEdit* mFileFilter = nullptr;
    FilesListView* mFilesView = nullptr;
    QLabel* mFilesThrobber = nullptr;
    EventLogView* mLogView = nullptr;

    TransferStatsModel* mStatsModel = nullptr;
    FilesListModel* mFilesModel = nullptr;
    FilesListFilter* mFilesFilter = nullptr;
    EventLogModel* mEventLogModel = nullptr;
    zv::Throbber* mThrobber = nullptr;
    QButtonGroup* mPageButtons = nullptr;

    std::string mTransferId;
    // The record refresh last wrote the rows from: a poll that brings the same again
    // (every poll of an idle client) rewrites nothing.
    monitor::Transfer mShown;
};
