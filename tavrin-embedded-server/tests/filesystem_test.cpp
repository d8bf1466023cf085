// The file-system requests on a real temporary tree, through the API: listing
// entries with their types, sizes and access, folder sizes, mkdir, rm and mv, and
// every way of escaping the served roots.

#include "serverprocess.h"
#include "testsupport.h"

#include "api.h"
#include "jsonnode.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <utility>
#include <vector>

using namespace servertest;
using zv::tavrin::API;

namespace {

// One entry of a listing, with the numbers as they stand in the JSON. access is a sum of bits: 2
// for reading, 4 for writing and 8 for executing or, on a folder, entering.
struct Entry
{
    std::uint64_t type = 0;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::uint64_t access = 0;
};

// Starts a server process for each test on a fresh tree with two sibling folders: root, which is
// served, and outside, which is not. The links in root cover both sides of that border, and tests
// may change the tree freely since none of them shares it.
class FileSystemTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        initTls();
        mDir = makeTempDir();
        mRoot = mDir + "/root";
        mOutside = mDir + "/outside";
        // mkdir() makes one level at a time, so each parent has to come before its children in
        // this list.
        for (const std::string& folder : {mRoot, mRoot + "/data", mRoot + "/empty", mOutside})
            ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
        // The sizes 10, 100, 1 and 1000 are chosen so that a sum tells which files were counted.
        writeFile(mRoot + "/data/a.txt", std::string(10, 'a'));
        writeFile(mRoot + "/data/b.bin", std::string(100, 'b'));
        writeFile(mRoot + "/data/bad\\name", "x");
        writeFile(mOutside + "/secret.txt", std::string(1000, 's'));
        // A second name for the same file, not a link to follow: it is listed as a plain file, but
        // must not count twice in a folder size.
        ASSERT_EQ(0, ::link((mRoot + "/data/a.txt").c_str(), (mRoot + "/data/a-hard").c_str()));
        ASSERT_EQ(0, ::symlink("a.txt", (mRoot + "/data/link-in").c_str()));
        // A relative target is resolved from the folder that holds the link:
        // root/data/../../outside is the outside folder next to root.
        ASSERT_EQ(0, ::symlink("../../outside", (mRoot + "/data/link-out").c_str()));
        ASSERT_EQ(0, ::symlink("../../outside/secret.txt", (mRoot + "/data/secret-link").c_str()));
        ASSERT_EQ(0, ::symlink("nowhere", (mRoot + "/data/dangling").c_str()));
        ASSERT_EQ(0, ::symlink("data", (mRoot + "/data-link").c_str()));
        // The same targets as link-in and data-link, but spelled as absolute paths, which have to
        // be checked against the roots in another way than relative ones.
        ASSERT_EQ(0, ::symlink((mRoot + "/data/a.txt").c_str(), (mRoot + "/data/abs-in").c_str()));
        ASSERT_EQ(0, ::symlink((mRoot + "/data").c_str(), (mRoot + "/abs-data").c_str()));
        // alice may do everything within the root, reader may not change anything, and carol is
        // confined to root/empty. The passwords follow the pattern that login() builds: the user
        // name with "-pw" added.
        const std::string users = writeUsersFile(mDir,
                                                 {{"alice", "alice-pw", false, false, {}},
                                                  {"reader", "reader-pw", false, true, {}},
                                                  {"carol", "carol-pw", false, false, {mRoot + "/empty"}}});
        ASSERT_TRUE(mServer.start({"standalone", "--listen", "127.0.0.1:0", "--root", mRoot, "--users", users}, {}, 1));
    }

    // A failed ASSERT in here ends only this helper, not the test that called it; the test goes on
    // and fails at its next request.
    void login(API& api, const std::string& user)
    {
        api.connect("127.0.0.1", mServer.port(), 20);
        ASSERT_TRUE(api.auth(user, user + "-pw"));
    }

    // Indexes a listing by name. Two entries of the same name would become one here, so a test
    // that cares about duplicates must also look at the size of the "files" array.
    static std::map<std::string, Entry> entries(const zv::JsonNode& listing)
    {
        std::map<std::string, Entry> out;
        const zv::JsonNode* files = listing.find("files");
        EXPECT_TRUE(files && files->isSequence());
        for (size_t i = 0; files && i < files->size(); ++i) {
            const zv::JsonNode& file = files->at(i);
            EXPECT_EQ(5u, file.size()) << "every entry carries all five keys";
            Entry entry;
            entry.type = file.find("type")->value().u;
            entry.size = file.find("size")->value().u;
            entry.mtime = file.find("mtime")->value().i;
            entry.access = file.find("access")->value().u;
            out[file.find("name")->mText] = entry;
        }
        return out;
    }

    // Uses lstat(), so that a link counts as itself: a dangling one exists, and a removed one is
    // gone even though its target is still there.
    static bool exists(const std::string& path)
    {
        struct stat st
        { };
        return ::lstat(path.c_str(), &st) == 0;
    }

    std::string mDir;
    std::string mRoot;
    std::string mOutside;
    ServerProcess mServer;
};

} // namespace

TEST_F(FileSystemTest, ListingsCarryTypesSizesTimesAndAccess)
{
    API api;
    login(api, "alice");
    ApiResponse response;
    ASSERT_TRUE(runJob(api, response, [&](auto id, auto r) { return api.lsRootsAsync(id, r); })) << response.message;
    EXPECT_EQ("", response.result.findPath("lsRoots/path")->mText);
    // A root is listed under its full path rather than its last part, and with type 8, where an
    // ordinary folder has 2.
    const auto roots = entries(*response.result.find("lsRoots"));
    ASSERT_EQ(1u, roots.size());
    EXPECT_EQ(8u, roots.at(mRoot).type);
    EXPECT_GT(roots.at(mRoot).mtime, 0);

    const std::string data = mRoot + "/data/";
    ASSERT_TRUE(runJob(api, response, [&](auto id, auto r) { return api.lsAsync(data, false, id, r); }))
        << response.message;
    EXPECT_EQ(data, response.result.findPath("ls/path")->mText);
    const auto listed = entries(*response.result.find("ls"));
    // A link whose target lies within the roots has type 5 and the size of its target. One that
    // leads nowhere or outside has type 1 and size 0, so secret-link does not give away the 1000
    // bytes of the file behind it.
    const struct
    {
        const char* name;
        std::uint64_t type;
        std::uint64_t size;
    } expected[] = {
        {"a.txt", 4, 10},      {"a-hard", 4, 10},  {"b.bin", 4, 100},
        {"link-in", 5, 10},    {"abs-in", 5, 10},  {"link-out", 1, 0}, // leads out of the roots: shown as dangling
        {"secret-link", 1, 0}, {"dangling", 1, 0},
    };
    // The folder holds nine names; without "bad\name" eight are left.
    EXPECT_EQ(std::size(expected), listed.size()) << "\".\", \"..\" and names with a backslash are left out";
    for (const auto& e : expected) {
        ASSERT_EQ(1u, listed.count(e.name)) << e.name;
        EXPECT_EQ(e.type, listed.at(e.name).type) << e.name;
        EXPECT_EQ(e.size, listed.at(e.name).size) << e.name;
    }
    // Readable and writable, but not executable: 2 + 4 = 6.
    EXPECT_EQ(2u | 4u, listed.at("a.txt").access);
    EXPECT_GT(listed.at("a.txt").mtime, 0);

    // The folder itself: one entry ".", its path without the trailing "/".
    ASSERT_TRUE(runJob(api, response, [&](auto id, auto r) { return api.lsAsync(data, true, id, r); }));
    EXPECT_EQ(mRoot + "/data", response.result.findPath("ls/path")->mText);
    const auto self = entries(*response.result.find("ls"));
    ASSERT_EQ(1u, self.size());
    EXPECT_EQ(2u, self.at(".").type);
    EXPECT_EQ(2u | 4u | 8u, self.at(".").access);

    // A link to a folder is entered like the folder, its target given as a
    // relative or as an absolute path.
    for (const char* link : {"/data-link/", "/abs-data/"}) {
        ASSERT_TRUE(runJob(api, response, [&](auto id, auto r) { return api.lsAsync(mRoot + link, false, id, r); }))
            << link << ": " << response.message;
        // Comparing the number of entries is enough to see that the link was entered, since asking
        // for the link itself would give one entry and not eight.
        EXPECT_EQ(std::size(expected), entries(*response.result.find("ls")).size()) << link;
    }

    // Without the directory flag the path must name a folder, so a file is an error and not a
    // listing of one.
    EXPECT_FALSE(
        runJob(api, response, [&](auto id, auto r) { return api.lsAsync(mRoot + "/data/a.txt", false, id, r); }));
    EXPECT_EQ("Not a folder: " + mRoot + "/data/a.txt", response.message);
    EXPECT_FALSE(
        runJob(api, response, [&](auto id, auto r) { return api.lsAsync(mRoot + "/missing/", false, id, r); }));
    // The request ended in "/", the message does not: the path is tidied before it is reported.
    EXPECT_EQ("No such file or folder: " + mRoot + "/missing", response.message);

    // A read-only user never sees the writable bit.
    API reader;
    login(reader, "reader");
    ASSERT_TRUE(runJob(reader, response, [&](auto id, auto r) { return reader.lsAsync(data, false, id, r); }));
    // The very file that gave alice 6 gives this user 2. The bit depends on the account, not only
    // on the mode of the file.
    EXPECT_EQ(2u, entries(*response.result.find("ls")).at("a.txt").access);
}

// A folder large enough to be described in slices on several threads: every entry
// comes once, with its own size, and with the access bits that asking each bit
// alone gives (files of every mode, so that a refused read-and-write call is
// asked again bit by bit).
TEST_F(FileSystemTest, LargeFoldersAreListedWholeWithEachEntrysOwnSizeAndAccess)
{
    constexpr int kFiles = 20000;
    // File i gets mode i % 8 of this list, so the first eight files show each mode once.
    constexpr mode_t kModes[] = {0, 0100, 0200, 0400, 0500, 0600, 0700, 0644};
    const std::string many = mRoot + "/many";
    ASSERT_EQ(0, ::mkdir(many.c_str(), 0755));
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = many + "/f" + std::to_string(i);
        // Opened with 0600 whatever the final mode, because ftruncate() needs a descriptor open
        // for writing. The mode is set last and with fchmod(), which the umask does not touch.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << path;
        // Sizes repeat only every 1009 files, so an entry that got the size of a neighbour, or of
        // a file a slice away, is very likely to show. For example f1010 has 1 byte and f19999 has
        // 828.
        ASSERT_EQ(0, ::ftruncate(fd, i % 1009));
        ASSERT_EQ(0, ::fchmod(fd, kModes[i % std::size(kModes)]));
        ::close(fd);
    }
    API api;
    login(api, "alice");
    ApiResponse response;
    ASSERT_TRUE(runJob(api, response, [&](auto id, auto r) { return api.lsAsync(many + "/", false, id, r); }))
        << response.message;
    const zv::JsonNode* files = response.result.findPath("ls/files");
    ASSERT_TRUE(files != nullptr);
    // Has to be checked on the array, since the map made below would hide a name that came twice.
    EXPECT_EQ(static_cast<size_t>(kFiles), files->size()) << "no entry twice";
    const auto listed = entries(*response.result.find("ls"));
    ASSERT_EQ(static_cast<size_t>(kFiles), listed.size());
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i);
        const auto found = listed.find(name);
        ASSERT_TRUE(found != listed.end()) << name;
        ASSERT_EQ(static_cast<std::uint64_t>(i % 1009), found->second.size) << name;
        if (i < static_cast<int>(std::size(kModes))) {
            // The expected bits are asked from the system and not worked out from the mode,
            // because they depend on who runs the test: mode 0500 gives an ordinary owner 2 + 8 =
            // 10, while root may also write and gets 14.
            const std::string path = many + "/" + name;
            std::uint64_t access = 0;
            for (const auto& [bit, value] : {std::pair {R_OK, 2u}, {W_OK, 4u}, {X_OK, 8u}}) {
                if (::faccessat(AT_FDCWD, path.c_str(), bit, AT_EACCESS) == 0)
                    access |= value;
            }
            EXPECT_EQ(access, found->second.access) << name << " mode " << std::oct << kModes[i];
        }
    }
}

// Names that JSON must escape come back byte for byte, in replies that parse: as
// entries, and as the path of the folder listed (names with a backslash or a
// control character are left out of entry lists, since the client cannot carry
// them, but a folder so named is listed under its path).
TEST_F(FileSystemTest, NamesThatJsonEscapesComeBackByteForByte)
{
    const std::string folder = mRoot + "/escapes";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    // The last literal is split because a hex escape takes in every hex digit that follows:
    // "\x01f" would be one character and not \x01 followed by an f.
    const std::vector<std::string> names {"a\"b", "c\\d", std::string("e\x01" "f\x1f")};
    for (const std::string& name : names) {
        ASSERT_EQ(0, ::mkdir((folder + "/" + name).c_str(), 0755)) << name;
        // The file inside has a quote in its name as well, so the reply must escape both the path
        // and an entry. The number is the length of the folder name: 3, 3 and 4.
        writeFile(folder + "/" + name + "/q\"" + std::to_string(name.size()), "x");
    }
    API api;
    login(api, "alice");
    // Lists `path` (the folder itself with `directory`): its entries by name, and the path it answered for.
    const auto list = [&](const std::string& path, bool directory, std::string& shown) {
        ApiResponse response;
        EXPECT_TRUE(runJob(api, response, [&](auto id, auto r) { return api.lsAsync(path, directory, id, r); }))
            << response.message;
        const zv::JsonNode* listing = response.result.find("ls");
        EXPECT_TRUE(response.success && listing != nullptr) << "the reply parses: " << response.message;
        // A missing listing yields an empty path and an empty map, so the checks of the caller
        // fail one by one instead of reading through a null pointer.
        shown = listing != nullptr ? text(*listing, "path") : std::string();
        return listing != nullptr ? entries(*listing) : std::map<std::string, Entry>();
    };
    std::string shown;
    const auto listed = list(folder, false, shown);
    // Of the three folders only the one with the quote is listed; the other two have a backslash
    // or control characters in their names.
    EXPECT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.count(names[0]), 1u);
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        const auto inside = list(path, false, shown);
        EXPECT_EQ(shown, path) << ::testing::PrintToString(name);
        EXPECT_EQ(inside.count("q\"" + std::to_string(name.size())), 1u) << ::testing::PrintToString(name);
        // Asked about the folder itself, the server gives one entry and answers with the path
        // without the "/" that was sent.
        EXPECT_EQ(list(path + "/", true, shown).size(), 1u);
        EXPECT_EQ(shown, path) << ::testing::PrintToString(name);
    }
}

TEST_F(FileSystemTest, DiskUsageCountsEachFileOnceWithoutFollowingLinks)
{
    API api;
    login(api, "alice");
    ApiResponse response;
    // a.txt and its hard link once (10), b.bin (100), the backslash file (1);
    // links, even the one to a 1000-byte file outside, add nothing.
    ASSERT_TRUE(runJob(api, response, [&](auto id, auto r) { return api.duAsync(mRoot + "/", id, r); }))
        << response.message;
    // 10 + 100 + 1 = 111. Counting the hard link again would give 121, and following secret-link
    // would give 1111.
    EXPECT_EQ(111u, response.result.find("du")->value().u);
    ASSERT_TRUE(runJob(api, response, [&](auto id, auto r) { return api.duAsync(mRoot + "/empty/", id, r); }));
    // An empty folder is 0, so folders add nothing of their own to a sum.
    EXPECT_EQ(0u, response.result.find("du")->value().u);
}

// The steps build on each other: the folders made first are moved, then the moved ones removed, so
// a change of order changes what the later checks find.
TEST_F(FileSystemTest, MkdirRmAndMvChangeTheTreeAndReportConflicts)
{
    API api;
    login(api, "alice");
    ApiResponse response;
    const std::string deep = mRoot + "/new/deeper/deepest";
    // The parents new and new/deeper do not exist yet and are made along with the last folder.
    ASSERT_TRUE(api.mkdir(deep + "/", &response)) << response.message;
    EXPECT_TRUE(exists(deep));
    // Making a folder that is already there is an error, even though the result would be the same.
    EXPECT_FALSE(api.mkdir(deep, &response));
    EXPECT_EQ("Folder already exists: " + deep, response.message);

    // Both helpers write to the shared response, so a message has to be checked before the next
    // request replaces it.
    auto mv = [&](const std::string& from, const std::string& to) {
        return runJob(api, response, [&](auto id, auto r) { return api.mvAsync(from, to, id, r); });
    };
    auto rm = [&](const std::string& path) {
        return runJob(api, response, [&](auto id, auto r) { return api.rmAsync(path, id, r); });
    };
    ASSERT_TRUE(mv(mRoot + "/new/", mRoot + "/renamed/")) << response.message;
    EXPECT_TRUE(exists(mRoot + "/renamed/deeper/deepest"));
    EXPECT_FALSE(exists(mRoot + "/new"));
    // An existing folder as the target is refused; the source is not moved into it, as the mv
    // command would do.
    EXPECT_FALSE(mv(mRoot + "/renamed", mRoot + "/data"));
    EXPECT_EQ("Target exists: " + mRoot + "/data", response.message);
    EXPECT_FALSE(mv(mRoot + "/gone", mRoot + "/other"));
    EXPECT_EQ("No such file or folder: " + mRoot + "/gone", response.message);

    // The folder still holds deeper/deepest, so this also shows that rm removes a whole tree.
    ASSERT_TRUE(rm(mRoot + "/renamed/")) << response.message;
    EXPECT_FALSE(exists(mRoot + "/renamed"));
    // A link to a folder is removed itself, even when named with a trailing "/".
    ASSERT_TRUE(rm(mRoot + "/data-link/")) << response.message;
    EXPECT_FALSE(exists(mRoot + "/data-link"));
    // Had the link been followed, the files of data would be gone.
    EXPECT_TRUE(exists(mRoot + "/data/a.txt"));
    // A link that leads out of the roots can be removed; its target stays.
    ASSERT_TRUE(rm(mRoot + "/data/link-out")) << response.message;
    EXPECT_TRUE(exists(mOutside + "/secret.txt"));
    // A served root cannot be removed, not even by a user who may write in it.
    EXPECT_FALSE(rm(mRoot + "/"));
    EXPECT_EQ("Permission denied: " + mRoot, response.message);

    API reader;
    login(reader, "reader");
    // Each lambda has a type of its own, so they are wrapped in std::function to fit in one list.
    // They run only inside the loop, where the result and the message of each are checked.
    for (const auto& attempt :
         {std::function<bool()>([&] { return reader.mkdir(mRoot + "/r", &response); }), std::function<bool()>([&] {
              return runJob(reader, response,
                            [&](auto id, auto r) { return reader.rmAsync(mRoot + "/data/a.txt", id, r); });
          })}) {
        EXPECT_FALSE(attempt());
        EXPECT_EQ(0u, response.message.rfind("Permission denied: ", 0)) << response.message;
    }
    // A refusal alone does not prove that nothing happened, so the tree is checked as well.
    EXPECT_TRUE(exists(mRoot + "/data/a.txt"));
    EXPECT_FALSE(exists(mRoot + "/r"));
}

TEST_F(FileSystemTest, PathsOutsideTheRootsAreRefused)
{
    API api;
    login(api, "alice");
    // Two kinds of refusal. A path that is empty, relative or holds ".." is invalid and is
    // repeated exactly as sent, trailing "/" included. A well-formed path that leads out of the
    // roots, directly or through a link, is reported without the trailing "/".
    const std::string invalid = "Invalid path: ";
    const std::string outside = "Path outside the served roots: ";
    const struct
    {
        const char* request;
        std::string path;
        // Used by the mv cases alone. They try both directions, moving a file out of the roots and
        // bringing one in, and the message names whichever of the two paths is at fault.
        std::string newPath;
        std::string message;
    } cases[] = {
        {"ls", mRoot + "/../outside/", "", invalid + mRoot + "/../outside/"},
        {"ls", "/..", "", invalid + "/.."},
        {"ls", "data", "", invalid + "data"},
        {"ls", "", "", invalid},
        {"ls", mOutside + "/", "", outside + mOutside},
        {"ls", mRoot + "/data/link-out/", "", outside + mRoot + "/data/link-out"},
        {"du", mRoot + "/data/link-out/", "", outside + mRoot + "/data/link-out"},
        {"du", mRoot + "/../outside", "", invalid + mRoot + "/../outside"},
        {"mkdir", mRoot + "/data/link-out/made", "", outside + mRoot + "/data/link-out/made"},
        {"mkdir", mOutside + "/made", "", outside + mOutside + "/made"},
        {"rm", mRoot + "/data/link-out/secret.txt", "", outside + mRoot + "/data/link-out/secret.txt"},
        {"rm", mOutside + "/secret.txt", "", outside + mOutside + "/secret.txt"},
        {"mv", mRoot + "/data/a.txt", mRoot + "/data/link-out/a.txt", outside + mRoot + "/data/link-out/a.txt"},
        {"mv", mRoot + "/data/link-out/secret.txt", mRoot + "/stolen", outside + mRoot + "/data/link-out/secret.txt"},
        {"mv", mRoot + "/data/a.txt", mDir + "/a.txt", outside + mDir + "/a.txt"},
    };
    for (const auto& c : cases) {
        const std::string request = c.request;
        ApiResponse response;
        const bool done = runJob(api, response, [&](auto id, auto r) {
            if (request == "ls")
                return api.lsAsync(c.path, false, id, r);
            if (request == "du")
                return api.duAsync(c.path, id, r);
            if (request == "mkdir")
                return api.mkdirAsync(c.path, id, r);
            if (request == "rm")
                return api.rmAsync(c.path, id, r);
            // Whatever is not named above is treated as mv, so a new kind of request in the table
            // needs a branch of its own.
            return api.mvAsync(c.path, c.newPath, id, r);
        });
        EXPECT_FALSE(done) << request << " " << c.path;
        EXPECT_EQ(c.message, response.message) << request << " " << c.path;
    }
    // Checks on disk that none of the refused requests took effect before it was refused.
    EXPECT_FALSE(exists(mOutside + "/made"));
    EXPECT_TRUE(exists(mOutside + "/secret.txt"));
    EXPECT_TRUE(exists(mRoot + "/data/a.txt"));
    EXPECT_FALSE(exists(mRoot + "/stolen"));

    // A user's own roots narrow the server's.
    API carol;
    // The server serves all of root, but the account of carol lists only root/empty, and that is
    // the one she sees.
    login(carol, "carol");
    ApiResponse response;
    ASSERT_TRUE(runJob(carol, response, [&](auto id, auto r) { return carol.lsRootsAsync(id, r); }));
    EXPECT_EQ(1u, entries(*response.result.find("lsRoots")).count(mRoot + "/empty"));
    EXPECT_FALSE(
        runJob(carol, response, [&](auto id, auto r) { return carol.lsAsync(mRoot + "/data/", false, id, r); }));
    // The folder is served to others, yet she gets the same message as for a path outside the
    // server's roots.
    EXPECT_EQ(outside + mRoot + "/data", response.message);
}
