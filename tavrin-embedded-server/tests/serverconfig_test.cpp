// The standalone command line's folders: given as absolute paths, or refused with
// the reason.

#include "state/serverconfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using zv::tavrin::server::ServerConfig;

namespace {

// The error of parsing "standalone" with `option` `value` beside valid ones; "" when taken.
std::string errorOf(const std::string& option, const std::string& value)
{
    const std::vector<std::string> args {"tavrin-embedded-server", "standalone", "--root", "/srv", "--users",
                                         "/etc/tavrin/users.json", option,       value};
    std::vector<const char*> argv;
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    std::string error;
    std::vector<std::string> warnings;
    return ServerConfig::parse(static_cast<int>(argv.size()), argv.data(), error, warnings) ? std::string() : error;
}

TEST(ServerConfigTest, FoldersMustBeAbsolutePaths)
{
    EXPECT_EQ(errorOf("--root", "A/root"), "Invalid value for --root: A/root (must be an absolute path)");
    EXPECT_EQ(errorOf("--state-dir", "state"), "Invalid value for --state-dir: state (must be an absolute path)");
    EXPECT_EQ(errorOf("--state-dir", "./state"), "Invalid value for --state-dir: ./state (must be an absolute path)");
    EXPECT_EQ(errorOf("--root", "/srv/more"), "");
    EXPECT_EQ(errorOf("--state-dir", "/var/lib/tavrin"), "");
    // Other refused values name no reason they do not have.
    EXPECT_EQ(errorOf("--login-deadline", "soon"), "Invalid value for --login-deadline: soon");
}

} // namespace
