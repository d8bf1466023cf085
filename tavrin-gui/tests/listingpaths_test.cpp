// The small shared pieces of send and receive: joining listed names, the path form
// sent to servers, the lexical clean-up of typed paths, element-wise prefixes, the
// listing reader and the drag text.
#include "api.h"
#include "jsonreader.h"
#include "logcapture.h"
#include "sendreceive/filedragtext.h"
#include "sendreceive/lsentry.h"
#include "transferstart/filetypebits.h"
#include "transferstart/remotepath.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using boost::filesystem::path;

ApiResponse response(const std::string& json)
{
    zv::JsonReader reader;
    reader.parse(json);
    ApiResponse parsed;
    zv::tavrin::API::parseResponse(*reader.root(), parsed);
    return parsed;
}

TEST(JoinListingPath, OneSeparatorWhereEitherSideHasOne)
{
    const struct
    {
        const char* folder;
        const char* name;
        const char* joined;
    } cases[] = {
        {"/in/", "/a.txt", "/in/a.txt"}, // both: one "/" remains
        {"/in/", "a.txt", "/in/a.txt"},
        {"/in", "/a.txt", "/in/a.txt"},
        {"/in", "a.txt", "/in/a.txt"},
        {"", "/srv/data", "/srv/data"}, // a roots listing names full paths
        {"/in", "", "/in"},
        {"/", "etc", "/etc"},
        {"/in", "..hidden", "/in/..hidden"},
    };
    // The form into a reused text leaves nothing of what it held.
    std::string reused = "/a/longer/text/than/any/of/the/cases";
    for (const auto& c : cases) {
        EXPECT_EQ(c.joined, joinListingPath(c.folder, c.name)) << c.folder << " + " << c.name;
        joinListingPath(c.folder, c.name, reused);
        EXPECT_EQ(c.joined, reused) << c.folder << " + " << c.name;
    }
}

TEST(NormalizeApiPath, FoldersEndInOneSeparatorEverythingElseInNone)
{
    using namespace FileTypeBits;
    const struct
    {
        const char* input;
        std::uint16_t type;
        const char* sent;
    } cases[] = {
        {"/", Folder, "/"},
        {"", Folder, "/"},
        {"/data/in", Folder, "/data/in/"},
        {"/data/in/", Folder, "/data/in/"},
        {"/data///in//", Folder, "/data/in/"},
        {"/data/./x/../in", Folder, "/data/./x/../in/"}, // inner dots are the server's business
        {"/data/a.txt", File, "/data/a.txt"},
        {"/data/a.txt/", File, "/data/a.txt"},
        {"/data/link/", Link | Folder, "/data/link"}, // a link to a folder names the link itself
        {"/data/link", Link, "/data/link"},
        {"relative/dir", Folder, "relative/dir/"},
        {"//host/share/dir/", Folder, "//host/share/dir/"}, // a network root name stays in front
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.sent, normalizeApiPath(path(c.input), c.type).generic_string()) << c.input << " type " << c.type;
}

TEST(NormalizeLexically, DotsAreResolvedWithoutClimbingAboveTheStart)
{
    const struct
    {
        const char* input;
        const char* clean;
    } cases[] = {
        {"a/b/../c", "a/c"}, {"a/./b/", "a/b"}, {"../../a", "a"}, {"a/../../b", "b"}, {"..", ""}, {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.clean, normalizeLexically(path(c.input)).generic_string()) << c.input;
}

TEST(IsElementPrefix, WholeElementsAndCaseCount)
{
    EXPECT_TRUE(isElementPrefix(path("/a"), path("/a/f.txt")));
    EXPECT_TRUE(isElementPrefix(path("/a"), path("/a")));
    EXPECT_FALSE(isElementPrefix(path("/a"), path("/ab/f.txt")));
    EXPECT_FALSE(isElementPrefix(path("/a"), path("/A/f.txt")));
    EXPECT_FALSE(isElementPrefix(path("/a/b"), path("/a")));
}

// The folder a drop's receive credential is bound to: never below any target's folder.
TEST(CommonParentFolder, TheDeepestFolderHoldingEveryTarget)
{
    const struct
    {
        std::vector<path> targets;
        std::string folder;
    } cases[] = {
        {{path("/home/u/in/a.bin"), path("/home/u/in/tree/")}, "/home/u/in"},
        {{path("/home/u/in/tree/")}, "/home/u/in"},
        {{path("/home/u/in/tree")}, "/home/u/in"},
        {{path("/home/u/in/a.bin"), path("/home/u/inbox/b.bin")}, "/home/u"},
        {{path("/a/x"), path("/b/y")}, "/"},
        {{path("/top.bin")}, "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(commonParentFolder(c.targets), c.folder) << c.targets.front();
}

// A drop's targets as its credential lists them must be the names the sending server
// gives the items, or the receiver refuses them.
TEST(ItemTargetPath, TheNameTheSendingServerGivesTheItem)
{
    const struct
    {
        const char* target;
        const char* item;
    } cases[] = {
        {"/home/u/in/tree/", "/home/u/in/tree"},
        {"/home/u//in/./a.bin", "/home/u/in/a.bin"},
        {"/home/u/in/.dot", "/home/u/in/.dot"},
        {"rel/tree/", "rel/tree"},
        {"/", "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(itemTargetPath(path(c.target)), c.item) << c.target;
}

TEST(ParseLsResult, EntriesInOrderWithTheirFields)
{
    const ApiResponse listed = response(R"({"success": true, "message": "", "return": {"ls": {"path": "/in/", "files": [
        {"name": "data", "type": 2, "size": 0, "mtime": 1700000000, "access": 14},
        {"name": "/a.txt", "type": 4, "size": 10, "mtime": 4102444800, "access": 6},
        {"name": ".", "type": 2, "size": 0, "mtime": 5, "access": 14},
        {"name": "odd", "type": 65541, "size": 18446744073709551615, "mtime": -3, "access": 0}]}}})");
    LsEntries entries;
    std::size_t leftOut = 0;
    EXPECT_TRUE(parseLsResult("ls", entries, listed, &leftOut));
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ(1u, leftOut); // "." is the listed folder, no entry of it

    // Described by itself, the folder is its entry ".".
    const ApiResponse itself = response(R"({"success": true, "message": "", "return": {"ls": {"path": "/in/made/",
        "files": [{"name": ".", "type": 2}]}}})");
    LsEntries described;
    EXPECT_TRUE(parseLsResult("ls", described, itself, nullptr, LsAnswer::Itself));
    ASSERT_EQ(1u, described.size());
    EXPECT_EQ("/in/made/", described[0].path.string());
    EXPECT_EQ("/in/data", entries[0].path.string());
    EXPECT_EQ(FileTypeBits::Folder, entries[0].type);
    EXPECT_EQ(14, entries[0].access);
    EXPECT_EQ("/in/a.txt", entries[1].path.string());
    EXPECT_EQ(10u, entries[1].size);
    EXPECT_EQ(4102444800, entries[1].mtime); // beyond 2038
    EXPECT_EQ(5u, entries[2].type); // the low 16 bits of the type
    EXPECT_EQ(UINT64_MAX, entries[2].size);
    EXPECT_EQ(-3, entries[2].mtime);
}

TEST(ParseLsResult, AnEntryLackingAFieldTakesTheDefaultNotItsNeighboursValue)
{
    const ApiResponse listed = response(R"({"success": true, "message": "", "return": {"lsRoots": {"path": "",
        "files": [{"name": "/srv", "type": 8, "size": 7, "mtime": 9, "access": 14}, {"name": "/mnt"}, 42]}}})");
    LsEntries entries;
    EXPECT_TRUE(parseLsResult("lsRoots", entries, listed));
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ("/srv", entries[0].path.string());
    for (const LsEntry* entry : {&entries[1], &entries[2]}) {
        EXPECT_EQ(0, entry->type);
        EXPECT_EQ(0u, entry->size);
        EXPECT_EQ(0, entry->mtime);
        EXPECT_EQ(0, entry->access);
    }
    EXPECT_EQ("/mnt", entries[1].path.string());
    EXPECT_EQ("", entries[2].path.string());
}

TEST(ParseLsResult, MissingOrMalformedListingsGiveNoEntriesAndTheSuccessFlag)
{
    LogCapture log;
    const struct
    {
        const char* json;
        bool success;
    } cases[] = {
        {R"({"success": true, "message": "", "return": {}})", true},
        {R"({"success": true, "message": "", "return": {"ls": []}})", true},
        {R"({"success": true, "message": "", "return": {"ls": {"path": "/x"}}})", true},
        {R"({"success": true, "message": "", "return": {"ls": {"path": "/x", "files": {"a": 1}}}})", true},
        {R"({"success": false, "message": "Not a folder: /x"})", false},
    };
    for (const auto& c : cases) {
        LsEntries entries;
        EXPECT_EQ(c.success, parseLsResult("ls", entries, response(c.json))) << c.json;
        EXPECT_TRUE(entries.empty()) << c.json;
    }
}

// Entries a folder cannot hold are left out and counted; roots are full paths and
// only the length bound applies to them.
TEST(ParseLsResult, OverLongAndMalformedNamesAreLeftOutAndCounted)
{
    const std::string longest(kMaxListedNameBytes, 'n');
    const std::string tooLong(kMaxListedNameBytes + 1, 'n');
    const struct
    {
        std::string key;
        std::string name;
        bool kept;
    } cases[] = {
        {"ls", longest, true},     {"ls", tooLong, false}, {"ls", "a/b", false},     {"ls", "b/", false},
        {"ls", "..", false},       {"ls", "", false},      {"ls", "/", false},       {"ls", "/lead", true},
        {"ls", "...", true},       {"ls", ".", false},     {"ls", "/.", false},      {"ls", "/..", false},
        {"ls", ".hidden", true},   {"lsRoots", "/srv/a", true}, {"lsRoots", "/" + tooLong, false},
    };
    for (const auto& c : cases) {
        const ApiResponse listed = response("{\"success\": true, \"message\": \"\", \"return\": {\"" + c.key
                                            + "\": {\"path\": \"/in/\", \"files\": [{\"name\": \"" + c.name
                                            + "\"}, {\"name\": \"kept\"}]}}}");
        LsEntries entries;
        std::size_t leftOut = 7; // added to
        EXPECT_TRUE(parseLsResult(c.key, entries, listed, &leftOut));
        EXPECT_EQ(c.kept ? 2u : 1u, entries.size()) << c.key << " " << c.name.substr(0, 20);
        EXPECT_EQ(c.kept ? 7u : 8u, leftOut) << c.key << " " << c.name.substr(0, 20);
    }
}

TEST(OrderAsShown, GroupsThenNamesInByteOrderAsAPlainSortOfTheNames)
{
    const std::uint16_t folder = FileTypeBits::Folder;
    const std::uint16_t file = FileTypeBits::File;
    const std::uint16_t folderLink = FileTypeBits::Folder | FileTypeBits::Link;
    const std::uint16_t dangling = FileTypeBits::Link;
    LsEntries entries;
    const auto add = [&entries](const std::string& text, std::uint16_t type, std::int64_t mtime = 0) {
        LsEntry entry;
        entry.path = path(text);
        entry.type = type;
        entry.mtime = mtime;
        entries.push_back(entry);
    };
    // Names that share their first 16 bytes and differ after them, or in length only;
    // bytes above 0x7F after plain ones; links among their targets' kind; a name twice.
    add("/in/entry-0000000000-b.dat", file);
    add("/in/entry-0000000000-a.dat", file);
    add("/in/entry-0000000000", file);
    add("/in/entry-000000000", file);
    add("/in/\xc3\xa9t\xc3\xa9", file);
    add("/in/zeta", file);
    add("/in/same", file, 1);
    add("/in/same", file, 2);
    add("/in/b", folderLink);
    add("/in/c", folder);
    add("/in/a", folder);
    add("/in/gone", dangling);
    add("/in/sub/", folder); // a path of no plain "folder/name" form: "." by the path's rules
    orderAsShown(entries);

    std::vector<std::string> shown;
    for (const LsEntry& entry : entries)
        shown.push_back(entry.path.string());
    const std::vector<std::string> expected {"/in/gone",
                                             "/in/sub/",
                                             "/in/a",
                                             "/in/b",
                                             "/in/c", // links to nothing, then folders
                                             "/in/entry-000000000",
                                             "/in/entry-0000000000",
                                             "/in/entry-0000000000-a.dat",
                                             "/in/entry-0000000000-b.dat",
                                             "/in/same",
                                             "/in/same",
                                             "/in/zeta",
                                             "/in/\xc3\xa9t\xc3\xa9"};
    EXPECT_EQ(expected, shown);
    EXPECT_EQ(1, entries[9].mtime); // the same name twice keeps the order given
    EXPECT_EQ(2, entries[10].mtime);
}

TEST(FileDragText, LinesRoundTripAndShortLinesAreSkipped)
{
    FileDragText drag;
    drag.lines.append(
        {QStringLiteral("/srv/data/in"), QStringLiteral("/data/in"), FileTypeBits::Folder, 0, 1700000000, 14});
    drag.lines.append({QStringLiteral("/srv/data/a b.txt"), QStringLiteral("/data/a b.txt"), FileTypeBits::File,
                       UINT64_MAX, 4102444800, 6});
    const QString text = drag.toText();
    EXPECT_EQ("/srv/data/in\t/data/in\t2\t0\t1700000000\t14\n"
              "/srv/data/a b.txt\t/data/a b.txt\t4\t18446744073709551615\t4102444800\t6\n",
              text.toStdString());

    const FileDragText read = FileDragText::fromText(text);
    ASSERT_EQ(2, read.lines.size());
    EXPECT_EQ(drag.lines[1].fullPath, read.lines[1].fullPath);
    EXPECT_EQ(UINT64_MAX, read.lines[1].size);
    EXPECT_EQ(4102444800u, read.lines[1].mtime);
    EXPECT_EQ(6, read.lines[1].access);

    // No final line feed; a line of four fields; a line without the access field.
    const FileDragText loose =
        FileDragText::fromText(QStringLiteral("/a\t/a\t2\t0\n/b\t/b\t4\t3\t9\n/c\t/c\t4\t1\t2\t6"));
    ASSERT_EQ(2, loose.lines.size());
    EXPECT_EQ(QStringLiteral("/b"), loose.lines[0].fullPath);
    EXPECT_EQ(0, loose.lines[0].access);
    EXPECT_EQ(QStringLiteral("/c"), loose.lines[1].fullPath);
    EXPECT_EQ(6, loose.lines[1].access);

    // A tab inside a path shifts the fields of its row: the format cannot carry it.
    const FileDragText tabbed = FileDragText::fromText(QStringLiteral("/x\ty\t/x\ty\t4\t1\t2\t6\n"));
    ASSERT_EQ(1, tabbed.lines.size());
    EXPECT_NE(QStringLiteral("/x\ty"), tabbed.lines[0].fullPath);
}

} // namespace
