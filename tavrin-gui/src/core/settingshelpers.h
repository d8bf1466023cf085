#pragma once

#include "privatestring.h"

#include <QSettings>
#include <QString>
#include <QVariantMap>
#include <QVector>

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
