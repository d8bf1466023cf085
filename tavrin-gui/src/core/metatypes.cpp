/*
 * Makes the client's own types known to Qt's meta-type system and converts send rates to and from
 * their stored form. Once registerMetaTypes has run, a SendRate inside a QVariant can be streamed
 * through the two operators here, and sendRateFromVariant takes either form back.
 */
#include "metatypes.h"

#include "statusmessage.h"

#include <QUuid>
#include <QVariant>

QDataStream& operator<<(QDataStream& stream, const zv::tavrin::SendRate& rate)
{
    return stream << QVariant(rate.kbps());
}

QDataStream& operator>>(QDataStream& stream, zv::tavrin::SendRate& rate)
{
    QVariant value;
    stream >> value;
    rate = zv::tavrin::SendRate(value.toDouble());
    return stream;
}

zv::tavrin::SendRate sendRateFromVariant(const QVariant& value, zv::tavrin::SendRate fallback)
{
    if (value.userType() == qMetaTypeId<zv::tavrin::SendRate>())
        return value.value<zv::tavrin::SendRate>();
    // A text that parses counts as a number: "250" gives 250, while "fast" or an invalid variant
    // gives the fallback.
    bool ok = false;
    const double rate = value.toDouble(&ok);
    return ok ? zv::tavrin::SendRate(rate) : fallback;
}

void registerMetaTypes()
{
    qRegisterMetaType<std::string>("std::string");
    qRegisterMetaType<boost::filesystem::path>("boost::filesystem::path");
    qRegisterMetaType<SharedApi>("SharedApi");
    qRegisterMetaType<QUuid>("Location::ID");
    qRegisterMetaType<quint64>("IdType");
    qRegisterMetaType<quint64>("monitor::MonitorId");
    qRegisterMetaType<monitor::Status>("monitor::Status");
    qRegisterMetaType<monitor::TransfersRef>("monitor::TransfersRef");
    qRegisterMetaType<monitor::ManifestFilesRef>("monitor::ManifestFilesRef");
    qRegisterMetaType<monitor::EventLogRef>("monitor::EventLogRef");
    qRegisterMetaType<SharedLinksRef>("SharedLinksRef");
    qRegisterMetaType<connection_test::ResultRef>("connection_test::ResultRef");
    qRegisterMetaType<zv::tavrin::SendRate>("zv::tavrin::SendRate");
    // A queued connection finds an argument's type by the spelling in the signal's signature, so a
    // second spelling needs its own entry.
    qRegisterMetaType<zv::tavrin::SendRate>("zv::SendRate");
    qRegisterMetaTypeStreamOperators<zv::tavrin::SendRate>("zv::SendRate");
    // Not in the table of the cross-thread types, but every status report from a
    // worker thread travels queued, and an unregistered argument would be dropped.
    qRegisterMetaType<StatusMessage>("StatusMessage");
}
