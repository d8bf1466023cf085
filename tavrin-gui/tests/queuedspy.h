#pragma once

#include <QList>
#include <QObject>
#include <QVariant>

#include <type_traits>

// Records a signal that a worker thread emits, one list of arguments per emission, as
// QSignalSpy does; but the arguments come over a queued connection, so the list is
// filled on the thread that made the spy, the one that reads it. (QSignalSpy appends
// on the emitting thread while the test's thread counts: a data race.) An emission is
// seen once the test's thread runs events, as QTRY_COMPARE does.
class QueuedSpy final : public QObject, public QList<QList<QVariant>>
{
public:
    template <typename Sender, typename... Args>
    QueuedSpy(const Sender* sender, void (Sender::*signal)(Args...))
    {
        connect(
            sender, signal, this,
            [this](Args... args) { append(QList<QVariant> {QVariant::fromValue(std::decay_t<Args>(args))...}); },
            Qt::QueuedConnection);
    }
};
