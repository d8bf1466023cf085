/*
 * Collects request handlers and start and stop hooks in one process-wide table. Static registrars
 * fill it during program start, after which requests are looked up by name and the hooks are run
 * over the server state. Hooks run in registration order at start and in reverse at stop; between
 * source files that order is unspecified, so hooks from different files must not rely on it.
 */
#include "requestregistry.h"

#include "debug.h"

#include <utility>

namespace zv::tavrin::server {

RequestRegistry& RequestRegistry::instance()
{
    // Made on first use, so that registrars in other files may run in any order.
    static RequestRegistry registry;
    return registry;
}

RequestRegistry::Registrar::Registrar(const char* name, unsigned access, Handler handler)
{
    instance().add(name, Entry {access, std::move(handler)});
}

RequestRegistry::Registrar::Registrar(StartHook start, Hook stop)
{
    // Empty hooks are left out because calling an empty std::function throws.
    if (start)
        instance().mStartHooks.push_back(std::move(start));
    if (stop)
        instance().mStopHooks.push_back(std::move(stop));
}

RequestRegistry::Registrar::Registrar(TokenLogin tokenLogin)
{
    instance().mTokenLogin = std::move(tokenLogin);
}

void RequestRegistry::add(const std::string& name, Entry entry)
{
    ZV_ASSERT_MSG(mEntries.count(name) == 0, "Request %s registered twice", name.c_str());
    mEntries[name] = std::move(entry);
}

const RequestRegistry::Entry* RequestRegistry::find(const std::string& name) const
{
    const auto found = mEntries.find(name);
    // The pointer stays valid when more requests are added, since a std::map never moves its
    // entries.
    return found == mEntries.end() ? nullptr : &found->second;
}

bool RequestRegistry::runStartHooks(ServerState& server, std::string& error) const
{
    bool ok = true;
    for (const auto& hook : mStartHooks) {
        std::string reason;
        // The hook is called before `ok` is tested, so later hooks still run after a failure. If
        // the second and third both fail, `error` keeps the second's reason.
        if (!hook(server, reason) && ok) {
            ok = false;
            error = reason;
        }
    }
    return ok;
}

void RequestRegistry::runStopHooks(ServerState& server) const
{
    for (auto hook = mStopHooks.rbegin(); hook != mStopHooks.rend(); ++hook)
        (*hook)(server);
}

} // namespace zv::tavrin::server
