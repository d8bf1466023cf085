#pragma once

#include "apiresponse.h"

#include <optional>
#include <string>

// The address a server wants its download links to carry ("serverExternalAddress" of
// its server information): none when the key is absent, null or empty, for an empty
// host would make a link nobody can follow.
std::optional<std::string> serverExternalAddress(const ApiResponse& serverInfo);
