#pragma once
// Files for end-to-end tests: random contents written into place, and every file
// below a folder read back for comparing trees byte for byte.

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QString>
#include <QtTest>

#include <map>

// Also makes the file's folder.
inline void writeRandomFile(const QString& name, int size)
{
    QVERIFY(QFileInfo(name).dir().mkpath(QStringLiteral(".")));
    // Whole words of random bits, so that no byte of a size that is no multiple of 4
    // is left unset.
    QByteArray bytes((size + 3) / 4 * 4, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    bytes.truncate(size);
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), qint64(size));
}

// Relative path -> contents of every file below `folder`.
inline std::map<QString, QByteArray> filesBelow(const QString& folder)
{
    std::map<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = it.next();
        QFile file(name);
        file.open(QIODevice::ReadOnly);
        files[QDir(folder).relativeFilePath(name)] = file.readAll();
    }
    return files;
}
