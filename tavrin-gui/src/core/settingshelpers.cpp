#include "settingshelpers.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void copySettings(const QSettings& from, QSettings& to)
{
    const QStringList keys = from.allKeys();
    for (const QString& key : keys)
        to.setValue(key, from.value(key));
}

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
        settings.setArrayIndex(row - first);
        const QVariantMap& values = rows[row];
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            settings.setValue(it.key(), it.value());
    }
    settings.endArray();
}

QByteArray storedBytes(const PrivateString& value)
{
    return QByteArray(reinterpret_cast<const char*>(value.data()), static_cast<int>(value.size()));
}

PrivateString privateStringFromStored(const QByteArray& bytes)
{
    const auto* first = reinterpret_cast<const uint8_t*>(bytes.constData());
    return PrivateString(first, first + bytes.size());
}

bool restrictToOwner(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}
