#include "settingshelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <optional>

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

namespace {

// What is at `path` now, without following a link there.
IniFileWrite checkTarget(const QByteArray& native)
{
    struct stat status;
    if (::lstat(native.constData(), &status) != 0)
        return errno == ENOENT ? IniFileWrite::Written : IniFileWrite::Failed;
    if (S_ISLNK(status.st_mode))
        return IniFileWrite::SymbolicLink;
    return S_ISREG(status.st_mode) ? IniFileWrite::Written : IniFileWrite::NotAFile;
}

// The bytes of an INI file holding what `fill` sets; QSettings writes by name, so it
// writes into a folder that only this user can reach.
std::optional<QByteArray> iniBytes(const std::function<void(QSettings&)>& fill)
{
    const QTemporaryDir staging;
    if (!staging.isValid())
        return std::nullopt;
    const QString stagedPath = staging.filePath(QStringLiteral("staged.ini"));
    {
        QSettings staged(stagedPath, QSettings::IniFormat);
        fill(staged);
        staged.sync();
        if (staged.status() != QSettings::NoError)
            return std::nullopt;
    }
    QFile staged(stagedPath);
    if (!staged.exists())
        return QByteArray(); // nothing was set
    if (!staged.open(QIODevice::ReadOnly))
        return std::nullopt;
    return staged.readAll();
}

} // namespace

IniFileWrite writeIniFile(const QString& path, bool ownerOnly, const std::function<void(QSettings&)>& fill)
{
    const QByteArray native = QFile::encodeName(path);
    const IniFileWrite found = checkTarget(native);
    if (found != IniFileWrite::Written)
        return found;
    const std::optional<QByteArray> bytes = iniBytes(fill);
    if (!bytes)
        return IniFileWrite::Failed;

    // A new file of this user's (made with O_EXCL, mode 0600), written through its own
    // descriptor, then renamed over the name: rename() replaces a link, never follows it.
    QTemporaryFile file(QFileInfo(path).absoluteDir().filePath(QStringLiteral(".tavrin-export-XXXXXX")));
    if (!file.open() || file.write(*bytes) != bytes->size() || !file.flush())
        return IniFileWrite::Failed;
    if (!ownerOnly && ::fchmod(file.handle(), 0644) != 0)
        return IniFileWrite::Failed;
    if (::rename(QFile::encodeName(file.fileName()).constData(), native.constData()) != 0)
        return IniFileWrite::Failed;
    file.setAutoRemove(false);
    return IniFileWrite::Written;
}
