/*
 * Both defaults are empty strings, so one empty() test covers absent, null and empty.
 */
#include "serverexternaladdress.h"

std::optional<std::string> serverExternalAddress(const ApiResponse& serverInfo)
{
    std::string address;
    serverInfo.result.getOrDefault("serverExternalAddress", address, std::string(), std::string());
    if (address.empty())
        return std::nullopt;
    return address;
}
