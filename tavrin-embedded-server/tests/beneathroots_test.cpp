// Walks beneath the roots on a real tree of folders and symbolic links: links that
// stay inside the roots (relative, absolute, through "..", into another root) lead
// where the kernel would lead; links out, ".." out, a root swapped for a link and
// paths outside never reach anything outside, and nothing is made there.

#include "files/beneathroots.h"
#include "files/pathconfinement.h"

#include "serverprocess.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

using namespace servertest;
using zv::tavrin::server::BeneathRoots;
using zv::tavrin::server::PathConfinement;

namespace {

class BeneathRootsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The temporary folder may itself lie behind a link: work with its real path.
        char* real = ::realpath(makeTempDir().c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        mTop = real;
        std::free(real);
        for (const char* folder : {"/r1", "/r1/dir", "/r2", "/r2/sub", "/out", "/r3"})
            ASSERT_EQ(0, ::mkdir((mTop + folder).c_str(), 0755));
        writeFile(mTop + "/r1/dir/file.txt", "one");
        writeFile(mTop + "/r2/sub/two.txt", "two");
        writeFile(mTop + "/out/secret", "secret");
        const std::pair<std::string, std::string> links[] = {
            {"/r1/rel", "dir"},
            {"/r1/abs", mTop + "/r1/dir"},
            {"/r1/up", "../r1/dir"},
            {"/r1/to2", mTop + "/r2/sub"},
            {"/r1/chain", "rel"},
            {"/r1/file-link", "dir/file.txt"},
            {"/r1/dir/back", "../dir/file.txt"},
            {"/r1/dotdot", ".."},
            {"/r1/out-abs", mTop + "/out"},
            {"/r1/out-rel", "../out"},
            {"/r1/loop", "loop"},
            {"/r1/dangling", "missing"},
            {"/r1/dangling-out", mTop + "/out/missing"},
            {"/alias", mTop + "/r1"},
        };
        for (const auto& [path, target] : links)
            ASSERT_EQ(0, ::symlink(target.c_str(), (mTop + path).c_str())) << path;
        mConfinement = std::make_unique<PathConfinement>(
            std::vector<std::string> {mTop + "/alias", mTop + "/r2", mTop + "/r3"});
    }

    BeneathRoots roots() const { return BeneathRoots(*mConfinement); }

    // What an open answered: the real path (relative to mTop) or the error's name.
    std::string outcome(const BeneathRoots::Opened& opened) const
    {
        if (opened.error == BeneathRoots::kOutside)
            return "outside";
        if (!opened.ok())
            return strerrorname_np(opened.error);
        EXPECT_TRUE(opened.fd.valid());
        EXPECT_EQ(0u, opened.path.rfind(mTop + "/", 0)) << opened.path;
        return opened.path.substr(mTop.size());
    }

    std::string mTop;
    std::unique_ptr<PathConfinement> mConfinement;
};

} // namespace

TEST_F(BeneathRootsTest, LinksInsideTheRootsLeadWhereTheKernelWouldAndNoneLeadsOut)
{
    using Final = BeneathRoots::Final;
    const struct
    {
        std::string path;
        Final final;
        const char* expected; // real path below mTop, "outside" or an errno name
    } cases[] = {
        {"/r1/dir/file.txt", Final::Follow, "/r1/dir/file.txt"},
        {"/alias/dir/file.txt", Final::Follow, "/r1/dir/file.txt"}, // a root named through a link
        {"/r1", Final::Follow, "/r1"},
        {"/r1/rel/file.txt", Final::Follow, "/r1/dir/file.txt"},
        {"/r1/abs/file.txt", Final::Follow, "/r1/dir/file.txt"},
        {"/r1/up/file.txt", Final::Follow, "/r1/dir/file.txt"},
        {"/r1/chain/file.txt", Final::Follow, "/r1/dir/file.txt"},
        {"/r1/dir/back", Final::Follow, "/r1/dir/file.txt"},
        {"/r1/dotdot/r1/dir", Final::Follow, "/r1/dir"}, // out by ".." and straight back in
        {"/r1/to2/two.txt", Final::Follow, "/r2/sub/two.txt"},
        {"/r1/file-link", Final::Follow, "/r1/dir/file.txt"},
        {"/r1/file-link", Final::NoFollow, "/r1/file-link"},
        {"/r1/out-abs", Final::NoFollow, "/r1/out-abs"},
        {"/r1/out-abs", Final::Follow, "outside"},
        {"/r1/out-abs/secret", Final::Follow, "outside"},
        {"/r1/out-abs/secret", Final::NoFollow, "outside"},
        {"/r1/out-rel/secret", Final::Follow, "outside"},
        {"/r1/dotdot/out/secret", Final::Follow, "outside"},
        {"/r1/dangling-out", Final::Follow, "outside"},
        {mTop + "/out/secret", Final::Follow, "outside"},
        {mTop, Final::Follow, "outside"},
        {"/", Final::Follow, "outside"},
        {"/r1/dangling", Final::Follow, "ENOENT"},
        {"/r1/loop", Final::Follow, "ELOOP"},
        {"/r1/dir/file.txt/x", Final::Follow, "ENOTDIR"},
    };
    for (const auto& c : cases) {
        const std::string path = c.path.rfind(mTop, 0) == 0 || c.path == "/" ? c.path : mTop + c.path;
        SCOPED_TRACE(path + (c.final == Final::Follow ? " (followed)" : " (not followed)"));
        EXPECT_EQ(c.expected, outcome(roots().open(path, O_PATH, c.final)));
        EXPECT_EQ(std::string(c.expected) == "outside", roots().leadsOut(path, c.final));
    }

    // What was opened is what is read.
    const BeneathRoots::Opened file = roots().open(mTop + "/r1/abs/file.txt", O_RDONLY, Final::NoFollow);
    ASSERT_TRUE(file.ok());
    char text[8] = {};
    EXPECT_EQ(3, ::read(file.fd.get(), text, sizeof text));
    EXPECT_STREQ("one", text);
    // A link in the last component is never opened for reading when not followed.
    EXPECT_EQ("ELOOP", outcome(roots().open(mTop + "/r1/file-link", O_RDONLY, Final::NoFollow)));
}

TEST_F(BeneathRootsTest, ParentsAndMadeFoldersStayInsideTheRoots)
{
    using Missing = BeneathRoots::Missing;
    const struct
    {
        const char* path;
        const char* folder; // real path below mTop, "outside" or an errno name
        const char* name;
    } parents[] = {
        {"/r1/rel/new", "/r1/dir", "new"},
        {"/r1/out-abs", "/r1", "out-abs"}, // the link itself is the last component
        {"/r1/to2/two.txt", "/r2/sub", "two.txt"},
        {"/r1/out-abs/secret", "outside", ""},
        {"/r1", "outside", ""}, // a root's parent
        {"/r1/missing/new", "ENOENT", ""},
    };
    for (const auto& p : parents) {
        SCOPED_TRACE(p.path);
        const BeneathRoots::Parent parent = roots().openParent(mTop + p.path, Missing::Fail);
        EXPECT_EQ(p.folder, outcome(parent.folder));
        EXPECT_EQ(p.name, parent.name);
    }

    const struct
    {
        const char* path;
        const char* expected;
    } made[] = {
        {"/r1/new1/new2", "/r1/new1/new2"},
        {"/r1/abs/new3", "/r1/dir/new3"},
        {"/r1/dangling/new4", "ENOENT"}, // a folder a link names is never made
        {"/r1/out-abs/new5", "outside"},
        {"/r1/dangling-out/new6", "outside"},
        {"/out/new7", "outside"},
    };
    for (const auto& m : made) {
        SCOPED_TRACE(m.path);
        EXPECT_EQ(m.expected, outcome(roots().openFolder(mTop + m.path, Missing::Create)));
    }
    EXPECT_FALSE(exists(mTop + "/r1/missing"));
    EXPECT_EQ((std::vector<std::string> {"/secret"}), listTree(mTop + "/out"));
}

TEST_F(BeneathRootsTest, ARootSwappedForALinkIsNotEntered)
{
    writeFile(mTop + "/r3/mine", "mine");
    ASSERT_EQ("/r3/mine", outcome(roots().open(mTop + "/r3/mine", O_PATH, BeneathRoots::Final::Follow)));
    ASSERT_EQ(0, ::rename((mTop + "/r3").c_str(), (mTop + "/r3-old").c_str()));
    ASSERT_EQ(0, ::symlink((mTop + "/out").c_str(), (mTop + "/r3").c_str()));
    const BeneathRoots::Opened opened = roots().open(mTop + "/r3/secret", O_RDONLY, BeneathRoots::Final::Follow);
    EXPECT_FALSE(opened.ok());
    EXPECT_FALSE(opened.fd.valid());
}
