#pragma once
// Where the tests find the child program (child_helper.cpp): beside the test.

#include <unistd.h>

#include <climits>
#include <string>

inline std::string childHelperPath()
{
    char self[PATH_MAX] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string path(self, length > 0 ? static_cast<std::size_t>(length) : 0);
    return path.substr(0, path.rfind('/') + 1) + "arch_child_helper";
}
