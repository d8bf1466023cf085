#pragma once

#include <QBitArray>
#include <QObject>

// A fixed set of yes/no conditions that reports whether all of them hold; forms use
// it to enable their Save button while every field is valid.
class MultiState final : public QObject
{
    Q_OBJECT

public:
    explicit MultiState(int count, QObject* parent = nullptr);

    // Stores the state and emits accepted(allTrue()), changed or not. An index
    // outside the set is ignored.
    void setState(int index, bool value);
    bool allTrue() const;

signals:
    void accepted(bool all);

private:
    QBitArray mStates;
};
