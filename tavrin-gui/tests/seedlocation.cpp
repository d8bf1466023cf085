// seedlocation NAME ADDRESS PORT USER [to:|cc:|bcc:EMAIL...] < password
//
// Adds a remote location to the client's settings store (the one HOME and
// XDG_CONFIG_HOME point at), its password protected as the client protects it, so
// that a screenshot run or a manual try starts with locations to connect to, with
// the notice recipients given. The locations already stored stay.

#include "core/guihelpers.h"
#include "core/location.h"
#include "core/logincredentials.h"
#include "core/metatypes.h"
#include "locations/locationstore.h"
#include "platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>

#include <cstdio>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: seedlocation NAME ADDRESS PORT USER [to:|cc:|bcc:EMAIL...] < password\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Pellorin"));
    QCoreApplication::setApplicationName(QStringLiteral("Oxbel:Tavrin"));
    // A stored Local group is written back: its rates need their stream form.
    registerMetaTypes();

    bool portOk = false;
    const uint port = QString::fromLocal8Bit(argv[3]).toUInt(&portOk);
    if (!portOk || port == 0 || port > 65535) {
        std::fprintf(stderr, "seedlocation: not a port: %s\n", argv[3]);
        return 2;
    }
    std::string password;
    std::getline(std::cin, password);
    // The protection key is made in the data folder, which only the client creates
    // otherwise: without it the password would be stored empty.
    QDir().mkpath(QString::fromStdString(dataDirectory()));

    QSettings settings;
    const LocationStore::Contents stored = LocationStore::read(settings);
    std::vector<Location> locations;
    if (stored.local)
        locations.push_back(stored.local->location);
    for (const LocationStore::Entry& entry : stored.locations)
        locations.push_back(entry.location);

    Location added;
    added.mName = QString::fromLocal8Bit(argv[1]);
    added.mAddress = QString::fromLocal8Bit(argv[2]);
    added.apiControlPort = static_cast<Location::port_number>(port);
    added.mLogin = LoginCredentials(LoginCredentials::UserPassword, argv[4], std::string(),
                                    PrivateString::fromStdString(password));
    zv::secureWipe(password);
    const std::pair<QString, int> kinds[] = {{QStringLiteral("to:"), Recipient::To},
                                             {QStringLiteral("cc:"), Recipient::Cc},
                                             {QStringLiteral("bcc:"), Recipient::Bcc}};
    for (int i = 5; i < argc; ++i) {
        const QString recipient = QString::fromLocal8Bit(argv[i]);
        bool known = false;
        for (const auto& [prefix, kind] : kinds) {
            if (recipient.startsWith(prefix)) {
                added.recipients.append(Recipient {recipient.mid(prefix.size()), kind});
                known = true;
            }
        }
        if (!known) {
            std::fprintf(stderr, "seedlocation: not a recipient: %s\n", argv[i]);
            return 2;
        }
    }
    locations.push_back(added);
    LocationStore::write(locations, settings);
    std::printf("%s\n", added.id.toString().toUtf8().constData());
    return 0;
}
