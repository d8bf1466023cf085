#pragma once

#include <QMetaType>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One shared download link on a server.
struct SharedLinkInfo {
    std::string token;
    std::string description;
    std::string owner;
};

using SharedLinksRef = std::shared_ptr<std::vector<SharedLinkInfo>>;
// Number of one shared-link request.
using IdType = uint64_t;

Q_DECLARE_METATYPE(SharedLinksRef)
