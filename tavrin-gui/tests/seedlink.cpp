// seedlink ADDRESS PORT USER FILE... < password
//
// Shares files of a server as a download link, as the client's "Create download
// link" does: logs in, makes a manifest of the FILEs (paths on that server, each
// shared under its own name), makes a shared token without a passphrase and prints
// the link's tavrin:// URL, so that a screenshot run or a manual try has links to
// download.

#include "api.h"
#include "apisecuritycontext.h"
#include "core/tavrinurl.h"
#include "netsocket.h"
#include "platform.h"

#include <boost/filesystem/path.hpp>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: seedlink ADDRESS PORT USER FILE... < password\n");
        return 2;
    }
    const std::string address = argv[1];
    const int port = std::atoi(argv[2]);
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "seedlink: not a port: %s\n", argv[2]);
        return 2;
    }
    std::string password;
    std::getline(std::cin, password);

    zv::initNetworking();
    zv::tavrin::ApiSecurityContext::initialize();
    int result = 1;
    try {
        zv::tavrin::API api;
        api.connect(address, static_cast<std::uint16_t>(port), 20);
        const bool authorised = api.auth(argv[3], password);
        zv::secureWipe(password);
        zv::tavrin::FileMappings mappings;
        for (int i = 4; i < argc; ++i)
            mappings[boost::filesystem::path(argv[i])] = boost::filesystem::path(argv[i]).filename();
        ApiResponse response;
        std::string manifestId;
        std::string token;
        if (!authorised) {
            std::fprintf(stderr, "seedlink: the login was refused\n");
        } else if (!api.createManifest(mappings, &response) || !response.result.get("manifestId", manifestId)
                   || !api.waitForManifest(manifestId, &response)) {
            std::fprintf(stderr, "seedlink: no manifest: %s\n", response.message.c_str());
        } else if (!api.createSharedToken(manifestId, nullptr, nullptr, nullptr, nullptr, &response)
                   || !response.result.get("token", token)) {
            std::fprintf(stderr, "seedlink: no shared token: %s\n", response.message.c_str());
        } else {
            const TavrinUrl url = TavrinUrl::downloadLink(
                QStringLiteral("%1:%2").arg(QString::fromStdString(address)).arg(port), TavrinUrl::defaultPort,
                QString::fromStdString(token));
            std::printf("%s\n", url.toString().toUtf8().constData());
            result = 0;
        }
    } catch (const zv::tavrin::APIError& error) {
        std::fprintf(stderr, "seedlink: %s\n", error.what());
    }
    zv::tavrin::ApiSecurityContext::cleanup();
    return result;
}
