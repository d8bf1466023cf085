// Shared links end to end, with real servers and the real Local server: a link made
// with a passphrase, an expiry and a download limit through the create dialog, its
// share message, the manager listing it, copying and deleting it, its files downloaded
// into a Local folder through the download dialog byte for byte, a wrong passphrase and
// a used-up link refused, a restarted server's stand-in tokens, a server's external
// address, and the ways the making of a link fails or is cancelled. Modal dialogs are
// answered from a timer.

#include "api.h"
#include "applicationmain.h"
#include "core/metatypes.h"
#include "core/tavrinurl.h"
#include "diagnostics/connectiontestdialog.h"
#include "kit/decoratedlineedit.h"
#include "kit/messagedialog.h"
#include "kit/validatedlineeditwidget.h"
#include "locations/locationmodel.h"
#include "logcapture.h"
#include "sharedlinks/createdownloadlinkdialog.h"
#include "sharedlinks/createtransferfromlinkdialog.h"
#include "sharedlinks/deletelinksrequest.h"
#include "sharedlinks/downloadlinkdialog.h"
#include "sharedlinks/downloadlinktemplate.h"
#include "sharedlinks/getlinksrequest.h"
#include "sharedlinks/sharedlinksmodel.h"
#include "sharedlinks/sharedlinkstreeview.h"
#include "sharedlinks/sharedlinkswidget.h"
#include "serversessions.h"
#include "standaloneserver.h"
#include "testfiles.h"
#include "testpeer.h"
#include "transferstart/starttransferrequest.h"

#include <QClipboard>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace connectiontest;
using boost::filesystem::path;

namespace {

// Upper bound for the polling waits. They end as soon as their condition holds, so a large value
// costs time only when a test fails. Tests about prompt cancelling use their own, smaller bounds.
constexpr int kWaitMs = 120000; // a sanitizer build on a loaded machine is slow
// Shared by the test that makes the protected link and the tests that download it. The refusal
// test adds one character to it.
const QString kPassphrase = QStringLiteral("open sesame");
// Holds the characters HTML must escape. The share message has to show them as &amp;amp;, &amp;lt;
// and &amp;gt;, while the server, the manager and the plain-text copy keep them as typed.
const QString kDescription = QStringLiteral("Q&A <notes>");

// Answers the modal dialogs that show, by object name, each step once and in any
// order; a dialog without a step (the notice while a link is made) is left alone.
class DialogAnswers final
{
public:
    using Step = std::function<void(QDialog*)>;

    // The timer ticks only while an event loop runs, and a modal dialog's exec() runs one. A test
    // therefore sets up its answers before the call that blocks, and the object must live until
    // that call returns.
    DialogAnswers()
    {
        mTimer.setInterval(10);
        // The callback uses this without a context object. The timer is a member and dies with the
        // answers, so no tick arrives after that.
        QObject::connect(&mTimer, &QTimer::timeout, [this] { poll(); });
        mTimer.start();
    }

    // Steps may share a name. poll() takes the first match, so they are used in the order added;
    // the link test relies on this to answer the same dialog twice in different ways.
    DialogAnswers& on(const char* objectName, Step step)
    {
        mSteps.emplace_back(QString::fromLatin1(objectName), std::move(step));
        return *this;
    }

    // True once each step has been taken. A step leaves the queue just before its action runs, so
    // this says the action was started, not how it ended.
    bool done() const { return mSteps.empty(); }
    // Names of the steps taken, in the order the dialogs were answered. A dialog left alone for
    // want of a step is not recorded.
    QStringList answered;

private:
    // One tick: finds the modal dialog on top, takes the first step with its object name and runs
    // it. At most one step is run per tick, so a dialog opened after an answer is handled by a
    // later tick.
    void poll()
    {
        // With no visible modal dialog the last one is forgotten. A dialog shown again, or a new
        // one that happens to get the same address, then counts as not yet answered.
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible()) {
            mLast = nullptr;
            return;
        }
        // A dialog still open after its answer is not answered again, even if another step with
        // its name is waiting.
        if (dialog == mLast)
            return;
        const auto step = std::find_if(mSteps.begin(), mSteps.end(),
                                       [dialog](const auto& s) { return s.first == dialog->objectName(); });
        // mLast stays as it is here, so the dialog is looked up again at the next tick and a step
        // added meanwhile would still be used.
        if (step == mSteps.end())
            return;
        // Copied because erase() destroys the stored function. Erasing before the call also means
        // that the action may change the queue without harm to the iterator.
        const Step action = step->second;
        answered.append(step->first);
        mSteps.erase(step);
        action(dialog);
        // The action may close the dialog but must not delete it, since it is read once more here.
        // Closing with accept() or reject() only hides a QDialog and ends its exec(), so the
        // object is still there.
        mLast = dialog->isVisible() ? dialog : nullptr;
    }

    QTimer mTimer;
    std::deque<std::pair<QString, Step>> mSteps;
    // The dialog answered last, while it stays visible. It is only compared, not dereferenced, so
    // it may outlive the dialog it points to.
    QDialog* mLast = nullptr;
};

void setText(ValidatedLineEditWidget* field, const QString& text)
{
    field->lineEdit()->setText(text);
}

// The link options the create dialog is given.
struct LinkOptions final
{
    // Each option is the text as typed into its field, and an empty text leaves the option out. A
    // braced {} thus asks for a link with no description, expiry, limit or passphrase.
    QString description;
    // A number with a unit, such as "2d" or "6h"; without a unit it counts as days.
    QString expiry;
    QString limit;
    QString passphrase;
};

// Makes the step that fills and accepts the create dialog. The options are captured by value
// because the step runs later, when a temporary such as the {} passed by some tests is gone.
DialogAnswers::Step fillCreateDialog(const LinkOptions& options)
{
    return [options](QDialog* d) {
        auto* dialog = qobject_cast<CreateDownloadLinkDialog*>(d);
        setText(dialog->descriptionField(), options.description);
        // Written even when empty. The dialog opens with the expiry and limit of the last link
        // made, and those would otherwise slip into a link that should have none.
        setText(dialog->expiryField(), options.expiry);
        setText(dialog->downloadLimitField(), options.limit);
        setText(dialog->passphraseField(), options.passphrase);
        QVERIFY(dialog->okButton()->isEnabled());
        dialog->okButton()->click();
    };
}

// What a run of the create flow showed and answered.
struct Created final
{
    // Stays -1 until createDownloadLink returns; then it holds LinkCreated, LinkFailed or
    // LinkCancelled.
    int result = -1;
    QString status;
    QString message; // the share message's HTML
    // The HTML and plain-text forms taken from the clipboard after a single click on Copy.
    QString copiedHtml;
    QString copiedText;
    QStringList statusMessages;
};

// The server's token objects, as its owner lists them.
std::vector<SharedLinkInfo> serverLinks(std::uint16_t port)
{
    // Logs in anew for each call, so the answer comes from the server itself and not from anything
    // a dialog or the manager has kept. The list is empty when there are no links and also when
    // the login or the request fails.
    std::vector<SharedLinkInfo> links;
    const SharedApi api = logIn(port);
    ApiResponse response;
    if (!api || !api->getSharedTokens(&response))
        return links;
    for (size_t i = 0; i < response.result.size(); ++i) {
        SharedLinkInfo link;
        const zv::JsonNode& object = response.result.at(i);
        object.get("token", link.token);
        object.get("downloadCount", link.downloadCount);
        object.get("downloadLimit", link.downloadLimit);
        object.get("expiryTime", link.expiryTime);
        object.get("passwordRequired", link.passwordRequired);
        object.get("description", link.description);
        links.push_back(link);
    }
    return links;
}

QStandardItem* linkCell(SharedLinksWidget& manager, int server, int link, int column)
{
    // The model has two levels: a top-level item for each server row, and its links as children
    // with one item per column. Rows count in the source model, not in the sorted view. The result
    // is null when the server row or the link is not there.
    QStandardItem* group = manager.model()->item(server);
    return group ? group->child(link, column) : nullptr;
}

QString linkText(SharedLinksWidget& manager, int server, int link, int column)
{
    // A missing cell reads as an empty string, just like a blank one. Tests that expect a blank
    // cell check the row count first.
    QStandardItem* cell = linkCell(manager, server, link, column);
    return cell ? cell->data(Qt::DisplayRole).toString() : QString();
}

// Selects the link rows (source rows below the server row) in the manager's view.
void selectLinks(SharedLinksWidget& manager, int server, const QList<int>& links)
{
    // The old selection is cleared, so exactly the given links end up selected.
    QItemSelectionModel* selection = manager.view()->selectionModel();
    selection->clearSelection();
    const QModelIndex group = manager.model()->index(server, 0);
    for (const int link : links) {
        // The view works on the proxy model, whose order may differ from the source, so each
        // source row is mapped before it is selected. The Rows flag extends the selection over the
        // columns.
        const QModelIndex row = manager.proxy()->mapFromSource(manager.model()->index(link, 0, group));
        selection->select(row, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

// Waits for the manager's fetch to end after showing it or refreshing it.
bool fetched(SharedLinksWidget& manager)
{
    // Returns true at once if no fetch is running, so a test that has to prove that one was
    // started checks fetching() itself beforehand. qWait() keeps the event loop going, which
    // delivers queued signals meanwhile.
    QElapsedTimer clock;
    clock.start();
    while (manager.fetching() && clock.elapsed() < kWaitMs)
        QTest::qWait(20);
    return !manager.fetching();
}

} // namespace

// QtTest runs the private slots in the order declared, and they build on each other. The
// passphrase test makes one link with a limit of 1; the following tests list it, fail with a wrong
// passphrase, spend its only download, find it used up and delete it. Later tests expect the
// shared server to hold no links and the model to hold only Alpha, so each removes what it added.
// Moving or skipping one of these slots breaks those after it.
class SharedLinksTest final : public QObject
{
    Q_OBJECT

private:
    // The create flow for `sources` (paths below the server's root) of `location`.
    Created createLink(const Location& location, const StandaloneServer& server, const QStringList& sources,
                       const LinkOptions& options)
    {
        // Maps the full path on the server to the name inside the link. "src/tree" becomes
        // ROOT/src/tree with the name "tree", so the recipient does not see "src".
        zv::tavrin::FileMappings mappings;
        for (const QString& source : sources) {
            const path full = path((server.rootPath() + QLatin1Char('/') + source).toStdString());
            mappings[full] = full.filename();
        }
        Created created;
        DialogAnswers answers;
        // Both answers must be in place before createDownloadLink, which blocks in its dialogs. If
        // no link is made, the second step stays unused and the message and copied texts stay
        // empty.
        answers.on("CreateDownloadLinkDialog", fillCreateDialog(options))
            .on("DownloadLinkDialog", [&created](QDialog* d) {
                auto* dialog = qobject_cast<DownloadLinkDialog*>(d);
                // The spy must exist before the click, or the status message sent by the copy
                // would be missed.
                QSignalSpy messages(dialog, &DownloadLinkDialog::statusMessage);
                created.message = dialog->message()->messageHtml();
                dialog->copyButton()->click();
                // The clipboard owns this object, so the texts are copied out at once.
                const QMimeData* copied = QApplication::clipboard()->mimeData();
                created.copiedHtml = copied->html();
                created.copiedText = copied->text();
                for (const QList<QVariant>& m : messages)
                    created.statusMessages.append(m.at(0).value<StatusMessage>().text());
                // Only closes the share message. The link exists by now, and the result is still
                // LinkCreated.
                dialog->reject();
            });
        created.result = createDownloadLink(mappings, location.mAddress.toStdString(), location.apiControlPort,
                                            location.mLogin, created.status);
        return created;
    }

    // The download dialog, answered by `fill`, then the download the transfer manager
    // would start from its result, run to its end.
    std::unique_ptr<StartTransferRequest> download(const DialogAnswers::Step& fill,
                                                   TransferFromLinkResult* answer = nullptr)
    {
        // Returns the finished request, which may have failed, for the caller to inspect. Null
        // means that the dialog was cancelled, the link gave no location, or the transfer did not
        // end in time. The dialog's own answer is handed out in each of these cases.
        DialogAnswers answers;
        answers.on("CreateTransferFromLinkDialog", fill);
        const TransferFromLinkResult result = CreateTransferFromLinkDialog::run(&mWindow);
        if (answer)
            *answer = result;
        // 1 is QDialog::Accepted, so anything else counts as cancelled.
        if (result.result != 1)
            return nullptr;
        // The link is turned into a location, with the passphrase as part of it. From here on the
        // transfer treats the link as a source like any other.
        const Location::ID linkId = mLocations->locationFromUrl(TavrinUrl(result.link), result.passphrase);
        if (linkId.isNull())
            return nullptr;
        const Location link = *mLocations->find(linkId);
        auto request = std::make_unique<StartTransferRequest>(link.mName.toStdString(), link.mAddress.toStdString(),
                                                              link.apiControlPort, link.mLogin);
        // The link is the source, and the Local server the destination, with the chosen folder as
        // target. This has to be set before start(), because the thread works from it.
        request->prepareLinkTransfer(linkId, Location::localId(), path(result.targetDir.toStdString()));
        request->start(QThread::InheritPriority);
        // The thread's state, read under QThread's lock: a spy on `finished` would be
        // filled on the finishing thread while this thread reads it.
        if (!QTest::qWaitFor([&request] { return request->isFinished(); }, kWaitMs))
            return nullptr;
        shutdownRequestThread(request.get());
        return request;
    }

    // Fills the download dialog with the passphrase and the folder; the link comes
    // from the clipboard.
    static DialogAnswers::Step fillDownloadDialog(const QString& passphrase, const QString& folder)
    {
        // Both values are captured by copy, as the step runs after this function has returned. The
        // caller puts the link on the clipboard before the dialog opens, and the dialog picks it
        // up from there.
        return [passphrase, folder](QDialog* d) {
            auto* dialog = qobject_cast<CreateTransferFromLinkDialog*>(d);
            setText(dialog->passphraseField(), passphrase);
            setText(dialog->targetDirField(), folder);
            dialog->okButton()->click();
        };
    }

private slots:
    void initTestCase()
    {
        QVERIFY(mA.start());
        // The sizes add up to 300000 + 70001 + 4096 + 3 = 374100 bytes in 4 files, the totals that
        // the manager and the share message are checked against. left-out.bin is not put into the
        // link, so it must not turn up in the download. The dot file shows that hidden files are
        // sent too.
        writeRandomFile(mA.rootPath() + QStringLiteral("/src/a.bin"), 300000);
        writeRandomFile(mA.rootPath() + QStringLiteral("/src/tree/x.bin"), 70001);
        writeRandomFile(mA.rootPath() + QStringLiteral("/src/tree/deep/y.bin"), 4096);
        writeRandomFile(mA.rootPath() + QStringLiteral("/src/tree/deep/.dot"), 3);
        writeRandomFile(mA.rootPath() + QStringLiteral("/src/left-out.bin"), 10);
        mLocations = LocationModel::instance();
        mAlpha = remoteLocation(QStringLiteral("Alpha"), mA.port());
        mLocations->addLocation(mAlpha);
        // The dialogs' parent, as the main window is in the client.
        mWindow.resize(1000, 700);
        mWindow.show();
        // Drops the download folder remembered by an earlier run, so that finding it later proves
        // that this run's dialog stored it.
        QSettings().remove(QStringLiteral("links/downloadPath"));
    }

    // Runs before each test and each data row. The checks that no thread was terminated then see
    // only the log of their own test.
    void init() { logCapture().clear(); }

    // Has to come before the first link is made, because that link's expiry and limit replace
    // these defaults.
    void theFirstCreateDialogOffersTwoWeeks()
    {
        CreateDownloadLinkDialog dialog(&mWindow);
        QCOMPARE(dialog.expiryLimitText(), QStringLiteral("2w"));
        QCOMPARE(dialog.downloadLimitText(), QString());
        QVERIFY(dialog.okButton()->isEnabled());
        // Two weeks are 14 * 86400 = 1209600 seconds. An empty limit is passed on as 0, which
        // stands for unlimited.
        QCOMPARE(dialog.timeLimitSeconds(), 14u * 86400u);
        QCOMPARE(dialog.downloadLimit(), 0u);
    }

    // The seconds and downloads columns matter only in the enabled rows; in the refused ones the
    // zeros are fillers.
    void theCreateDialogWaitsForWhatParses_data()
    {
        QTest::addColumn<QString>("expiry");
        QTest::addColumn<QString>("limit");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<uint>("seconds");
        QTest::addColumn<uint>("downloads");
        QTest::newRow("both empty: no limits") << ""
                                               << "" << true << 0u << 0u;
        QTest::newRow("hours and a limit") << "6h"
                                           << "5" << true << 6u * 3600 << 5u;
        // 1.5 days are 36 hours, or 129600 seconds, written here as 3 half days of 43200.
        QTest::newRow("no unit means days") << "1.5"
                                            << "" << true << 3u * 43200 << 0u;
        QTest::newRow("typo in the expiry") << "2x"
                                            << "" << false << 0u << 0u;
        QTest::newRow("unit alone") << "w"
                                    << "" << false << 0u << 0u;
        // 7102 weeks are 7102 * 604800 = 4295289600 seconds, just over the 32-bit maximum of
        // 4294967295. One week less, 4294684800, would still fit.
        QTest::newRow("beyond 32 bits of seconds") << "7102w"
                                                   << "" << false << 0u << 0u;
        // 0 seconds means no expiry, so a typed zero has to be refused rather than make a link
        // that lasts for good. Only an empty field asks for that.
        QTest::newRow("zero expiry would never expire") << "0"
                                                        << "" << false << 0u << 0u;
        QTest::newRow("zero downloads would be unlimited") << ""
                                                           << "0" << false << 0u << 0u;
        QTest::newRow("letters in the limit") << ""
                                              << "5a" << false << 0u << 0u;
        // This number fits easily into 32 bits, so it is a bound of the field that refuses it and
        // not an overflow.
        QTest::newRow("limit too large") << ""
                                         << "1000000001" << false << 0u << 0u;
    }

    void theCreateDialogWaitsForWhatParses()
    {
        QFETCH(QString, expiry);
        QFETCH(QString, limit);
        QFETCH(bool, enabled);
        QFETCH(uint, seconds);
        QFETCH(uint, downloads);
        // This dialog is not accepted, so the texts tried here are not remembered. The next test
        // still expects the remembered "2w".
        CreateDownloadLinkDialog dialog(&mWindow);
        setText(dialog.expiryField(), expiry);
        setText(dialog.downloadLimitField(), limit);
        QCOMPARE(dialog.okButton()->isEnabled(), enabled);
        if (enabled) {
            QCOMPARE(dialog.timeLimitSeconds(), seconds);
            QCOMPARE(dialog.downloadLimit(), downloads);
        } else if (limit != QLatin1String("5a")) {
            // The reason shows under the field that is wrong (letters cannot even be
            // typed into the limit).
            const bool expiryWrong = !dialog.expiryField()->lineEdit()->hasAcceptableInput();
            QVERIFY(
                !(expiryWrong ? dialog.expiryField() : dialog.downloadLimitField())->messageLabel()->text().isEmpty());
        }
    }

    // Cancelling makes nothing on the server and keeps the remembered texts.
    void cancellingTheCreateDialogMakesNothing()
    {
        // An expiry is typed before the cancel, so the check at the end proves that only an
        // accepted dialog changes what is remembered.
        DialogAnswers answers;
        answers.on("CreateDownloadLinkDialog", [](QDialog* d) {
            auto* dialog = qobject_cast<CreateDownloadLinkDialog*>(d);
            setText(dialog->expiryField(), QStringLiteral("3h"));
            d->reject();
        });
        QString status;
        QCOMPARE(createDownloadLink({{path(mA.rootPath().toStdString()) / "src", "src"}}, "127.0.0.1", mA.port(),
                                    mAlpha.mLogin, status),
                 int(LinkCancelled));
        QCOMPARE(status, QStringLiteral("Download link creation cancelled."));
        // Holds because no test before this one has made a link.
        QVERIFY(serverLinks(mA.port()).empty());
        QCOMPARE(CreateDownloadLinkDialog::rememberedExpiry(), QStringLiteral("2w"));
    }

    void aLinkWithPassphraseExpiryAndLimitIsCreated()
    {
        // Taken before the link is made. The server sets the expiry somewhere between this moment
        // and the check below, which gives the lower and upper bound.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const Created created = createLink(mAlpha, mA, {QStringLiteral("src/a.bin"), QStringLiteral("src/tree")},
                                           {kDescription, QStringLiteral("2d"), QStringLiteral("1"), kPassphrase});
        QCOMPARE(created.result, int(LinkCreated));

        const std::vector<SharedLinkInfo> links = serverLinks(mA.port());
        QCOMPARE(links.size(), std::size_t(1));
        const SharedLinkInfo& made = links.front();
        QVERIFY(made.passwordRequired);
        QCOMPARE(made.downloadLimit, 1u);
        QCOMPARE(made.description, kDescription.toStdString());
        // The server counts in microseconds, so dividing by 1000 gives milliseconds like Qt's
        // clock. Two days are 2 * 86400000 = 172800000 ms after the creation.
        const qint64 expiryMs = qint64(made.expiryTime / 1000);
        QVERIFY(expiryMs >= before + 2 * 86400000LL &&
                expiryMs <= QDateTime::currentMSecsSinceEpoch() + 2 * 86400000LL);

        // The status bar and the message carry the same link to this server.
        mToken = QString::fromStdString(made.token);
        // The API port is part of the link because this server has no external address; compare
        // the test of a server that has one.
        mLink = QStringLiteral("tavrin://127.0.0.1:%1/download?token=%2").arg(mA.port()).arg(mToken);
        QCOMPARE(created.status, QStringLiteral("Download link created: %1").arg(mLink));
        QVERIFY(created.message.contains(QStringLiteral("<a href=\"%1\">%1</a>").arg(mLink)));
        // The description is escaped in the HTML, while the plain-text copy checked further down
        // holds it unescaped.
        QVERIFY(created.message.contains(QStringLiteral("<p>Description: Q&amp;A &lt;notes&gt;</p>")));
        QVERIFY(created.message.contains(QStringLiteral("; 4 files<br>This link expires on ")));
        QVERIFY(created.message.contains(QStringLiteral("A passphrase is required")));
        // Copied as HTML and as plain text at once.
        QCOMPARE(created.copiedHtml, created.message);
        QVERIFY(created.copiedText.contains(mLink));
        QVERIFY(created.copiedText.contains(QStringLiteral("Description: Q&A <notes>")));
        QCOMPARE(created.statusMessages, QStringList {QStringLiteral("Message copied to clipboard.")});

        // The next dialog of the run offers the expiry and the limit again.
        CreateDownloadLinkDialog next(&mWindow);
        QCOMPARE(next.expiryLimitText(), QStringLiteral("2d"));
        QCOMPARE(next.downloadLimitText(), QStringLiteral("1"));
        // The description and the passphrase belong to one link and are not offered again.
        QCOMPARE(next.description(), QString());
        QCOMPARE(next.passphrase(), QString());
    }

    void theManagerListsTheLink()
    {
        // Stops early, with a clear cause, if the test that makes the link did not run or failed.
        QVERIFY(!mToken.isEmpty());
        SharedLinksWidget manager;
        manager.show();
        QVERIFY(fetched(manager));
        QCOMPARE(manager.currentPage(), int(SharedLinksWidget::LinksPage));
        QCOMPARE(manager.model()->rowCount(), 1);
        QCOMPARE(manager.model()->item(0)->text(), QStringLiteral("Alpha"));
        QCOMPARE(manager.model()->item(0)->rowCount(), 1);
        using M = SharedLinksModel;
        QCOMPARE(linkText(manager, 0, 0, M::ValidColumn), QStringLiteral("\u2713"));
        QCOMPARE(linkText(manager, 0, 0, M::LinkColumn), mToken);
        QCOMPARE(linkText(manager, 0, 0, M::OwnerColumn), QString::fromStdString(kUser));
        QCOMPARE(linkText(manager, 0, 0, M::PassphraseColumn), QStringLiteral("\u2713"));
        QVERIFY(!linkText(manager, 0, 0, M::ExpiryColumn).isEmpty());
        QCOMPARE(linkText(manager, 0, 0, M::DownloadsColumn), QStringLiteral("0"));
        QCOMPARE(linkText(manager, 0, 0, M::LimitColumn), QStringLiteral("1"));
        // The raw byte count is read from ValueRole, because the displayed text is formatted. The
        // sum is 374100, without left-out.bin.
        QCOMPARE(linkCell(manager, 0, 0, M::SizeColumn)->data(M::ValueRole).toULongLong(),
                 300000ull + 70001 + 4096 + 3);
        QCOMPARE(linkText(manager, 0, 0, M::DescriptionColumn), kDescription);

        // Copying puts the download link on the clipboard, the one the message holds.
        selectLinks(manager, 0, {0});
        manager.view()->copySelectedLinks();
        QCOMPARE(QApplication::clipboard()->text(), mLink);

        // Shown again, the panel fetches only when told that links changed.
        manager.hide();
        manager.show();
        QVERIFY(!manager.fetching());
        manager.hide();
        // Marking a hidden panel leaves a note that refreshNeeded() reports. The fetch is seen to
        // run once the panel is shown again.
        manager.markRefreshNeeded();
        QVERIFY(manager.refreshNeeded());
        manager.show();
        QVERIFY(manager.fetching());
        QVERIFY(fetched(manager));
        QCOMPARE(manager.model()->item(0)->rowCount(), 1);
    }

    void aWrongPassphraseIsRefused()
    {
        QApplication::clipboard()->setText(mLink);
        QTemporaryDir downloads;
        // Off by a single trailing character. The dialog accepts it; the refusal comes from the
        // server and shows as the error of a request that has ended.
        const auto request = download(fillDownloadDialog(QStringLiteral("open sesame!"), downloads.path()));
        QVERIFY(request);
        QVERIFY(!request->succeeded());
        QCOMPARE(request->errorText(), QStringLiteral("Invalid link passphrase"));
        // A refused attempt must not count as a download. The link allows only one, and the next
        // test needs it.
        QCOMPARE(serverLinks(mA.port()).front().downloadCount, 0u);
    }

    void theLinkDownloadsIntoALocalFolderByteForByte()
    {
        QApplication::clipboard()->setText(mLink);
        QTemporaryDir downloads;
        // The folder does not exist yet and has a space in its name, so the download must create
        // it and cope with the space.
        const QString folder = downloads.path() + QStringLiteral("/from link");
        TransferFromLinkResult answer;
        const auto request = download(fillDownloadDialog(kPassphrase, folder), &answer);
        QCOMPARE(answer.result, 1);
        QCOMPARE(answer.link, QUrl(mLink));
        QCOMPARE(answer.targetDir, folder);
        // The dialog hands the passphrase over in encrypted form, so it is decrypted for the
        // comparison.
        QCOMPARE(QString::fromStdString(PrivateString::decrypt(answer.passphrase)), kPassphrase);
        QCOMPARE(QSettings().value(QStringLiteral("links/downloadPath")).toString(), folder);
        QVERIFY(request);
        QVERIFY2(request->succeeded(), qPrintable(request->errorText()));
        // The server's view of the transfer is checked as well as the client's.
        QCOMPARE(finalStatus(mA.port(), request->transferId()), std::string("complete"));
        // The link holds a.bin and tree under their last path part, so what arrives has the layout
        // of the src folder, less the one file that was not shared. This download uses up the
        // link's limit of 1.
        auto expected = filesBelow(mA.rootPath() + QStringLiteral("/src"));
        expected.erase(QStringLiteral("left-out.bin"));
        // Into a folder of its own inside the chosen one.
        QCOMPARE(request->downloadFolder(), folder + QStringLiteral("/Shared link download"));
        QCOMPARE(filesBelow(request->downloadFolder()), expected);
    }

    void anExhaustedLinkIsRefused()
    {
        QApplication::clipboard()->setText(mLink);
        QTemporaryDir downloads;
        // The passphrase is right this time, so only the used-up limit can be the reason for the
        // refusal.
        const auto request = download(fillDownloadDialog(kPassphrase, downloads.path()));
        QVERIFY(request);
        QVERIFY(!request->succeeded());
        QCOMPARE(request->errorText(), QStringLiteral("Download limit reached"));

        // The manager shows the link used up.
        SharedLinksWidget manager;
        manager.show();
        QVERIFY(fetched(manager));
        QCOMPARE(linkText(manager, 0, 0, SharedLinksModel::ValidColumn), QStringLiteral("\u2715"));
        QCOMPARE(linkCell(manager, 0, 0, SharedLinksModel::ValidColumn)->data(Qt::ToolTipRole).toString(),
                 QStringLiteral("<p>This link has expired or has reached the download limit.</p>"));
        QCOMPARE(linkText(manager, 0, 0, SharedLinksModel::DownloadsColumn), QStringLiteral("1"));
    }

    void deletingTheLinkRemovesIt()
    {
        SharedLinksWidget manager;
        manager.show();
        QVERIFY(fetched(manager));
        selectLinks(manager, 0, {0});
        QString question;
        DialogAnswers answers;
        // The Yes button of the general message dialog must carry the label "Delete", so that the
        // user sees what is being confirmed.
        answers.on("MessageDialog", [&question](QDialog* d) {
            auto* dialog = qobject_cast<MessageDialog*>(d);
            question = dialog->messageLabel()->text();
            QCOMPARE(dialog->buttonBox()->button(QDialogButtonBox::Yes)->text(), QStringLiteral("Delete"));
            d->accept();
        });
        // Returns once the question is answered; the deletion itself goes on in the background,
        // hence the wait on deleting().
        manager.deleteSelectedLinks();
        QCOMPARE(question, QStringLiteral("<p>1 link will be discarded.</p><p>Continue?</p>"));
        QTRY_VERIFY_WITH_TIMEOUT(!manager.deleting(), kWaitMs);
        // Only the link's row goes. The server's row stays, empty, until the next fetch.
        QCOMPARE(manager.model()->item(0)->rowCount(), 0);
        QVERIFY(serverLinks(mA.port()).empty());

        // Nothing left to list: the next fetch shows the placeholder.
        manager.refresh();
        QVERIFY(fetched(manager));
        QCOMPARE(manager.currentPage(), int(SharedLinksWidget::PlaceholderPage));
    }

    // Locations of one server account share a fetch and a row; a location without a
    // stored password lists nothing; refusing the deletion keeps every link.
    void oneRowPerServerAccountAndARefusedDeletionKeepsTheLinks()
    {
        const SharedApi owner = logIn(mA.port());
        for (const char* description : {"first", "second"}) {
            ApiResponse response;
            QVERIFY(owner->createManifest({{path(mA.rootPath().toStdString()) / "src" / "a.bin", "a.bin"}}, &response));
            std::string manifestId;
            QVERIFY(response.result.get("manifestId", manifestId));
            // The token is asked for only after the server has finished the manifest it refers to.
            QVERIFY(owner->waitForManifest(manifestId, nullptr));
            const std::string text = description;
            QVERIFY(owner->createSharedToken(manifestId, nullptr, nullptr, nullptr, &text, nullptr));
        }
        // Same address, port and login as Alpha, only with another id and name. It must not bring
        // a second row; the row keeps the name Alpha.
        Location twin = mAlpha;
        twin.id = QUuid::createUuid();
        twin.mName = QStringLiteral("Alpha twin");
        Location noPassword = remoteLocation(QStringLiteral("No password"), mA.port());
        // The empty password is what keeps this location out of the fetch. The different user name
        // makes it an account of its own, so it could not hide in Alpha's row if it were listed.
        noPassword.mLogin = userLogin(std::string());
        noPassword.mLogin.mUserName = "somebody";
        mLocations->addLocation(twin);
        mLocations->addLocation(noPassword);

        SharedLinksWidget manager;
        manager.show();
        QVERIFY(manager.fetching());
        // A refresh while the fetch runs changes nothing.
        manager.refresh();
        QVERIFY(fetched(manager));
        QCOMPARE(manager.model()->rowCount(), 1);
        QCOMPARE(manager.model()->item(0)->text(), QStringLiteral("Alpha"));
        QCOMPARE(manager.model()->item(0)->rowCount(), 2);
        // A missing limit shows as a dash, while a missing expiry or passphrase leaves the cell
        // blank.
        QCOMPARE(linkText(manager, 0, 1, SharedLinksModel::LimitColumn), QStringLiteral("-"));
        QCOMPARE(linkText(manager, 0, 1, SharedLinksModel::ExpiryColumn), QString());
        QCOMPARE(linkText(manager, 0, 1, SharedLinksModel::PassphraseColumn), QString());

        // An expanded row is expanded again after a refresh.
        manager.view()->expand(manager.proxy()->index(0, 0));
        manager.refresh();
        QVERIFY(fetched(manager));
        QVERIFY(manager.view()->isExpanded(manager.proxy()->index(0, 0)));

        // The menu offers what the selection allows; only links can be copied or deleted.
        const auto menuTexts = [&manager] {
            // The caller owns the menu. It is only read and not executed, so nothing blocks here.
            std::unique_ptr<QMenu> menu(manager.view()->createContextMenu());
            QStringList texts;
            for (const QAction* action : menu->actions())
                texts.append(action->isSeparator() ? QStringLiteral("|") : action->text());
            return texts;
        };
        manager.view()->selectionModel()->select(manager.proxy()->index(0, 0),
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        QCOMPARE(menuTexts(), QStringList {QStringLiteral("Refresh")});
        selectLinks(manager, 0, {0, 1});
        QCOMPARE(menuTexts(),
                 (QStringList {QStringLiteral("Copy to Clipboard"), QStringLiteral("Delete"), QStringLiteral("|"),
                               QStringLiteral("Refresh")}));

        DialogAnswers answers;
        answers.on("MessageDialog", [](QDialog* d) { d->reject(); });
        manager.deleteSelectedLinks();
        QVERIFY(answers.done());
        // Needs no wait, since a refused question starts no deletion.
        QVERIFY(!manager.deleting());
        QCOMPARE(serverLinks(mA.port()).size(), std::size_t(2));
        QCOMPARE(manager.model()->item(0)->rowCount(), 2);

        // Copying both joins their links.
        manager.view()->copySelectedLinks();
        QCOMPARE(QApplication::clipboard()->text().split(QStringLiteral(", ")).size(), 2);

        // Puts the model and the server back as they were; later tests count rows and expect an
        // empty server.
        for (const Location& added : {twin, noPassword})
            mLocations->removeRow(mLocations->indexOf(added.id).row());
        for (const SharedLinkInfo& link : serverLinks(mA.port()))
            QVERIFY(owner->deleteSharedToken(link.token));
    }

    // A server keeps only hashes of link tokens: after a restart it lists a stand-in,
    // which cannot be copied as a link but deletes the link all the same.
    void aRestartedServersStandInIsDeletedButNotCopied()
    {
        // A server of its own, so that stopping and restarting it does not disturb the one the
        // other tests share.
        StandaloneServer server;
        QVERIFY(server.start());
        writeRandomFile(server.rootPath() + QStringLiteral("/b.bin"), 1000);
        const Location gamma = remoteLocation(QStringLiteral("Gamma"), server.port());
        mLocations->addLocation(gamma);
        {
            // The block drops this connection's handle before the server is stopped.
            const SharedApi owner = logIn(server.port());
            ApiResponse response;
            QVERIFY(owner->createManifest({{path(server.rootPath().toStdString()) / "b.bin", "b.bin"}}, &response));
            std::string manifestId;
            QVERIFY(response.result.get("manifestId", manifestId));
            QVERIFY(owner->waitForManifest(manifestId, nullptr));
            QVERIFY(owner->createSharedToken(manifestId, nullptr, nullptr, nullptr, nullptr, nullptr));
        }
        // The server writes its state twice a second; a kill loses what came later.
        // Each user's links are kept in a file of their own, links.HASH.json.
        const auto saved = [&server] {
            // The link counts as saved only when a token hash is found inside a state file, so a
            // file without one keeps the wait going.
            const QDir state(server.folder() + QStringLiteral("/state"));
            for (const QString& name : state.entryList({QStringLiteral("links.*.json")}, QDir::Files)) {
                QFile file(state.filePath(name));
                if (file.open(QIODevice::ReadOnly) && file.readAll().contains("sha256:"))
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(saved(), kWaitMs);
        server.stop();
        // The same port again, because the Gamma location still points to it.
        QVERIFY(server.start(server.port()));

        SharedLinksWidget manager;
        manager.show();
        QVERIFY(fetched(manager));
        // Only Gamma has a row: the shared server holds no links at this point, and an account
        // without links is not listed. Row 0 below is therefore Gamma.
        QCOMPARE(manager.model()->rowCount(), 1);
        const QString standIn = linkText(manager, 0, 0, SharedLinksModel::LinkColumn);
        QVERIFY2(standIn.startsWith(QLatin1Char('#')), qPrintable(standIn));
        QVERIFY(!linkCell(manager, 0, 0, SharedLinksModel::LinkColumn)->data(Qt::ToolTipRole).toString().isEmpty());

        selectLinks(manager, 0, {0});
        QVERIFY(manager.view()->selectedDownloadLinks().isEmpty());
        // A marker: when nothing selected can be copied, the clipboard must be left alone and not
        // emptied.
        QApplication::clipboard()->setText(QStringLiteral("kept"));
        manager.view()->copySelectedLinks();
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("kept"));

        DialogAnswers answers;
        answers.on("MessageDialog", [](QDialog* d) { d->accept(); });
        manager.deleteSelectedLinks();
        QTRY_VERIFY_WITH_TIMEOUT(!manager.deleting(), kWaitMs);
        QCOMPARE(manager.model()->item(0)->rowCount(), 0);
        QVERIFY(serverLinks(server.port()).empty());
        mLocations->removeRow(mLocations->indexOf(gamma.id).row());
    }

    // A server with an external address makes links that name it, without the API port.
    void anExternalAddressBecomesTheLinkHost()
    {
        StandaloneServer server;
        QVERIFY(server.start(0, {QStringLiteral("--external-address"), QStringLiteral("files.example.org")}));
        writeRandomFile(server.rootPath() + QStringLiteral("/c.bin"), 10);
        const Location delta = remoteLocation(QStringLiteral("Delta"), server.port());
        mLocations->addLocation(delta);

        // All options are empty, which also clears the expiry and limit remembered from the
        // earlier link.
        const Created created = createLink(delta, server, {QStringLiteral("c.bin")}, {});
        QCOMPARE(created.result, int(LinkCreated));
        const std::vector<SharedLinkInfo> links = serverLinks(server.port());
        QCOMPARE(links.size(), std::size_t(1));
        const QString link =
            QStringLiteral("tavrin://files.example.org/download?token=%1").arg(QString::fromStdString(links[0].token));
        QCOMPARE(created.status, QStringLiteral("Download link created: %1").arg(link));
        // No expiry, limit or passphrase: the message has its size only.
        QVERIFY(created.message.contains(QStringLiteral("<p>Download size: 10 B; 1 file</p></body></html>")));
        // 0 means none, both for the expiry and for the limit.
        QCOMPARE(links[0].expiryTime, 0u);
        QCOMPARE(links[0].downloadLimit, 0u);
        QVERIFY(!links[0].passwordRequired);

        SharedLinksWidget manager;
        manager.show();
        QVERIFY(fetched(manager));
        // Looked up by name, so the test does not depend on where the server's row stands.
        const QList<QStandardItem*> delta_ = manager.model()->findItems(QStringLiteral("Delta"));
        QCOMPARE(delta_.size(), 1);
        selectLinks(manager, delta_.front()->row(), {0});
        // The manager builds its link from the listing, and it must equal the one shown when the
        // link was made.
        QCOMPARE(manager.view()->selectedDownloadLinks(), QStringList {link});
        mLocations->removeRow(mLocations->indexOf(delta.id).row());
    }

    // The list and delete requests on their own: a refused login and an empty list,
    // and a deletion whose middle token the server does not know.
    void theRequestsReportWhatTheServerDid()
    {
        GetLinksRequest refused(1, "127.0.0.1", mA.port(), userLogin("wrong password"));
        // The spies are set up before start(), or a quick answer could be missed.
        QSignalSpy refusedLinks(&refused, &GetLinksRequest::linksAvailable);
        QSignalSpy refusedEnd(&refused, &GetLinksRequest::finished);
        refused.start();
        QVERIFY(refusedEnd.wait(kWaitMs));
        QCOMPARE(refusedLinks.count(), 1);
        // A failure is also sent through linksAvailable: the list in argument 2 is null and
        // argument 3 holds the reason.
        QVERIFY(!refusedLinks.at(0).at(2).value<SharedLinksRef>());
        QCOMPARE(refusedLinks.at(0).at(3).toString(), QStringLiteral("Authorization failed."));

        QVERIFY(serverLinks(mA.port()).empty());
        GetLinksRequest none(2, "127.0.0.1", mA.port(), userLogin());
        QSignalSpy noLinks(&none, &GetLinksRequest::linksAvailable);
        QSignalSpy noneEnd(&none, &GetLinksRequest::finished);
        none.start();
        QVERIFY(noneEnd.wait(kWaitMs));
        // The id given to the constructor comes back as the first argument of finished, so a
        // receiver can tell its requests apart. An empty list sends finished alone, without
        // linksAvailable.
        QCOMPARE(noneEnd.at(0).at(0).value<IdType>(), IdType(2));
        QCOMPARE(noLinks.count(), 0);

        const SharedApi owner = logIn(mA.port());
        std::vector<std::string> made;
        for (int i = 0; i < 2; ++i) {
            ApiResponse response;
            QVERIFY(owner->createManifest({{path(mA.rootPath().toStdString()) / "src" / "a.bin", "a.bin"}}, &response));
            std::string manifestId;
            QVERIFY(response.result.get("manifestId", manifestId));
            QVERIFY(owner->waitForManifest(manifestId, nullptr));
            QVERIFY(owner->createSharedToken(manifestId, nullptr, nullptr, nullptr, nullptr, &response));
            made.push_back(std::string());
            QVERIFY(response.result.get("token", made.back()));
        }
        DeleteLinksRequest deletion(3, "127.0.0.1", mA.port(), userLogin());
        // The unknown token stands in the middle, to show that the request goes on after a
        // failure. linkRemoved comes for the first and the last token, in that order, and argument
        // 1 names the token.
        deletion.tokens = {made[0], "NOSUCH.TOKEN.ANYWHERE", made[1]};
        QSignalSpy removed(&deletion, &DeleteLinksRequest::linkRemoved);
        QSignalSpy deletionEnd(&deletion, &DeleteLinksRequest::finished);
        deletion.start();
        QVERIFY(deletionEnd.wait(kWaitMs));
        QCOMPARE(removed.count(), 2);
        QCOMPARE(removed.at(0).at(1).value<std::string>(), made[0]);
        QCOMPARE(removed.at(1).at(1).value<std::string>(), made[1]);
        QVERIFY(serverLinks(mA.port()).empty());
    }

    // A manager closed while a server does not answer its fetch ends at once, and
    // never by terminating the thread.
    void aManagerClosedDuringAFetchStopsIt()
    {
        connectiontest::UnansweredPort silent;
        const Location quiet = remoteLocation(QStringLiteral("Quiet"), silent.port());
        mLocations->addLocation(quiet);
        QElapsedTimer clock;
        {
            SharedLinksWidget manager;
            manager.show();
            QVERIFY(manager.fetching());
            // Waits until the fetch has really reached the port, so that the manager is destroyed
            // while its thread is waiting for the server.
            QTRY_VERIFY_WITH_TIMEOUT(silent.connectPending(), kWaitMs);
            // Started as the last thing in the block, so the time measured is that of the
            // manager's destructor.
            clock.start();
        }
        QVERIFY(clock.elapsed() < 5000);
        QVERIFY(!logCapture().contains("terminating"));
        mLocations->removeRow(mLocations->indexOf(quiet.id).row());
    }

    // The status column is a prefix of the expected text. The first row stops after "Failed to "
    // and leaves the rest of the server's message open.
    void failuresAndCancelSayWhy_data()
    {
        QTest::addColumn<QString>("case_");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("status");
        QTest::newRow("missing source") << "missing" << int(LinkFailed) << "Could not create download link: Failed to ";
        QTest::newRow("server gone") << "gone" << int(LinkFailed) << "Could not create download link.";
        QTest::newRow("cancelled wait") << "silent" << int(LinkCancelled) << "Download link creation cancelled.";
    }

    // Each failure is reported and shows no message; a server that never answers
    // holds nobody up: Cancel ends the wait at once.
    void failuresAndCancelSayWhy()
    {
        QFETCH(QString, case_);
        QFETCH(int, result);
        QFETCH(QString, status);
        connectiontest::UnansweredPort silent;
        std::uint16_t closedPort = 0;
        {
            // Started only to obtain a port and gone at the end of the block, which leaves a port
            // where nobody listens.
            StandaloneServer gone;
            QVERIFY(gone.start());
            closedPort = gone.port();
        }
        // The "missing" case keeps Alpha's live server and only asks for a path that does not
        // exist there.
        Location location = mAlpha;
        if (case_ == QLatin1String("gone"))
            location.apiControlPort = closedPort;
        else if (case_ == QLatin1String("silent"))
            location.apiControlPort = silent.port();
        const QString source =
            case_ == QLatin1String("missing") ? QStringLiteral("no/such/file") : QStringLiteral("src");

        DialogAnswers answers;
        answers.on("CreateDownloadLinkDialog", fillCreateDialog({}));
        // Only the silent case answers the notice shown while the link is made. In the others the
        // attempt ends by itself.
        if (case_ == QLatin1String("silent")) {
            answers.on("creatingLinkDialog", [&silent](QDialog* d) {
                // Cancels only once the connection is pending, so that the cancel falls into the
                // wait for the server. The dialog's No button is the one that cancels.
                QTRY_VERIFY_WITH_TIMEOUT(silent.connectPending(), kWaitMs);
                qobject_cast<MessageDialog*>(d)->buttonBox()->button(QDialogButtonBox::No)->click();
            });
        }
        QElapsedTimer clock;
        clock.start();
        QString text;
        const int answer = createDownloadLink({{path((mA.rootPath() + QLatin1Char('/') + source).toStdString()), "x"}},
                                              "127.0.0.1", location.apiControlPort, location.mLogin, text);
        QCOMPARE(answer, result);
        QVERIFY2(text.startsWith(status), qPrintable(text));
        QVERIFY(!answers.answered.contains(QStringLiteral("DownloadLinkDialog")));
        // Far below kWaitMs, so a cancel that had to sit out a long network wait would fail here.
        QVERIFY(clock.elapsed() < 30000);
        QVERIFY(!logCapture().contains("terminating"));
        QVERIFY(serverLinks(mA.port()).empty());
    }

    // A cancel after the manifest was made leaves no manifest behind: a connection of
    // its own deletes it while the caller goes on. (A scripted server, to hold the
    // token's answer until the cancel.)
    void aCancelAfterTheManifestDeletesIt()
    {
        // Both flags pass between the peer's thread, which runs the handler below, and the test's
        // thread, so they are atomic.
        std::atomic<bool> tokenAsked {false};
        std::atomic<bool> released {false};
        testpeer::ScriptedPeer peer;
        const auto asked = [](const std::string& request, const char* name) {
            // The name is searched for with its quotes, so that a longer method name containing it
            // does not match.
            return request.find(std::string("\"") + name + "\"") != std::string::npos;
        };
        peer.serve(
            [&](const std::string& request) {
                if (asked(request, "send.createManifest"))
                    return std::vector<std::string> {testpeer::reply(true, "", "{\"manifestId\": \"m-17\"}")};
                if (asked(request, "send.waitForManifest"))
                    return std::vector<std::string> {
                        testpeer::reply(true, "", "{\"manifestId\": \"m-17\", \"totalSize\": 5, \"totalFiles\": 1}")};
                if (asked(request, "send.createSharedToken")) {
                    // Tells the dialog step that the manifest stage is over, then holds this
                    // request back. The time limit keeps the peer from hanging if the test fails
                    // before it sets released. No reply is sent at all.
                    tokenAsked = true;
                    QDeadlineTimer limit(kWaitMs);
                    while (!released && !limit.hasExpired())
                        QThread::msleep(10);
                    return std::vector<std::string> {};
                }
                if (asked(request, "authAsync"))
                    return std::vector<std::string> {testpeer::reply(true, "", "{\"requestId\": 5}")};
                // Whatever else is asked, the deletion of the manifest included, gets a plain
                // success.
                return std::vector<std::string> {testpeer::reply(true, "")};
            },
            2);

        DialogAnswers answers;
        answers.on("CreateDownloadLinkDialog", fillCreateDialog({}))
            .on("creatingLinkDialog", [&tokenAsked](QDialog* d) {
                // By now the peer has reported the manifest m-17 as complete, so the cancel falls
                // exactly between the manifest and its token.
                QTRY_VERIFY_WITH_TIMEOUT(tokenAsked, kWaitMs);
                qobject_cast<MessageDialog*>(d)->buttonBox()->button(QDialogButtonBox::No)->click();
            });
        QString text;
        const int answer =
            createDownloadLink({{path("/src/a.bin"), "a.bin"}}, "127.0.0.1", peer.port(), mAlpha.mLogin, text);
        // Set only after the call has returned, which proves that the caller did not wait for the
        // token's answer.
        released = true;
        QCOMPARE(answer, int(LinkCancelled));
        QCOMPARE(text, QStringLiteral("Download link creation cancelled."));
        // The request must name both the method and the id m-17. It is polled for, because the
        // deletion may still be under way when the caller has its answer.
        const auto deleted = [&] {
            for (const std::string& request : peer.requests()) {
                if (asked(request, "send.deleteManifest") && request.find("\"m-17\"") != std::string::npos)
                    return true;
            }
            return false;
        };
        // One login and one request; a failing QTRY waits three times this, within QtTest's
        // 300 s for a test function.
        QTRY_VERIFY_WITH_TIMEOUT(deleted(), 30000);
    }

    // The download dialog offers a link found on the clipboard and follows it while
    // its own link field is empty.
    void theDownloadDialogFollowsTheClipboard()
    {
        const QString link = QStringLiteral("tavrin://files.example/download?token=ABCDEF.GHIJ.KLMNOP");
        const QString other = QStringLiteral("tavrin://files.example/download?token=QWERTY.UIOP.ASDFGH");
        QApplication::clipboard()->setText(QStringLiteral("not a link"));
        {
            CreateTransferFromLinkDialog dialog(&mWindow);
            QCOMPARE(dialog.linkField()->text(), QString());
            QVERIFY(!dialog.pasteButton()->isEnabled());
        }
        DialogAnswers answers;
        answers.on("CreateTransferFromLinkDialog", [&](QDialog* d) {
            auto* dialog = qobject_cast<CreateTransferFromLinkDialog*>(d);
            QCOMPARE(dialog->linkField()->text(), QString());
            // The spaces and the line break around the link must be trimmed. The field is checked
            // without any waiting, so the dialog has to react within the clipboard's change
            // signal.
            QApplication::clipboard()->setText(QStringLiteral("  %1\n").arg(link));
            QCOMPARE(dialog->linkField()->text(), link);
            QVERIFY(dialog->pasteButton()->isEnabled());
            // A link in the field is not replaced by the next one copied; Paste does.
            QApplication::clipboard()->setText(other);
            QCOMPARE(dialog->linkField()->text(), link);
            dialog->pasteButton()->click();
            QCOMPARE(dialog->linkField()->text(), other);
            // The scheme is right, but this is no download link, so Paste is turned off.
            QApplication::clipboard()->setText(QStringLiteral("tavrin://files.example/connect"));
            QVERIFY(!dialog->pasteButton()->isEnabled());
            d->reject();
        });
        const TransferFromLinkResult result = CreateTransferFromLinkDialog::run(&mWindow);
        QVERIFY(answers.done());
        // 0 is QDialog::Rejected. The link that stood in the field is not handed back after a
        // cancel.
        QCOMPARE(result.result, 0);
        QVERIFY(result.link.isEmpty());
        QVERIFY(result.targetDir.isEmpty());
        QVERIFY(result.passphrase.empty());
    }

    // The link test hides the dialog, runs the connection test on the link and shows
    // the dialog again as it was; an invalid link is not tested.
    void aLinkTestShowsTheDialogAgain()
    {
        QApplication::clipboard()->clear();
        QString testTitle;
        int shown = 0;
        DialogAnswers answers;
        answers
            .on("CreateTransferFromLinkDialog",
                [&](QDialog* d) {
                    auto* dialog = qobject_cast<CreateTransferFromLinkDialog*>(d);
                    ++shown;
                    // The bad token must stop the test at once, with the dialog left visible. The
                    // proper values go in afterwards, and they are the ones expected when the
                    // dialog returns.
                    setText(dialog->linkField(), QStringLiteral("tavrin://h/download?token=BAD"));
                    dialog->onTestLink();
                    QVERIFY(dialog->isVisible());
                    setText(dialog->linkField(), mLinkForTest);
                    setText(dialog->passphraseField(), QStringLiteral("pass"));
                    setText(dialog->targetDirField(), QStringLiteral("/tmp/target"));
                    // Emits the label's signal directly, as a click on its link would.
                    emit dialog->testLinkLabel()->linkActivated(QStringLiteral("test"));
                })
            .on("ConnectionTestDialog", [&](QDialog* d) {
                testTitle = qobject_cast<ConnectionTestDialog*>(d)->title();
                d->reject();
            });
        // The second step for the same dialog. It is found because the first one has been taken
        // from the queue, and it is run because hiding the dialog for the test makes poll() forget
        // it.
        answers.on("CreateTransferFromLinkDialog", [&](QDialog* d) {
            auto* dialog = qobject_cast<CreateTransferFromLinkDialog*>(d);
            ++shown;
            QCOMPARE(dialog->linkField()->text(), mLinkForTest);
            QCOMPARE(dialog->passphraseField()->text(), QStringLiteral("pass"));
            QCOMPARE(dialog->targetDirField()->text(), QStringLiteral("/tmp/target"));
            d->reject();
        });
        const TransferFromLinkResult result = CreateTransferFromLinkDialog::run(&mWindow);
        QVERIFY(answers.done());
        // One showing before the connection test and one after it.
        QCOMPARE(shown, 2);
        QCOMPARE(testTitle, QStringLiteral("Testing link: %1").arg(mLinkForTest.toHtmlEscaped()));
        // Cancelled after the test: nothing comes back.
        QCOMPARE(result.result, 0);
        QVERIFY(result.link.isEmpty());
    }

    // Only the first URL counts as a download link. The second has the right scheme but another
    // purpose, and the third the right form but a web scheme, so for both the dialog opens as if
    // no link had been given.
    void aUrlFromOutsideIsShownReadOnly_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("fixed");
        QTest::newRow("download URL") << mLinkForTest << true;
        QTest::newRow("connect URL") << "tavrin://files.example/connect" << false;
        QTest::newRow("web address") << "https://files.example/download?token=ABCDEF.GHIJ.KLMNOP" << false;
    }

    void aUrlFromOutsideIsShownReadOnly()
    {
        QFETCH(QString, url);
        QFETCH(bool, fixed);
        // A link left on the clipboard by an earlier test would otherwise fill the empty field and
        // spoil the rows that expect it empty.
        QApplication::clipboard()->clear();
        QTemporaryDir target;
        DialogAnswers answers;
        answers.on("CreateTransferFromLinkDialog", [&](QDialog* d) {
            auto* dialog = qobject_cast<CreateTransferFromLinkDialog*>(d);
            QCOMPARE(dialog->linkField()->text(), fixed ? url : QString());
            QCOMPARE(dialog->linkField()->isEnabled(), !fixed);
            QCOMPARE(dialog->pasteButton()->isVisibleTo(dialog), !fixed);
            setText(dialog->targetDirField(), target.path());
            dialog->okButton()->click();
        });
        const TransferFromLinkResult result = CreateTransferFromLinkDialog::runWithLink(QUrl(url), &mWindow);
        QCOMPARE(result.result, 1);
        // A URL that was not taken up comes back as an empty QUrl, even though the dialog was
        // accepted.
        QCOMPARE(result.link, fixed ? QUrl(url) : QUrl());
        QCOMPARE(result.targetDir, target.path());
        QVERIFY(result.passphrase.empty());
    }

private:
    // Started once in initTestCase and used by most tests; those that restart a server or need
    // special arguments start one of their own.
    StandaloneServer mA;
    // The application's one location model, only borrowed here. Locations added by a test are
    // removed by the same test.
    LocationModel* mLocations = nullptr;
    Location mAlpha;
    QMainWindow mWindow;
    QString mToken;
    // Set by the test that makes the protected link and put on the clipboard by the download
    // tests.
    QString mLink;
    const QString mLinkForTest = QStringLiteral("tavrin://files.example:9000/download?token=ABCDEF.GHIJ.KLMNOP");
};

int main(int argc, char** argv)
{
    // The tests run as root here; the Local server then refuses to receive unless told.
    qputenv("TAVRIN_ALLOW_ROOT_LOCAL_DOWNLOAD", "1");
    return runWithApplication<SharedLinksTest>(argc, argv);
}

#include "sharedlinks_qtest.moc"
