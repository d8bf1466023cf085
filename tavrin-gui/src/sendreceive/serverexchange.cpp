#include "serverexchange.h"

#include "apisecuritycontext.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

// The exchange that runs now. GUI thread only.
struct Running final
{
    zv::tavrin::API* api = nullptr;
    bool cancelled = false;
};

Running* sRunning = nullptr;
bool sQuitting = false;
// What waits for a quit to be declined, each with the object it belongs to.
std::vector<std::pair<QPointer<QObject>, std::function<void()>>> sQuitResumes;
// The exchange whose helper thread has just ended, while the input that reached the
// client before its end is handled: a Cancel among it still cancels that exchange.
Running* sEnding = nullptr;
// The input holds that exist now: an exchange that waited for its turn inside the end
// of another holds input while that end still does.
int sHolds = 0;

bool isUserInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
    case QEvent::Shortcut:
    case QEvent::ShortcutOverride:
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd: return true;
    default: return false;
    }
}

bool isBusyControl(const QObject* receiver)
{
    for (const QObject* object = receiver; object; object = object->parent()) {
        if (object->property(ServerExchange::kBusyControlProperty).toBool())
            return true;
        if (object->isWidgetType() && static_cast<const QWidget*>(object)->isWindow())
            break;
    }
    return false;
}

// Holds user input back while it exists, so that nothing the user does starts
// another exchange or changes what the running one works on. What is held back is
// dropped: it would land late on whatever the pointer is over by then.
class InputHold final : public QObject
{
public:
    InputHold()
    {
        QCoreApplication::instance()->installEventFilter(this);
        ++sHolds;
    }
    ~InputHold() override
    {
        --sHolds;
        QCoreApplication::instance()->removeEventFilter(this);
    }
    Q_DISABLE_COPY_MOVE(InputHold)

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override
    {
        // A window closed by the user would ask its questions in the middle of it. The
        // close is refused, not swallowed: a swallowed close counts as accepted, and
        // QApplication::closeAllWindows would try the still open window forever.
        if (event->type() == QEvent::Close && event->spontaneous()) {
            event->ignore();
            return true;
        }
        // Input from the window system reaches the window first, which passes it on
        // to the widget under the pointer or with the focus: the filter sees it again
        // there and only then knows whether a busy control is meant.
        if (receiver->isWindowType())
            return false;
        // Not taken by the widget with the focus, so that the shortcut goes on to its
        // action, which is held back there unless it is a busy control (quitting).
        if (event->type() == QEvent::ShortcutOverride) {
            event->ignore();
            return true;
        }
        return isUserInput(event->type()) && !isBusyControl(receiver);
    }
};

bool inGuiThread()
{
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr &&
        QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Events go on meanwhile; the running exchange's end is one of them. (Not a nested
// QEventLoop: once the application is quitting those return at once, unprocessed.)
void waitForTurn()
{
    while (sRunning)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

} // namespace

void ServerExchange::cancelForQuit()
{
    sQuitting = true;
    cancel();
}

bool ServerExchange::quitting()
{
    return sQuitting;
}

void ServerExchange::whenQuitDeclined(QObject* context, const std::function<void()>& resume)
{
    sQuitResumes.emplace_back(context, resume);
}

void ServerExchange::quitDeclined()
{
    sQuitting = false;
    auto resumes = std::move(sQuitResumes);
    sQuitResumes.clear();
    for (const auto& [context, resume] : resumes) {
        if (context)
            resume();
    }
}

QString ServerExchange::cancelledText()
{
    return QCoreApplication::translate("ServerExchange", "Cancelled by user");
}

bool ServerExchange::running()
{
    return sRunning != nullptr;
}

bool ServerExchange::holdingInput()
{
    return sHolds > 0;
}

bool ServerExchange::cancellable()
{
    return (sRunning && !sRunning->cancelled) || (sEnding && !sEnding->cancelled);
}

void ServerExchange::cancel()
{
    if (sRunning && !sRunning->cancelled) {
        sRunning->cancelled = true;
        sRunning->api->interrupt();
    } else if (sEnding) {
        // Its answer is in but not used yet: it is dropped.
        sEnding->cancelled = true;
    }
}

void ServerExchange::run(const SharedApi& api, const std::function<void()>& exchange, const BusyReport& busy)
{
    if (!api || !inGuiThread()) {
        exchange();
        return;
    }
    waitForTurn();

    Running running;
    running.api = api.get();
    sRunning = &running;
    std::exception_ptr failure;
    const std::unique_ptr<QThread> worker(QThread::create([&exchange, &failure] {
        try {
            exchange();
        } catch (...) {
            failure = std::current_exception();
        }
        // Before wait() can return: see ApiSecurityContext::releaseThreadState.
        zv::tavrin::ApiSecurityContext::releaseThreadState();
    }));

    bool announced = false;
    QTimer announce;
    announce.setSingleShot(true);
    QObject::connect(&announce, &QTimer::timeout, [&] {
        announced = true;
        if (busy)
            busy(true);
    });

    QEventLoop loop;
    std::optional<InputHold> hold;
    // The turn ends with the helper thread, not with this call: an exchange that waits
    // inside the loop below may start as soon as the connection is free, and a dialog
    // opened meanwhile (the exit confirmation, say) takes input again at once.
    QObject::connect(worker.get(), &QThread::finished, &loop, [&] {
        announce.stop();
        sRunning = nullptr;
        // Input given while the busy notice showed, but handled only now, still belongs
        // to the exchange: a click on Cancel cancels it (and its answer is dropped),
        // anything else is dropped as held back. Only what is queued: no timer runs
        // inside the exchange's end. Socket notifiers may (the GLib event dispatcher
        // does not leave them out), a termination signal's among them: its close of the
        // windows sees holdingInput() and waits for the hold to end.
        sEnding = &running;
        QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers | QEventLoop::X11ExcludeTimers);
        sEnding = nullptr;
        hold.reset();
        loop.quit();
    });
    hold.emplace();
    announce.start(kBusyDelayMs);
    worker->start();
    loop.exec();
    hold.reset();
    // The loop ends early only when the application quits: the exchange is cut short
    // rather than waited for.
    if (sRunning == &running)
        cancel();
    worker->wait();
    sRunning = nullptr;
    if (announced && busy)
        busy(false);
    if (running.cancelled) {
        // An answer that came in after the click is not used; the connection may hold
        // more of it, or be cut half-way, and is not used again either.
        if (!failure)
            api->close();
        throw zv::tavrin::APIError(cancelledText().toStdString());
    }
    if (!failure)
        return;
    std::rethrow_exception(failure);
}
