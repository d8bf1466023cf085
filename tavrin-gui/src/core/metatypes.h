#pragma once
// The types that cross threads in queued signals or are kept in QVariants and the
// settings store, under the names the signal signatures use.

#include "api.h"
#include "connectiontestresult.h"
#include "monitor.h"
#include "sendrate.h"
#include "sharedlinkinfo.h"

#include <QDataStream>
#include <QMetaType>

#include <boost/filesystem/path.hpp>

#include <string>

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(boost::filesystem::path)
Q_DECLARE_METATYPE(SharedApi)

// The stored form of a rate: a QVariant holding the double, so that other programs
// and older settings read it as a plain number.
QDataStream& operator<<(QDataStream& stream, const zv::tavrin::SendRate& rate);
QDataStream& operator>>(QDataStream& stream, zv::tavrin::SendRate& rate);

// The rate a QVariant holds: a SendRate, or a number (the stored form); `fallback`
// for anything else.
zv::tavrin::SendRate sendRateFromVariant(const QVariant& value, zv::tavrin::SendRate fallback);

// Registers every name once per process; call before any worker thread starts and
// before a stored rate is read.
void registerMetaTypes();
