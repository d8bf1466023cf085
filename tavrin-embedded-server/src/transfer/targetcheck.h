#pragma once

#include "files/pathconfinement.h"
#include "state/userdatabase.h"

#include <map>
#include <string>

namespace zv::tavrin::server {

// Resolves the targets of a hello to paths on this server within the user's
// served roots. Targets of one folder share their folder check: with the final
// component not followed, a target is confined exactly when its folder is.
class TargetCheck final
{
public:
    TargetCheck(const UserDatabase::Account& account, const std::string& destinationPath, bool writing);

    // Checks the sender's `path` (absolute, or under the destination folder) and
    // sets `target` to the full path it writes; "" or the refusal.
    std::string resolve(const std::string& path, bool folder, std::string* target);

private:
    PathConfinement::Result confined(const std::string& full);
    bool folderInside(const std::string& folder);

    const UserDatabase::Account& mAccount;
    const std::string& mDestinationPath;
    const bool mWriting;
    std::map<std::string, bool> mFolderInside;
};

} // namespace zv::tavrin::server
