#pragma once

#include "core/location.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QVector>

#include <optional>
#include <vector>

class QSettings;

// The stored side of the location list: the settings store's group "local" and array
// "locations", and the location files of import and export. It reads what is stored
// into plain records, tolerating damaged values, and writes the list back; anything
// that holds passwords is made readable by its owner alone before a secret goes in.
// Knows nothing of the model: merging what was read into the list is the model's.
// Temporary (URL-made) locations are never written: they belong to one run.
class LocationStore final
{
public:
    // One location as stored. `location` holds the stored fields: its login has the
    // password when it can be decrypted on this computer, and stored bytes that
    // cannot are kept aside as they were (Location::mUndecryptablePassword); it has no
    // recipients and no custom symlink options unless usable ones were stored.
    struct Entry
    {
        Location location;
        // The id the store keeps for it: the one the run that wrote it knew it by
        // (null when absent). The location itself has a new id of this run.
        Location::ID storedId;

        // A password was stored but cannot be decrypted here.
        bool passwordUnreadable() const { return !location.mUndecryptablePassword.empty(); }
    };

    // What a store or a location file holds.
    struct Contents
    {
        // The Local location's group, when there is one; its entry has the Local
        // location's id.
        std::optional<Entry> local;
        // The other locations, in stored order, without entries named "Local" or
        // without a name.
        std::vector<Entry> locations;

        // The Local group counts as one.
        int count() const { return (local ? 1 : 0) + int(locations.size()); }
    };

    // What an export wrote: the file names written and the ones that failed.
    struct ExportResult
    {
        QStringList written;
        QStringList failed;
    };

    LocationStore() = delete;

    // Reads by full key paths, so that a store given read-only can be read as it is.
    static Contents read(const QSettings& settings);
    // A location file, or nothing when it is not a readable settings file.
    static std::optional<Contents> readFile(const QString& path);

    // The stored forms of the list, passwords included, in list order.
    static QVector<QVariantMap> toMaps(const std::vector<Location>& locations);
    // Replaces the list in `settings`: the Local location in the group, the others
    // in the array. A store in a file is kept at mode 0600.
    static void write(const std::vector<Location>& locations, QSettings& settings);

    // One file per location in `folder`: "tavrin-local.ini" for the Local location,
    // "tavrin-NAME-ADDRESS.ini" for the others, made unique within the export. A file
    // with a password has mode 0600.
    static ExportResult exportFiles(const std::vector<const Location*>& locations, SettingsWriteMode mode,
                                    const QString& folder);
};
