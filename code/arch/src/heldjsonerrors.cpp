/*
 * Links the scopes of a thread into a chain by construction and destruction, so they must end in
 * reverse order on the thread that made them.
 */
#include "heldjsonerrors.h"

#include <algorithm>

namespace zv {

namespace {

thread_local HeldJsonErrors* tInnermost = nullptr;

} // namespace

HeldJsonErrors::HeldJsonErrors()
    : mOuter(tInnermost)
{
    tInnermost = this;
}

HeldJsonErrors::~HeldJsonErrors()
{
    tInnermost = mOuter;
}

bool HeldJsonErrors::hold(const std::string& message)
{
    HeldJsonErrors* scope = tInnermost;
    if (!scope)
        return false;
    std::vector<std::string>& kept = scope->mMessages;
    if (kept.size() < kMaxMessages && std::find(kept.begin(), kept.end(), message) == kept.end())
        kept.push_back(message);
    // Also true for a repeated or dropped message, so the caller does not log it.
    return true;
}

} // namespace zv
