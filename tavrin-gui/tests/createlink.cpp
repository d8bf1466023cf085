// createlink ADDRESS PORT USER SOURCE... < password
//
// Runs the client's create-link flow (the options dialog, the wait, the share
// message) for files on a server, with the client's style, in front of an empty main
// window; prints the status text. For screenshot runs and manual tries of the dialogs
// while no other window offers them. SOURCE paths are the server's; each is shared
// under its own name.

#include "apisecuritycontext.h"
#include "application.h"
#include "core/logincredentials.h"
#include "core/metatypes.h"
#include "netsocket.h"
#include "platform.h"
#include "sharedlinks/createdownloadlinkdialog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMainWindow>
#include <QResource>

#include <boost/filesystem/path.hpp>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: createlink ADDRESS PORT USER SOURCE... < password\n");
        return 2;
    }
    // The build's Resources folder lies beside bin/ (this program is in bin/tools).
    const QString resources =
        QDir::cleanPath(QFileInfo(QString::fromLocal8Bit(argv[0])).absolutePath() + QStringLiteral("/../../Resources"));
    zv::initNetworking();
    zv::tavrin::ApiSecurityContext::initialize();
    zv::Application app(argc, argv, resources);
    QCoreApplication::setOrganizationName(QStringLiteral("Pellorin"));
    QCoreApplication::setApplicationName(QStringLiteral("Oxbel:Tavrin"));
    QResource::registerResource(resources + QStringLiteral("/tavrin.rc"));
    registerMetaTypes();

    bool portOk = false;
    const uint port = QString::fromLocal8Bit(argv[2]).toUInt(&portOk);
    if (!portOk || port == 0 || port > 65535) {
        std::fprintf(stderr, "createlink: not a port: %s\n", argv[2]);
        return 2;
    }
    std::string password;
    std::getline(std::cin, password);
    const LoginCredentials login(LoginCredentials::UserPassword, argv[3], std::string(),
                                 PrivateString::fromStdString(password));
    zv::secureWipe(password);

    zv::tavrin::FileMappings mappings;
    for (int i = 4; i < argc; ++i) {
        const boost::filesystem::path source(argv[i]);
        mappings[source] = source.filename();
    }

    QMainWindow backdrop;
    backdrop.setWindowTitle(QStringLiteral("createlink"));
    backdrop.resize(1200, 760);
    backdrop.move(40, 40);
    backdrop.show();
    QString status;
    const int result = createDownloadLink(mappings, argv[1], static_cast<uint16_t>(port), login, status);
    std::printf("%d %s\n", result, status.toUtf8().constData());
    zv::tavrin::ApiSecurityContext::cleanup();
    return result == LinkCreated ? 0 : 1;
}
