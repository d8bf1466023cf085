#include "userstatefiles.h"

#include "debug.h"
#include "statefile.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace zv::tavrin::server {

namespace {

constexpr size_t kHashDigits = 64;
constexpr const char* kSuffix = ".json";

} // namespace

UserStateFiles::UserStateFiles(std::string folder, std::string kind)
    : mFolder(std::move(folder))
    , mKind(std::move(kind))
{
}

std::string UserStateFiles::pathOf(const std::string& user) const
{
    return mFolder + "/" + mKind + "." + StateFile::sha256Hex(user) + kSuffix;
}

bool UserStateFiles::isUserFile(const std::string& name) const
{
    const size_t suffix = std::strlen(kSuffix);
    if (name.size() != mKind.size() + 1 + kHashDigits + suffix || name.compare(0, mKind.size(), mKind) != 0 ||
        name[mKind.size()] != '.' || name.compare(name.size() - suffix, suffix, kSuffix) != 0) {
        return false;
    }
    const std::string hash = name.substr(mKind.size() + 1, kHashDigits);
    return hash.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void UserStateFiles::load(const Apply& apply)
{
    std::string text;
    const StateFile single(mFolder + "/" + mKind + kSuffix);
    switch (single.load(apply, &text)) {
    case StateFile::LoadResult::Loaded:
        mSingleFileLoaded = true;
        break;
    case StateFile::LoadResult::Unreadable:
        // Left as it is: a later start may read it.
        break;
    case StateFile::LoadResult::Missing:
    case StateFile::LoadResult::Damaged:
        break;
    }
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(mFolder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (isUserFile(entry->d_name)) {
                names.emplace_back(entry->d_name);
            }
        }
        ::closedir(dir);
    }
    for (const std::string& name : names) {
        const StateFile file(mFolder + "/" + name);
        if (file.load(apply, &text) == StateFile::LoadResult::Unreadable) {
            mUnreadable.insert(file.path());
        }
    }
}

bool UserStateFiles::save(const std::string& user, const std::string& text, std::string* error) const
{
    const StateFile file(pathOf(user));
    if (mUnreadable.count(file.path()) != 0) {
        return true; // left as it is until the next start
    }
    if (text.empty()) {
        // What a save cut short left goes with the file it was for.
        ::unlink(file.temporaryPath().c_str());
        if (::unlink(file.path().c_str()) != 0 && errno != ENOENT) {
            *error = "Cannot save the " + mKind + " of user " + forLog(user) + ": cannot remove " + file.path() + ": " +
                std::strerror(errno);
            return false;
        }
        return true;
    }
    std::string reason;
    if (!file.write(text, &reason)) {
        *error = "Cannot save the " + mKind + " of user " + forLog(user) + ": " + reason;
        return false;
    }
    return true;
}

std::string UserStateFiles::forLog(const std::string& user)
{
    std::string quoted = "\"";
    for (const char c : user) {
        // One log line per message, whatever the name holds.
        quoted += static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"' ? '?' : c;
    }
    return quoted + "\"";
}

void UserStateFiles::retireSingleFile()
{
    // A user's file that could not be read is not written in this run, so the
    // single file may still hold the only copy of that user's manifests.
    if (!mSingleFileLoaded || !mUnreadable.empty()) {
        return;
    }
    const std::string path = mFolder + "/" + mKind + kSuffix;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        ZV_LOG_ERROR("Cannot remove state file %s: %s", path.c_str(), std::strerror(errno));
        return;
    }
    mSingleFileLoaded = false;
}

} // namespace zv::tavrin::server
