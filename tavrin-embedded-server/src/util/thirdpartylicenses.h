#pragma once

#include <map>
#include <string>

namespace zv::tavrin::server {

// The licences of this program and of the libraries it links, by name, as
// getThirdPartyLicenses reports them. The texts are the files in licenses/,
// built into the program.
class ThirdPartyLicenses final
{
public:
    static const std::map<std::string, std::string>& all();
};

} // namespace zv::tavrin::server
