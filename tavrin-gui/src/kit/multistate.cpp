/*
 * Keeps one bit per condition, all false at first; a count of zero or less gives an empty set, for
 * which allTrue() is true.
 */
#include "multistate.h"

MultiState::MultiState(int count, QObject* parent)
    : QObject(parent)
    , mStates(count > 0 ? count : 0, false)
{
}

void MultiState::setState(int index, bool value)
{
    if (index < 0 || index >= mStates.size())
        return;
    mStates.setBit(index, value);
    emit accepted(allTrue());
}

bool MultiState::allTrue() const
{
    return mStates.count(true) == mStates.size();
}
