/*
 * Sets up the process-wide objects of the program, saves the transfer history at the end and keeps
 * exceptions out of the event loop. A URL from the command line is posted as a file-open event, so
 * it leaves through event() and the url signal just like one handed over by the system. The free
 * functions wire the status signals to their widgets and write settings.
 */
#include "tavrinapplication.h"

#include "crashhandler.h"
#include "debug.h"
#include "guihelpers.h"
#include "localserver.h"
#include "locationmodel.h"
#include "locationproxymodel.h"
#include "logwidget.h"
#include "mailer.h"
#include "metatypes.h"
#include "statuswidget.h"
#include "transfersmonitor.h"

#include <QFileOpenEvent>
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
    // A default QSettings finds its storage through these two names, so they must be set before
    // the history is loaded below.
    setOrganizationName(QStringLiteral("Pellorin"));
    setApplicationName(QStringLiteral("Oxbel:Tavrin"));
    registerMetaTypes();
    // This only posts an event, so it can run before the objects below exist.
    parseCommandLine(argc, argv);

    if (!LocalServer::sSingleton)
        LocalServer::sSingleton = new LocalServer(localServerConnection);
    if (!TransfersMonitor::sSingleton) {
        TransfersMonitor::sSingleton = new TransfersMonitor();
        QSettings settings;
        TransfersMonitor::sSingleton->loadHistory(settings);
    }
    // The model has the application as parent and is deleted with it; LocalServer and
    // TransfersMonitor have no parent and are deleted in the destructor.
    new LocationModel(this);
    LocationProxyModel::create(this);
    if (!Mailer::sSingleton)
        Mailer::sSingleton = new Mailer(this);

    // An "a" or "A" in the format is taken as the AM/PM marker: "h:mm:ss AP" means a 12-hour
    // clock, "HH:mm:ss" a 24-hour one.
    const QString timeFormat = QLocale().timeFormat(QLocale::LongFormat);
    is24HourClock = !timeFormat.contains(QLatin1Char('a'))
        && !timeFormat.contains(QLatin1Char('A'));
}

TavrinApplication::~TavrinApplication()
{
    if (TransfersMonitor::sSingleton) {
        // The history has to be written while the monitor still exists. The pointers are then
        // cleared, because the constructor creates an object only where it finds null.
        QSettings settings;
        TransfersMonitor::sSingleton->saveHistory(settings);
        delete TransfersMonitor::sSingleton;
        TransfersMonitor::sSingleton = nullptr;
    }
    delete LocalServer::sSingleton;
    LocalServer::sSingleton = nullptr;
}

TavrinApplication* TavrinApplication::instance()
{
    // Gives null when there is no application object or it is of another class.
    return qobject_cast<TavrinApplication*>(QCoreApplication::instance());
}

bool TavrinApplication::event(QEvent* event)
{
    // The event still goes to the base class after the signal.
    if (event->type() == QEvent::FileOpen)
        emit url(static_cast<QFileOpenEvent*>(event)->url());
    return zv::Application::event(event);
}

// Qt does not support exceptions passing through its event loop, so they end here. A standard
// exception is reported and logged, the event counts as not handled and the program goes on;
// anything else ends the program through qFatal.
bool TavrinApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return zv::Application::notify(receiver, event);
    } catch (const std::exception& e) {
        const QString text = QString::fromLocal8Bit(e.what()).simplified();
        emit statusError(StatusMessage(text));
        qCritical("%s", qPrintable(text));
        return false;
    } catch (...) {
        const QByteArray name = receiver ? receiver->objectName().toLocal8Bit() : QByteArray();
        qFatal("A metaphysical dichotomy has caused this app to overload and shut down:\n"
               "... sending event %s to object %s (%s)",
               event ? typeid(*event).name() : "(null)", name.constData(),
               receiver ? typeid(*receiver).name() : "(null)");
    }
    return false;
}

// A parse error is logged with the option help and startup continues without a link.
void TavrinApplication::parseCommandLine(int argc, char** argv)
{
    po::options_description options("Oxbel:Tavrin", 80, 40);
    options.add_options()(
        "url,u", po::value<std::string>(),
        "A 'tavrin://' URL specifying a Tavrin server and port, a 'download' or 'connect' "
        "action, and an authorization token. Example: "
        "'tavrin://server:8891/download?token=MORPAD.KITVEN.BRASCULTA'");

    po::variables_map values;
    try {
        // Unknown options are let through, so arguments meant for others do not end in the error
        // branch.
        po::store(po::command_line_parser(argc, argv).options(options).allow_unregistered().run(),
                  values);
        po::notify(values);
    } catch (const po::error& e) {
        // The message may quote the argument, and with it the token of a link.
        ZV_LOG_WARNING("%s", zv::maskTokens(e.what()).c_str());
        std::ostringstream help;
        help << options;
        ZV_LOG_INFO("%s", help.str().c_str());
        return;
    }

    if (!values.count("url"))
        return;
    const std::string text = values["url"].as<std::string>();
    const QUrl link(QString::fromStdString(text), QUrl::StrictMode);
    // Delivery waits for the event loop, which leaves time to connect to the url signal. The event
    // queue takes ownership of the event.
    if (link.isValid())
        postEvent(this, new QFileOpenEvent(link), Qt::NormalEventPriority);
    else
        ZV_LOG_WARNING("Not a URL: '%s'", zv::maskTokens(text).c_str());
}

// statusNotification is left out on purpose of display: those messages reach only the log, as
// level 0.
void connectStatusWidget(TavrinApplication* app, StatusWidget* bar)
{
    QObject::connect(app, &TavrinApplication::statusMessage, bar, &StatusWidget::showStatusMessage);
    QObject::connect(app, &TavrinApplication::statusWarning, bar, &StatusWidget::showStatusWarning);
    QObject::connect(app, &TavrinApplication::statusError, bar, &StatusWidget::showStatusError);
}

// The first argument rises with severity, from 0 for notifications to 3 for errors. Naming the log
// as context ends the connections when it is destroyed.
void connectLogWidget(TavrinApplication* app, LogWidget* log)
{
    QObject::connect(app, &TavrinApplication::statusNotification, log,
                     [log](const StatusMessage& msg) { log->appendMessage(0, msg); });
    QObject::connect(app, &TavrinApplication::statusMessage, log,
                     [log](const StatusMessage& msg) { log->appendMessage(1, msg); });
    QObject::connect(app, &TavrinApplication::statusWarning, log,
                     [log](const StatusMessage& msg) { log->appendMessage(2, msg); });
    QObject::connect(app, &TavrinApplication::statusError, log,
                     [log](const StatusMessage& msg) { log->appendMessage(3, msg); });
}

// Merges: equal keys are overwritten, keys found only in the target stay.
void copySettings(const QSettings& from, QSettings& to)
{
    const QStringList keys = from.allKeys();
    for (const QString& key : keys)
        to.setValue(key, from.value(key));
}

// Writes the rows from start on, count of them or, when count is negative, all the rest. With 10
// rows, start 8 and count 4 the end is capped at 10 and 2 rows are written; start -2 and count 5
// give rows 0 to 2.
void writeSettingsArray(const QVector<QVariantMap>& rows, QSettings& settings,
                        const QString& name, int start, int count)
{
    const int size = rows.size();
    int end = size;
    if (count >= 0 && start + count <= size)
        end = start + count;
    const int first = start < 0 ? 0 : start;
    const int written = end > first ? end - first : 0;
    // The declared size is what is really written: a size larger than the rows would
    // make readers see empty entries.
    settings.beginWriteArray(name, written);
    for (int row = first; row < end; ++row) {
        // Indexes in the settings begin at 0 whatever the first row is.
        settings.setArrayIndex(row - first);
        const QVariantMap& values = rows[row];
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            settings.setValue(it.key(), it.value());
    }
    settings.endArray();
}
