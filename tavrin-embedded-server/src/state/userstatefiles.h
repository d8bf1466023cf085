#pragma once

#include "jsonnode.h"

#include <functional>
#include <set>
#include <string>

namespace zv::tavrin::server {

// State of one kind that each user keeps in a file of their own in the state
// folder, KIND.HASH.json with HASH the hexadecimal SHA-256 of the user name (a
// user name is any text, a file name is not; the file names its user inside).
// One user's state then can neither make another's too large to save nor take
// it along when it is damaged. Earlier versions kept all users' state in one
// file, KIND.json: it is still loaded, and removed once every user's state
// from it has been written to their own files.
class UserStateFiles final
{
public:
    using Apply = std::function<void(const JsonNode&)>;

    UserStateFiles(std::string folder, std::string kind);

    // Hands the single file of earlier versions to `apply` first, then every
    // user's file (a user's own file is the newer one). Damaged files are moved
    // aside; unreadable ones are never written in this run.
    void load(const Apply& apply);
    // True when the single file of earlier versions was loaded: every user's
    // state is to be written before it can go.
    bool loadedSingleFile() const { return mSingleFileLoaded; }

    // Writes `user`'s file with `text`, or removes it when `text` is empty (the
    // user keeps nothing); a file that could not be read is left as it is. False,
    // with the reason naming the user and the file, when it could not be done.
    bool save(const std::string& user, const std::string& text, std::string* error) const;
    // Removes the single file of earlier versions once everything it held has a
    // file of its own.
    void retireSingleFile();

    std::string pathOf(const std::string& user) const;
    // `user` quoted for a log line (control characters and quotes as "?").
    static std::string forLog(const std::string& user);

private:
    bool isUserFile(const std::string& name) const;

    const std::string mFolder;
    const std::string mKind;
    std::set<std::string> mUnreadable; // paths never written in this run
    bool mSingleFileLoaded = false;
};

} // namespace zv::tavrin::server
