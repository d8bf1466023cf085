/*
 * Builds the client's process-wide objects in the constructor, takes them down in the destructor,
 * and in between carries reports and links to the windows. Reports travel from the relay through
 * this object's signals to the status bar and the log panel, joined by the exceptions that notify
 * catches. Links from the command line or a later start go through openUrlText into the event
 * queue and leave event() as the `url` signal. The order of construction matters: names first,
 * then the hubs, then the services that read settings.
 */
#include "tavrinapplication.h"

#include "api/localserver.h"
#include "api/retirablethread.h"
#include "core/guihelpers.h"
#include "core/metatypes.h"
#include "core/statusrelay.h"
#include "crashhandler.h"
#include "debug.h"
#include "featuredialogentries.h"
#include "locations/locationmodel.h"
#include "locations/locationproxymodel.h"
#include "logwidget.h"
#include "settings/mailer.h"
#include "statuswidget.h"
#include "transfers/receivecredentialkeeper.h"
#include "transfers/transfersmonitor.h"

#include <QDeadlineTimer>
#include <QFileOpenEvent>
#include <QThread>
#include <QLocale>

#include <boost/program_options.hpp>

#include <exception>
#include <sstream>
#include <string>
#include <typeinfo>

namespace po = boost::program_options;

TavrinApplication::TavrinApplication(int& argc, char** argv, const QString& resourcesFolder,
                                     zv::NetSocket& localServerConnection)
    : zv::Application(argc, argv, resourcesFolder)
{
    // A QSettings made without arguments finds its store through these two names, so they come
    // before createServices. Changing either one would make the client read and write a different
    // store.
    setOrganizationName(QStringLiteral("Pellorin"));
    setApplicationName(QStringLiteral("Oxbel:Tavrin"));
    registerMetaTypes();
    installFeatureDialogs();
    chainHubs();
    // This only posts an event, so the link can be read before the services exist; `url` goes out
    // later, from the event loop.
    if (const std::optional<std::string> text = commandLineUrl(argc, argv))
        openUrlText(*text);
    createServices(localServerConnection);

    // A format with an AM/PM marker contains an 'a' or 'A': "h:mm:ss AP" gives false, "HH:mm:ss"
    // gives true.
    const QString timeFormat = QLocale().timeFormat(QLocale::LongFormat);
    is24HourClock = !timeFormat.contains(QLatin1Char('a'))
        && !timeFormat.contains(QLatin1Char('A'));
}

TavrinApplication::~TavrinApplication()
{
    // Done here rather than left to the members' own destructors, because the relay and the
    // location model are children of this object and still exist at this point.
    destroyServices();
}

// The relay and the settings hub are made before any object that reports or keeps
// settings, so that nothing those objects say while they load is lost.
void TavrinApplication::chainHubs()
{
    auto* relay = new StatusRelay(this);
    // Signal to signal: whoever connects to the application gets the relay's reports without
    // knowing the relay.
    connect(relay, &StatusRelay::statusMessage, this, &TavrinApplication::statusMessage);
    connect(relay, &StatusRelay::statusWarning, this, &TavrinApplication::statusWarning);
    connect(relay, &StatusRelay::statusError, this, &TavrinApplication::statusError);
    connect(relay, &StatusRelay::statusNotification, this, &TavrinApplication::statusNotification);

    auto* events = new SettingsEvents(this);
    connect(events, &SettingsEvents::applicationSettingsChanged, this,
            &TavrinApplication::applicationSettingsChanged);
    connect(events, &SettingsEvents::importSettingsRequested, this, &TavrinApplication::importSettingsRequested);
    connect(events, &SettingsEvents::exportSettingsRequested, this, &TavrinApplication::exportSettingsRequested);
}

// The location model reads the Local location from the Local server session, and
// the transfers monitor finds its locations in the model: its history is read once
// the model holds the stored locations, through which the history's ids of earlier
// runs lead to this run's.
void TavrinApplication::createServices(zv::NetSocket& localServerConnection)
{
    // When this throws, the constructor is left here and the destructor body, with its
    // destroyServices, does not run.
    mLocalServer = std::make_unique<LocalServer>(localServerConnection);
    mTransfersMonitor = std::make_unique<TransfersMonitor>();
    new LocationModel(this);
    mCredentialKeeper = std::make_unique<ReceiveCredentialKeeper>();
    {
        QSettings settings;
        mTransfersMonitor->loadHistory(settings);
        mCredentialKeeper->load(settings);
    }
    LocationProxyModel::create(this);
    new Mailer(this);
}

namespace {

// The most the end of the process waits for threads let go of to delete themselves.
constexpr qint64 kRetiredWaitMs = 2000;

} // namespace

// Destroying the session tells the Local server to terminate.
void TavrinApplication::destroyServices()
{
    // The history is written first, while the monitor, the Local server session and the location
    // model are all still there.
    if (mTransfersMonitor) {
        QSettings settings;
        mTransfersMonitor->saveHistory(settings);
    }
    // Kept up to date by the keeper itself as it changes.
    mCredentialKeeper.reset();
    mTransfersMonitor.reset();
    mLocalServer.reset();
    // Threads let go of as the windows closed end within moments of their interrupt;
    // see them gone rather than have one run on into the end of the process.
    const QDeadlineTimer deadline(kRetiredWaitMs);
    while (RetirableThread::retiredAlive() > 0 && !deadline.hasExpired()) {
        // Deferred deletions are normally carried out by a running event loop, so they are sent by
        // hand here; otherwise the threads' own deletion would stay queued and the loop would wait
        // its full time. With naps of 10 ms it makes at most about 200 rounds.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(10);
    }
    if (const int alive = RetirableThread::retiredAlive(); alive > 0)
        ZV_LOG_WARNING("%d helper thread(s) still running at exit.", alive);
}

TavrinApplication* TavrinApplication::instance()
{
    TavrinApplication* app = instanceOrNull();
    ZV_FATAL(app);
    return app;
}

TavrinApplication* TavrinApplication::instanceOrNull()
{
    // The cast gives null without an application object and also for one of another class.
    return qobject_cast<TavrinApplication*>(QCoreApplication::instance());
}

bool TavrinApplication::event(QEvent* event)
{
    // Both the system's file-open events and those posted by openUrlText arrive here. The event
    // still goes on to the base class afterwards.
    if (event->type() == QEvent::FileOpen)
        emit url(static_cast<QFileOpenEvent*>(event)->url());
    return zv::Application::event(event);
}

bool TavrinApplication::notify(QObject* receiver, QEvent* event)
{
    // Events sent through the application pass here, which makes it the one place to stop an
    // exception before it unwinds through Qt's event loop. A std::exception costs only the event
    // in hand, which is reported as not handled; anything else ends the process.
    try {
        return zv::Application::notify(receiver, event);
    } catch (const std::exception& e) {
        const QString text = QString::fromLocal8Bit(e.what()).simplified();
        emit statusError(StatusMessage(text));
        qCritical("%s", qPrintable(text));
        return false;
    } catch (...) {
        // Held in a variable because constData() below points into it.
        const QByteArray name = receiver ? receiver->objectName().toLocal8Bit() : QByteArray();
        qFatal("A metaphysical dichotomy has caused this app to overload and shut down:\n"
               "... sending event %s to object %s (%s)",
               event ? typeid(*event).name() : "(null)", name.constData(),
               receiver ? typeid(*receiver).name() : "(null)");
    }
    return false;
}

std::optional<std::string> TavrinApplication::commandLineUrl(int argc, char** argv)
{
    po::options_description options("Oxbel:Tavrin", 80, 40);
    options.add_options()(
        "url,u", po::value<std::string>(),
        "A 'tavrin://' URL specifying a Tavrin server and port, a 'download' or 'connect' "
        "action, and an authorization token. Example: "
        "'tavrin://server:8891/download?token=MORPAD.KITVEN.BRASCULTA'");

    po::variables_map values;
    try {
        // Options not declared here, such as those meant for other parts of the client, are let
        // through; a "--url" without its value still throws.
        po::store(po::command_line_parser(argc, argv).options(options).allow_unregistered().run(),
                  values);
        po::notify(values);
    } catch (const po::error& e) {
        // The parser's message can quote the argument it failed on, token included, so it is
        // masked before it is logged. The caller then goes on as if no URL had been given.
        ZV_LOG_WARNING("%s", zv::maskTokens(e.what()).c_str());
        std::ostringstream help;
        help << options;
        ZV_LOG_INFO("%s", help.str().c_str());
        return std::nullopt;
    }
    if (!values.count("url"))
        return std::nullopt;
    return values["url"].as<std::string>();
}

void TavrinApplication::openUrlText(const std::string& text)
{
    // Strict mode refuses a malformed link where the default mode would try to repair it.
    const QUrl link(QString::fromStdString(text), QUrl::StrictMode);
    // The event queue takes ownership of the posted event and deletes it after delivery.
    if (link.isValid())
        postEvent(this, new QFileOpenEvent(link), Qt::NormalEventPriority);
    else
        ZV_LOG_WARNING("Not a URL: '%s'", zv::maskTokens(text).c_str());
}

void TavrinApplication::openHandedOverUrl(const QString& text)
{
    // An empty text comes from a start without a link and only raises the window. With a link,
    // raiseRequested still goes out before `url`, since the link is merely queued.
    if (!text.isEmpty())
        openUrlText(text.toStdString());
    emit raiseRequested();
}

void connectStatusWidget(TavrinApplication* app, StatusWidget* bar)
{
    QObject::connect(app, &TavrinApplication::statusMessage, bar, &StatusWidget::showStatusMessage);
    QObject::connect(app, &TavrinApplication::statusWarning, bar, &StatusWidget::showStatusWarning);
    QObject::connect(app, &TavrinApplication::statusError, bar, &StatusWidget::showStatusError);
}

void connectLogWidget(TavrinApplication* app, LogWidget* log)
{
    // The numbers 1 to 3 match StatusWidget::level; 0 marks notifications, which
    // connectStatusWidget leaves out, so they appear in the log only. Passing `log` as the context
    // ends each connection when the panel is destroyed.
    QObject::connect(app, &TavrinApplication::statusNotification, log,
                     [log](const StatusMessage& msg) { log->appendMessage(0, msg); });
    QObject::connect(app, &TavrinApplication::statusMessage, log,
                     [log](const StatusMessage& msg) { log->appendMessage(1, msg); });
    QObject::connect(app, &TavrinApplication::statusWarning, log,
                     [log](const StatusMessage& msg) { log->appendMessage(2, msg); });
    QObject::connect(app, &TavrinApplication::statusError, log,
                     [log](const StatusMessage& msg) { log->appendMessage(3, msg); });
}
