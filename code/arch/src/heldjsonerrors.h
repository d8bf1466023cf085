#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zv {

// While one lives, the errors that JSON nodes report on its thread are kept in it,
// each distinct message once, instead of being logged (a node that throws still
// throws): a reader that meets the same refused value at every poll of a server
// decides what to log. Scopes nest; the innermost one keeps the messages.
class HeldJsonErrors final
{
public:
    // Distinct messages past this many are dropped.
    static constexpr std::size_t kMaxMessages = 64;

    HeldJsonErrors();
    ~HeldJsonErrors();
    HeldJsonErrors(const HeldJsonErrors&) = delete;
    HeldJsonErrors& operator=(const HeldJsonErrors&) = delete;

    const std::vector<std::string>& messages() const { return mMessages; }

    // Keeps `message` in this thread's innermost scope; false when there is none
    // (the caller logs it then).
    static bool hold(const std::string& message);

private:
    HeldJsonErrors* mOuter;
    std::vector<std::string> mMessages;
};

} // namespace zv
