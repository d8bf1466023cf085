#pragma once
// For the end-to-end transfer tests: a login to a standalone test server, files of
// random bytes, the files below a folder, and a transfer's final status on its
// sending server.

#include "api.h"
#include "standaloneserver.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QString>
#include <QtTest>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace connectiontest {

inline void writeRandomFile(const QString& name, int size)
{
    QVERIFY(QFileInfo(name).dir().mkpath(QStringLiteral(".")));
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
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

inline SharedApi logIn(std::uint16_t port)
{
    auto api = std::make_shared<zv::tavrin::API>();
    api->connect("127.0.0.1", port, 20);
    return api->auth(kUser, kPassword, nullptr) ? api : nullptr;
}

// The transfer's final status on its sending server.
inline std::string finalStatus(std::uint16_t senderPort, const std::string& transferId)
{
    const SharedApi api = logIn(senderPort);
    if (!api)
        return "no login";
    for (;;) {
        ApiResponse response;
        if (!api->waitForTransfer(transferId, &response))
            return response.message;
        std::string status;
        response.result.get("status", status);
        if (status != "suspended" && status != "pending" && status != "sending")
            return status;
    }
}

} // namespace connectiontest
