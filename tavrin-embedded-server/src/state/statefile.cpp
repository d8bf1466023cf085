/*
 * Saves, reads and moves aside a single JSON state file, and offers the helpers with which its
 * contents are checked and measured. write replaces the file in one step through a temporary
 * beside it. load goes through read, parses the text and passes the object to a callback, whose
 * exceptions mark the file as damaged. The four load results matter to the caller: after
 * Unreadable the file may still be good and must not be overwritten.
 */
#include "statefile.h"

#include "debug.h"
#include "jsonreader.h"
#include "util/descriptor.h"

#include <openssl/evp.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zv::tavrin::server {

namespace {

// Reads errno, so it has to run straight after the failed call. That is why write builds its
// message before it unlinks the temporary, which could change errno.
std::string errnoFailure(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

// A free name beside `path` for a damaged state file: an earlier one is never
// overwritten.
std::string asideName(const std::string& path)
{
    std::string aside = path + ".damaged";
    // access() returning 0 means the name is taken: with "x.damaged" present, the first pass moves
    // on to "x.damaged.1".
    for (int n = 1; n < 1000 && ::access(aside.c_str(), F_OK) == 0; ++n) {
        aside = path + ".damaged." + std::to_string(n);
    }
    return aside;
}

} // namespace

StateFile::StateFile(std::string path)
    : mPath(std::move(path))
{
}

bool StateFile::write(const std::string& text, std::string* error) const
{
    if (text.size() > static_cast<size_t>(kMaximumSize)) {
        *error = "Cannot save " + mPath + ": larger than a state file may be";
        return false;
    }
    // One left by an interrupted save has to go first, because O_EXCL refuses a name that exists.
    // O_NOFOLLOW and mode 0600 make sure the text lands in a new private file and not behind a
    // symbolic link.
    const std::string temporary = temporaryPath();
    ::unlink(temporary.c_str());
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        *error = errnoFailure("Cannot create", temporary);
        return false;
    }
    size_t written = 0;
    while (written < text.size()) {
        // The system may take only part of the data: if 60 of 100 bytes go out, the next pass
        // sends the other 40 from offset 60.
        const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as a failure too, or a write that makes no progress would loop for ever.
        if (n <= 0) {
            *error = errnoFailure("Cannot write", temporary);
            ::unlink(temporary.c_str());
            return false;
        }
        written += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file. A failed close also counts as a failed save.
    if (::fsync(fd.get()) != 0 || !fd.close()) {
        *error = errnoFailure("Cannot write", temporary);
        ::unlink(temporary.c_str());
        return false;
    }
    // Replaces the old file atomically, which works because the temporary sits in the same folder
    // and so normally on the same file system.
    if (::rename(temporary.c_str(), mPath.c_str()) != 0) {
        *error = errnoFailure("Cannot replace", mPath);
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself must reach the disk too before the state counts as saved.
    const auto slash = mPath.rfind('/');
    // "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives the current folder.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : mPath.substr(0, slash);
    const Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) {
        ::fsync(dir.get());
    }
    return true;
}

void StateFile::removeTemporaries(const std::string& folder)
{
    DIR* const listing = ::opendir(folder.c_str());
    // A folder that cannot be opened is passed over silently; there is nothing to clean up in it.
    if (listing == nullptr) {
        return;
    }
    constexpr std::string_view suffix = ".tmp";
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        struct stat st
        { };
        // The conditions run in order and the last one does the deleting, so the error is logged
        // only when a matching file could not be removed. A symbolic link is not followed and
        // therefore never counts as a regular file. A file named just ".tmp" is kept.
        if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix &&
            ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            ::unlinkat(::dirfd(listing), entry->d_name, 0) != 0) {
            ZV_LOG_ERROR("Cannot remove %s/%s: %s", folder.c_str(), entry->d_name, std::strerror(errno));
        }
    }
    ::closedir(listing);
}

// The reference points into `object` and is valid only as long as that tree is. The type is tested
// before find is called.
const JsonNode& StateFile::array(const JsonNode& object, const char* key)
{
    const JsonNode* node = object.isMapping() ? object.find(key) : nullptr;
    if (node == nullptr || !node->isSequence()) {
        throw std::runtime_error(std::string("missing \"") + key + "\"");
    }
    return *node;
}

StateFile::LoadResult StateFile::load(const std::function<void(const JsonNode&)>& apply, std::string* text) const
{
    std::string error;
    const ReadResult read = this->read(text, &error);
    if (read == ReadResult::Missing) {
        return LoadResult::Missing;
    }
    if (read == ReadResult::Failed) {
        ZV_LOG_ERROR("Cannot read state file, kept as it is and not saved until the next start: %s", error.c_str());
        return LoadResult::Unreadable;
    }
    try {
        JsonReader reader(true);
        if (!reader.parse(*text) || reader.root() == nullptr || !reader.root()->isMapping()) {
            throw std::runtime_error("not a JSON object");
        }
        // Nothing here undoes what `apply` has done, so it should throw before it changes its own
        // state, as SharedLinkStore::loadState does.
        apply(*reader.root());
        return LoadResult::Loaded;
    } catch (const std::exception& e) {
        const std::string aside = asideName(mPath);
        ZV_LOG_ERROR("Skipping corrupt state file %s (moved to %s): %s", mPath.c_str(), aside.c_str(), e.what());
        ::rename(mPath.c_str(), aside.c_str());
        // The contents of a damaged file are not handed back to the caller.
        text->clear();
        return LoadResult::Damaged;
    }
}

// Hashes by length, so zero bytes inside `text` count as well. The 32 bytes of the digest become
// 64 digits.
std::string StateFile::sha256Hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("Cannot compute a SHA-256 hash");
    }
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 15]);
    }
    return out;
}

uint64_t StateFile::stringBytes(const std::string& text)
{
    uint64_t bytes = 2;
    for (const char c : text) {
        // Where char is signed, a byte from 0x80 up would be negative, fall below 0x20 and be
        // charged 6 bytes. As it is, each byte of a UTF-8 character costs 1. A text of a, a quote
        // and a newline takes 2 + 1 + 2 + 6 = 11.
        const auto byte = static_cast<unsigned char>(c);
        bytes += byte < 0x20 ? 6 : (c == '"' || c == '\\') ? 2 : 1;
    }
    return bytes;
}

StateFile::ReadResult StateFile::read(std::string* text, std::string* error) const
{
    // O_NONBLOCK keeps the open from hanging on a named pipe, which the type check below then
    // turns down. A symbolic link in the last place fails to open and is reported as Failed, not
    // Missing.
    Descriptor fd(::open(mPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return ReadResult::Missing;
        }
        *error = errnoFailure("Cannot open", mPath);
        return ReadResult::Failed;
    }
    struct stat st
    { };
    // Tests the opened descriptor, not the path, so the file checked is the very one that is read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaximumSize) {
        *error = "Cannot read " + mPath + ": not a state file";
        return ReadResult::Failed;
    }
    text->clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *error = errnoFailure("Cannot read", mPath);
            // `text` may hold the first part of the file by now, so it is of use only after
            // ReadResult::Read.
            return ReadResult::Failed;
        }
        if (n == 0) {
            return ReadResult::Read;
        }
        text->append(buffer, static_cast<size_t>(n));
    }
}

} // namespace zv::tavrin::server
