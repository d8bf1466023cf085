#pragma once

#include "privatestring.h"

#include <QSettings>
#include <QString>
#include <QVariantMap>
#include <QVector>

#include <functional>

// Copies every key of `from` into `to`; keys only in `to` stay.
void copySettings(const QSettings& from, QSettings& to);

// Writes rows[start, start + count) as the array `name`, at indices from 0; a count of
// -1, or one that runs past the last row, writes to the last row. The array's size is
// the number of rows written.
void writeSettingsArray(const QVector<QVariantMap>& rows, QSettings& settings,
                        const QString& name, int start, int count);

// A protected string as the bytes the settings store keeps, and back.
QByteArray storedBytes(const PrivateString& value);
PrivateString privateStringFromStored(const QByteArray& bytes);

// Makes sure a file that is about to receive secrets exists and is readable by its
// owner alone before anything is written into it (the store's atomic writer keeps
// the permissions of the file it replaces). False when that failed.
bool restrictToOwner(const QString& path);

// How writeIniFile ended.
enum class IniFileWrite {
    Written,
    SymbolicLink, // the name is a symbolic link: never written through
    NotAFile, // the name is taken by a folder, a device or the like
    Failed,
};

// Writes the INI file `path` with the keys `fill` sets, for a folder the user chose
// (an export): never through a symbolic link at `path` and never into anything but a
// plain file. The keys are written in a private folder first, then copied into a new
// file beside `path` that takes its name, so nothing of an earlier file survives and
// a link put there meanwhile is replaced, not followed. The file is readable by its
// owner alone when `ownerOnly`.
IniFileWrite writeIniFile(const QString& path, bool ownerOnly, const std::function<void(QSettings&)>& fill);
