// State files: atomic replacement, private modes, and what a crash or a stranger
// can leave in the state folder.

#include "state/statefile.h"
#include "state/userstatefiles.h"

#include "serverprocess.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using servertest::readFile;
using zv::tavrin::server::StateFile;

namespace {

mode_t modeOf(const std::string& path)
{
    struct stat st
    { };
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(StateFileTest, ReplacesWholeFilesPrivatelyWhateverACrashLeftBehind)
{
    const std::string dir = servertest::makeTempDir();
    const std::string path = dir + "/links.json";
    const StateFile file(path);
    std::string error;

    servertest::writeFile(path, "old contents, readable by all", 0644);
    // A crash between creating and renaming leaves the temporary file; a planted
    // link in its place must not redirect the write.
    const std::string victim = dir + "/victim";
    servertest::writeFile(victim, "untouched", 0644);
    ASSERT_EQ(0, ::symlink(victim.c_str(), (path + ".tmp").c_str()));

    ASSERT_TRUE(file.write("{\"links\": []}", &error)) << error;
    EXPECT_EQ(readFile(path), "{\"links\": []}");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(readFile(victim), "untouched");
    EXPECT_EQ(modeOf(path + ".tmp"), 0u) << "no temporary file stays";

    std::string text;
    EXPECT_EQ(file.read(&text, &error), StateFile::ReadResult::Read);
    EXPECT_EQ(text, "{\"links\": []}");
}

TEST(StateFileTest, ReadTellsMissingFromUnreadable)
{
    const std::string dir = servertest::makeTempDir();
    ASSERT_EQ(0, ::mkdir((dir + "/folder.json").c_str(), 0700));
    ASSERT_EQ(0, ::symlink("/etc/hostname", (dir + "/link.json").c_str()));
    ASSERT_EQ(0, ::mkfifo((dir + "/fifo.json").c_str(), 0600)); // must not wait for a writer
    struct Case
    {
        const char* name;
        StateFile::ReadResult expected;
    };
    for (const Case& c :
         {Case {"absent.json", StateFile::ReadResult::Missing}, Case {"folder.json", StateFile::ReadResult::Failed},
          Case {"link.json", StateFile::ReadResult::Failed}, Case {"fifo.json", StateFile::ReadResult::Failed}}) {
        std::string text;
        std::string error;
        EXPECT_EQ(StateFile(dir + "/" + c.name).read(&text, &error), c.expected) << c.name;
        EXPECT_EQ(error.empty(), c.expected == StateFile::ReadResult::Missing) << c.name << ": " << error;
    }
    std::string error;
    EXPECT_FALSE(StateFile(dir + "/no-such-folder/x.json").write("{}", &error));
    EXPECT_FALSE(error.empty());
}

// Nothing is written that the next start would refuse to read: the file stays
// as it was.
TEST(StateFileTest, NothingIsWrittenLargerThanIsRead)
{
    const std::string path = servertest::makeTempDir() + "/manifests.json";
    servertest::writeFile(path, "{\"manifests\": []}", 0600);
    std::string error;
    EXPECT_FALSE(StateFile(path).write(std::string(static_cast<size_t>(StateFile::kMaximumSize) + 1, ' '), &error));
    EXPECT_NE(error.find("larger than a state file may be"), std::string::npos) << error;
    EXPECT_EQ(readFile(path), "{\"manifests\": []}");
}

// What a save cut short (a server killed while writing) left goes at the next
// start, whatever file it was for, and a user's with that user's file; what is
// no regular file, or not named *.tmp, stays.
TEST(StateFileTest, WritesCutShortGoAtStartAndWithTheirUsersFile)
{
    const std::string dir = servertest::makeTempDir();
    const std::string state = dir + "/state";
    ASSERT_EQ(0, ::mkdir(state.c_str(), 0700));
    const zv::tavrin::server::UserStateFiles manifests(state, "manifests");
    const std::string left[] = {manifests.pathOf("bob") + ".tmp", state + "/transfers.json.tmp",
                                state + "/server-id.tmp"};
    for (const std::string& path : left)
        servertest::writeFile(path, "{\"cut", 0600);
    ASSERT_EQ(0, ::mkdir((state + "/folder.tmp").c_str(), 0700));
    servertest::writeFile(state + "/notes.tmpl", "kept", 0600);
    ASSERT_EQ(0, ::mkdir((dir + "/root").c_str(), 0755));
    servertest::ServerProcess server;
    ASSERT_TRUE(
        server.start({"standalone", "--listen", "127.0.0.1:0", "--root", dir + "/root", "--users",
                      servertest::writeUsersFile(dir, {{"bob", "bob-pw", false, false, {}}}), "--state-dir", state},
                     {}, 1));
    for (const std::string& path : left)
        EXPECT_EQ(modeOf(path), 0u) << path;
    EXPECT_NE(modeOf(state + "/folder.tmp"), 0u);
    EXPECT_EQ(readFile(state + "/notes.tmpl"), "kept");

    const std::string cut = manifests.pathOf("alice") + ".tmp";
    servertest::writeFile(manifests.pathOf("alice"), "{}", 0600);
    servertest::writeFile(cut, "{\"cut", 0600);
    std::string error;
    ASSERT_TRUE(manifests.save("alice", "", &error)) << error;
    EXPECT_EQ(modeOf(manifests.pathOf("alice")), 0u);
    EXPECT_EQ(modeOf(cut), 0u) << "a user's temporary file goes with the user's file";
}

} // namespace
