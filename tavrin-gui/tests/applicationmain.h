#pragma once
// The main of a test program that needs the whole application object: the real Local
// server program launched (with this process's environment) as start-up launches it,
// a TavrinApplication holding the session with it, and the tests run inside.

#include "apisecuritycontext.h"
#include "app/startup.h"
#include "app/tavrinapplication.h"
#include "logcapture.h"
#include "netsocket.h"
#include "process.h"

#include <QResource>
#include <QString>
#include <QtTest>

#include <boost/filesystem/path.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <vector>

// `appArgs` are the application's own command-line arguments after the program name;
// the test runner gets `argc` and `argv`. `beforeApplication` runs just before the
// application object is made (to prepare the settings store it reads), and
// `afterApplication` right after it (to report something before any window exists).
template <typename Test>
int runWithApplication(int argc, char** argv, std::vector<std::string> appArgs = {},
                       const std::function<void()>& beforeApplication = {},
                       const std::function<void()>& afterApplication = {})
{
    logCapture();
    const char* buildDir = std::getenv("TAVRIN_BUILD_DIR");
    if (!buildDir) {
        std::fprintf(stderr, "TAVRIN_BUILD_DIR is not set\n");
        return 1;
    }
    const boost::filesystem::path build(buildDir);
    zv::initNetworking();
    zv::tavrin::ApiSecurityContext::initialize();

    zv::Process server;
    // Ends with the test, also one that aborts with a listing stalled.
    server.setEndsWithParent(true);
    zv::NetSocket connection;
    if (!launchEmbeddedServer(server, build / "bin", connection, 0, false, false, "", false)) {
        std::fprintf(stderr, "The Local server did not start\n");
        return 1;
    }

    int result = 1;
    try {
        appArgs.insert(appArgs.begin(), argv[0]);
        std::vector<char*> appArgv;
        for (std::string& arg : appArgs)
            appArgv.push_back(arg.data());
        appArgv.push_back(nullptr);
        int appArgc = static_cast<int>(appArgs.size());
        if (beforeApplication)
            beforeApplication();
        TavrinApplication app(appArgc, appArgv.data(), QString::fromStdString((build / "Resources").string()),
                              connection);
        if (afterApplication)
            afterApplication();
        QResource::registerResource(QString::fromStdString((build / "Resources" / "tavrin.rc").string()));
        Test test;
        result = QTest::qExec(&test, argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "No session with the Local server: %s\n", e.what());
    }
    connection.close();
    server.wait(5000);
    zv::tavrin::ApiSecurityContext::cleanup();
    return result;
}
