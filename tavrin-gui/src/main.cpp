// The client's entry point: prepares the process, starts the Local server with a
// verified pair of loopback sockets, builds the application object and the main
// window, runs the event loop, and at the end waits for the Local server to stop.

#include "api/localserver.h"
#include "apierror.h"
#include "apisecuritycontext.h"
#include "app/mainwindow.h"
#include "app/singleinstance.h"
#include "app/startup.h"
#include "app/tavrinapplication.h"
#include "core/metatypes.h"
#include "core/guihelpers.h"
#include "core/statusrelay.h"
#include "crashcontext.h"
#include "crashhandler.h"
#include "darkstyle.h"
#include "debug.h"
#include "platform.h"
#include "settings/settingsdialog.h"
#include "timer.h"

#include <QResource>
#include <QSettings>

#include <boost/filesystem.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace fs = boost::filesystem;

namespace {

const QString kOrganization = QStringLiteral("Pellorin");
const QString kApplication = QStringLiteral("Oxbel:Tavrin");

} // namespace

int main(int argc, char** argv)
{
    // Executable, resources and server folders.
    const fs::path executableFolder = fs::path(zv::toUtf8(zv::executablePath())).parent_path();
    const fs::path resourcesFolder = executableFolder / ".." / "Resources";

    zv::CrashContext::applicationName = "Tavrin";
    zv::installCrashHandler();
    zv::captureCommandLine(argc, argv);
    zv::CrashContext::versionText = crashVersionText();
    catchTerminationSignals();

    zv::DebugConfig config;
    config.abortOnAssert = false;
    config.callback = logSink;
    config.callbackData = nullptr;
    config.output = stdout;
    config.levelMask = 0xffffffffu;
    zv::debugConfig() = config;

    // One client at a time: a later start hands its URL to the running client and
    // ends here, before it touches the settings store.
    SingleInstance instance;
    if (!instance.takeLock()) {
        const std::optional<std::string> url = TavrinApplication::commandLineUrl(argc, argv);
        switch (instance.handOver(QString::fromStdString(url.value_or(std::string())))) {
        case SingleInstance::Role::First:
            break;
        case SingleInstance::Role::HandedOver:
            ZV_LOG_INFO("%s", "Tavrin is running already; it takes over from here.");
            return 0;
        case SingleInstance::Role::NoAnswer:
            ZV_LOG_ERROR("%s", "Tavrin is running already but does not answer.");
            return 1;
        }
    }

    // The store is parsed whole by its first reader, and the parsed values are kept for
    // the whole run: a value of one of our own types (a location's bandwidth) parsed
    // before its type is known would be lost for good.
    registerMetaTypes();
    // A store that cannot be read is moved aside before anything reads it: the run
    // starts on defaults and no save merges into the damaged file.
    const std::optional<DamagedSettings> damagedSettings = setAsideDamagedSettings(
        QSettings(QSettings::NativeFormat, QSettings::UserScope, kOrganization, kApplication).fileName());
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, kOrganization, kApplication);
    const EmbeddedServerSettings server = readEmbeddedServerSettings(settings);

    zv::initTimer();
    zv::useUtf8Paths();
    zv::initNetworking();

    createDirectoryLogged(dataDirectory());
    const fs::path logsFolder = logsDirectory();
    if (createDirectoryLogged(logsFolder))
        rollLogs(logsFolder);
    std::string sessionLog;
    if (server.saveSessionLogs) {
        sessionLog = (logsFolder / ("server_log_" + zv::timeString(zv::TimeFormat::FileName) + ".txt"))
                         .string();
    }

    zv::Process process;
    zv::NetSocket connection;
    if (!launchEmbeddedServer(process, executableFolder, connection, server.receivePort,
                              server.natTraversal, server.tracePackets, sessionLog,
                              server.telemetryEnabled)) {
        ZV_LOG_ERROR("Failed to launch local Tavrin server.");
        connection.close();
        return 1;
    }

    zv::tavrin::ApiSecurityContext::initialize();

    int exitCode = 0;
    try {
        const fs::path resourceFile = resourcesFolder / "tavrin.rc";
        if (!QResource::registerResource(QString::fromStdString(resourceFile.string()), QString())) {
            ZV_LOG_WARNING("Failed to load Tavrin QT resources from path \"%s\"\n",
                           QString::fromStdString(resourceFile.string()).toLocal8Bit().constData());
        }
        zv::fontSizeIndex = readFontSize(settings);

        QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
        QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
        QApplication::setAttribute(Qt::AA_DontShowIconsInMenus);

        TavrinApplication app(argc, argv, QString::fromStdString(resourcesFolder.string()),
                              connection);
        if (damagedSettings)
            StatusRelay::instance()->relayError(damagedSettingsMessage(*damagedSettings));
        QObject::connect(&instance, &SingleInstance::handedOver, &app, &TavrinApplication::openHandedOverUrl);
        instance.serve();
        {
            auto window = std::make_unique<MainWindow>();
            window->show();
            closeWindowsOnTerminationSignals(window.get());
            app.exec();
        }
        instance.stopServing();
    } catch (const zv::tavrin::APIError& e) {
        const char* message = e.what();
        ZV_LOG_ERROR("A Tavrin API error has caused this application to shut down: %s",
                     message && *message ? message : "Unknown exception");
        exitCode = -1;
    } catch (const std::exception& e) {
        ZV_LOG_ERROR("Unhandled exception: %s", e.what());
        exitCode = -1;
    } catch (...) {
        ZV_LOG_ERROR("%s", "Unknown exception caught!");
        exitCode = -1;
    }

    connection.close();
    stopEmbeddedServer(process, server.natTraversal);
    zv::tavrin::ApiSecurityContext::cleanup();
    zv::removeCrashHandler();
    return exitCode;
}
