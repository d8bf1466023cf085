// Event log windows, shared links and manifests: the server-side stores the
// transfer monitor and the links panel read.
#include "jsonwriter.h"
#include "state/eventlog.h"
#include "state/manifeststore.h"
#include "state/sharedlinkstore.h"
#include "transfer/sendscheduler.h"
#include "util/jsonbuild.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <map>
#include <string>
#include <tuple>

using namespace zv::tavrin::server;

namespace {

// Leaves the timestamp alone: the log sets it in append, and the tests compare against the value
// append returns.
Event makeEvent(const std::string& name, const std::string& transfer, const std::string& owner = "u")
{
    Event e;
    e.name = name;
    e.transferId = transfer;
    e.owner = owner;
    return e;
}

// Reduces a window to its stamps, so that one vector comparison checks which events came back and
// in which order.
std::vector<uint64_t> stamps(const std::vector<Event>& events)
{
    std::vector<uint64_t> out;
    for (const auto& e : events)
        out.push_back(e.timestamp);
    return out;
}

} // namespace

TEST(EventLogTest, StampsNeverRepeatAndSkipSnapshotPlusOne)
{
    // A frozen wall clock forces every stamp onto the "last + 1" path.
    EventLog log([] { return uint64_t {1000}; });
    // The order of these three calls is the test. If e1 is 1000 and s1 is 1001, e2 has to be 1003
    // or later, because 1002 is s1 + 1.
    const uint64_t e1 = log.append(makeEvent("transferCreated", "1"));
    const uint64_t s1 = log.snapshotTime();
    const uint64_t e2 = log.append(makeEvent("transferUpdated", "1"));
    EXPECT_GT(s1, e1);
    EXPECT_GT(e2, s1 + 1) << "an event at snapshot + 1 could be delivered twice";

    // The client's step back: (s + 1, s] is empty, then (s, next] has e2 only once.
    EXPECT_TRUE(log.window(s1 + 1, s1, nullptr).empty());
    // Taken after e2, so that it can serve as the inclusive upper bound of a window that holds e2.
    const uint64_t s2 = log.snapshotTime();
    // The lower bound is exclusive, hence e1 - 1 to take e1 in. Both windows share s1 as their
    // border, and each event must turn up on one side of it only.
    EXPECT_EQ(stamps(log.window(e1 - 1, s1, nullptr)), std::vector<uint64_t> {e1});
    EXPECT_EQ(stamps(log.window(s1, s2, nullptr)), std::vector<uint64_t> {e2});
}

TEST(EventLogTest, WindowBoundsAndVisibility)
{
    // The log's clock reads this variable by reference, so assigning to it moves time for the next
    // append.
    uint64_t wall = 5000;
    EventLog log([&] { return wall; });
    const uint64_t a = log.append(makeEvent("transferCreated", "1", "alice"));
    wall = 6000;
    const uint64_t b = log.append(makeEvent("transferCreated", "2", "bob"));
    wall = 7000;
    const uint64_t c = log.append(makeEvent("transferUpdated", "1", "alice"));

    struct Case
    {
        uint64_t after, before;
        std::vector<uint64_t> expected;
    };
    // UINT64_MAX stands for no upper limit. The window from a - 1 to a is the narrowest that holds
    // a: with a at 5000 it is (4999, 5000].
    const Case cases[] = {
        {0, UINT64_MAX, {a, b, c}},
        {a, c, {b, c}}, // after is exclusive, before inclusive
        {a - 1, a, {a}},
        {c, UINT64_MAX, {}},
        {c, a, {}}, // after >= before is an empty answer, not an error
    };
    for (const auto& k : cases) {
        EXPECT_EQ(stamps(log.window(k.after, k.before, nullptr)), k.expected) << k.after << ".." << k.before;
    }
    // The filter sees the whole event, so bob's b drops out of the middle while a and c keep their
    // order. The nullptr used above means no filter.
    auto onlyAlice = [](const Event& e) { return e.owner == "alice"; };
    EXPECT_EQ(stamps(log.window(0, UINT64_MAX, onlyAlice)), (std::vector<uint64_t> {a, c}));
}

TEST(EventLogTest, PruneThinsOldUpdatesButKeepsFinalAndDropsDeletedAfterADay)
{
    // The clock counts microseconds: a step of 1'000'000 is one second.
    uint64_t wall = 1'000'000'000;
    EventLog log([&] { return wall; });
    log.append(makeEvent("transferCreated", "1"));
    for (int i = 0; i < 30; ++i) { // one update a second for 30 s
        wall += 1'000'000;
        log.append(makeEvent("transferUpdated", "1"));
    }
    // An update like the others by name, but the only one with a member. The loop after the prune
    // recognises it by that, since makeEvent adds none.
    Event final = makeEvent("transferUpdated", "1");
    final.members.emplace_back("endTime", uint64_t {wall});
    wall += 1'000'000;
    log.append(final);
    // Gives transfer 2 an event of its own, which the deletion further down must make disappear.
    log.append(makeEvent("transferCreated", "2"));

    // The ULL keeps the product in 64 bits: two hours are 7,200,000,000 microseconds, more than 32
    // bits can hold.
    wall += 2ULL * 3600 * 1'000'000; // two hours later
    log.prune();
    const auto events = log.window(0, UINT64_MAX, nullptr);
    size_t updates = 0;
    bool finalKept = false;
    for (const auto& e : events) {
        if (e.name == "transferUpdated") {
            ++updates;
            finalKept = finalKept || !e.members.empty();
        }
    }
    // 31 updates went in, 30 from the loop and the final one. The final one counts towards the
    // five that may be left.
    EXPECT_LE(updates, 5u);
    EXPECT_TRUE(finalKept);

    // The deletion is reported at the current clock, and only then does time move on by 25 hours,
    // so the prune sees a transfer that was deleted more than a day ago.
    log.transferDeleted("2");
    wall += 25ULL * 3600 * 1'000'000;
    log.prune();
    for (const auto& e : log.window(0, UINT64_MAX, nullptr)) {
        EXPECT_NE(e.transferId, "2");
    }
}

TEST(SharedLinkStoreTest, TokenShapeAndCaseInsensitiveLogin)
{
    SharedLinkStore store;
    // The two zeros are the download limit and the lifetime in seconds. Zero means no bound here:
    // the expiry time stays 0 and the login below is not refused for a used-up limit.
    const SharedLink link = store.create("alice", "7", "", 0, 0, "docs", 100);
    // regex_match has to cover the whole token, so this also fixes its length at 23 characters: 8,
    // 5 and 8 capitals with two dots between them.
    EXPECT_TRUE(std::regex_match(link.token, std::regex("[A-Z]{8}\\.[A-Z]{5}\\.[A-Z]{8}"))) << link.token;
    EXPECT_EQ(link.expiryTime, 0u);
    EXPECT_FALSE(link.passwordRequired);

    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char may hold.
    std::string lower = link.token;
    for (auto& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto r = store.login(lower, "", "", 200);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.session.owner, "alice");
    EXPECT_EQ(r.session.manifestId, "7");
    EXPECT_GE(r.session.sessionId.size(), 32u);
    // This token has the right shape but was not issued by the store, so it gets past any check of
    // form and fails on the lookup.
    EXPECT_EQ(store.login("AAAAAAAA.BBBBB.CCCCCCCC", "", "", 200).message, "Invalid link");
}

TEST(SharedLinkStoreTest, PassphraseExpiryAndDownloadLimitRefuse)
{
    SharedLinkStore store;
    const uint64_t t0 = 1'000'000'000;
    // One download and 60 seconds. The lifetime is given in seconds while times are in
    // microseconds, so the link ends at t0 + 60'000'000.
    const SharedLink link = store.create("alice", "3", "open sesame", 1, 60, "", t0);
    EXPECT_TRUE(link.passwordRequired);
    EXPECT_EQ(link.expiryTime, t0 + 60'000'000);

    EXPECT_EQ(store.login(link.token, "", "", t0).message, "Invalid link passphrase");
    EXPECT_EQ(store.login(link.token, "wrong", "", t0).message, "Invalid link passphrase");
    // The refused attempts before this one leave the link usable: the right passphrase still opens
    // a session at the same time t0.
    auto first = store.login(link.token, "open sesame", "", t0);
    ASSERT_TRUE(first.ok) << first.message;

    std::string error;
    // Downloads are counted when they start, not at login. This start uses up the limit of 1, and
    // the refused second start must not raise the count, which is still 1 below.
    ASSERT_TRUE(store.startDownload(first.session.sessionId, t0, &error)) << error;
    EXPECT_FALSE(store.startDownload(first.session.sessionId, t0, &error)) << "one download per session";
    EXPECT_EQ(store.list("alice").at(0).downloadCount, 1u);

    // Used up: a new session is refused, the running one can still be watched.
    EXPECT_EQ(store.login(link.token, "open sesame", "", t0).message, "Download limit reached");
    EXPECT_TRUE(store.login(link.token, "open sesame", first.session.sessionId, t0).ok);
    // The link is used up here too, yet the message is about the session: when a session id is
    // given, it decides the answer before the download limit does.
    EXPECT_EQ(store.login(link.token, "open sesame", "feedface", t0).message, "Unknown token session");

    // A lifetime of 10 seconds pins the border: the last microsecond before t0 + 10'000'000 still
    // logs in, the expiry time itself does not.
    const SharedLink timed = store.create("alice", "3", "", 0, 10, "", t0);
    EXPECT_TRUE(store.login(timed.token, "", "", t0 + 9'999'999).ok);
    EXPECT_EQ(store.login(timed.token, "", "", t0 + 10'000'000).message, "Link has expired");
}

TEST(SharedLinkStoreTest, DeleteStopsNewDownloadsAndListsByOwner)
{
    SharedLinkStore store;
    const SharedLink a = store.create("alice", "1", "", 0, 0, "", 1);
    store.create("bob", "2", "", 0, 0, "", 2);
    // The session is opened while the link still exists, so the last check can show that removing
    // a link also reaches sessions opened earlier.
    auto s = store.login(a.token, "", "", 3);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(store.list("alice").size(), 1u);
    EXPECT_EQ(store.list("").size(), 2u);
    EXPECT_TRUE(store.manifestInUse("1"));
    // Only the owner's name removes a link. The refused call must leave it in place, or the next
    // removal would find nothing.
    EXPECT_FALSE(store.remove(a.token, "bob")) << "not bob's link";
    EXPECT_TRUE(store.remove(a.token, "alice"));
    // Alice's link was the only one on manifest 1; bob's points to manifest 2 and does not keep 1
    // in use.
    EXPECT_FALSE(store.manifestInUse("1"));
    std::string error;
    // This session has not downloaded anything, so the refusal comes from the link being gone, as
    // the message confirms.
    EXPECT_FALSE(store.startDownload(s.session.sessionId, 4, &error));
    EXPECT_EQ(error, "Invalid link");
}

// GoogleTest makes a new fixture object for each test, so every test has its own directory and
// starts with an empty store.
class ManifestStoreTest : public ::testing::Test
{
protected:
    // Builds a src folder with three files and two symbolic links. The loop link points from sub
    // back to src, so a walk that simply followed it would not end; the outside link leads out of
    // the test's directory.
    void SetUp() override
    {
        // A writable array, not a pointer to a literal, because mkdtemp replaces the six X
        // characters in place.
        char tmpl[] = "/tmp/manifest_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mRoot = tmpl;
        ::mkdir((mRoot + "/src").c_str(), 0755);
        ::mkdir((mRoot + "/src/sub").c_str(), 0755);
        // The files hold 5, 10 and 0 bytes, which gives the 3 files and 15 bytes expected later.
        // Each stream is a temporary that is closed at the end of its statement, so the content is
        // written before a walk starts.
        std::ofstream(mRoot + "/src/a.txt") << "hello";
        std::ofstream(mRoot + "/src/sub/b.bin") << "0123456789";
        std::ofstream(mRoot + "/src/empty");
        ::symlink((mRoot + "/src").c_str(), (mRoot + "/src/sub/loop").c_str());
        ::symlink("/etc/hostname", (mRoot + "/src/outside").c_str());
    }
    // rm removes the symbolic links themselves and does not follow them, so what they point to
    // stays.
    void TearDown() override { std::system(("rm -rf '" + mRoot + "'").c_str()); }

    // The test's own directory is the only served root, which puts /etc/hostname and /etc/passwd
    // outside.
    std::shared_ptr<const PathConfinement> roots() const
    {
        return std::make_shared<const PathConfinement>(std::vector<std::string> {mRoot});
    }

    // A build goes on after create has returned, so the result may be read only after this wait,
    // which ends for failed builds as well as ready ones. The id must come from a successful
    // create, as the result of get is dereferenced unchecked. EXPECT is used because ASSERT cannot
    // return from a function with a result.
    Manifest built(const std::string& id)
    {
        EXPECT_TRUE(mStore.waitBuilt(id, std::chrono::seconds(30)));
        return *mStore.get(id);
    }

    std::string mRoot;
    ManifestStore mStore;
};

TEST_F(ManifestStoreTest, FolderWalkCountsFilesAndStopsAtLinkLoops)
{
    std::string id, error;
    // Both paths end in a slash. The finished manifest lists the target without it, as "/dst/src".
    std::vector<ManifestRequestItem> items {{"/dst/src/", mRoot + "/src/", false, 0, 0, 0}};
    // The request itself is accepted: the bad link only comes to light during the walk, so it is
    // reported in the manifest's state and failure, not in error.
    ASSERT_TRUE(mStore.create("u", "", items, false, true, roots(), &id, &error)) << error;
    // Following links: "outside" leads out of the roots and fails the build.
    Manifest m = built(id);
    EXPECT_EQ(m.state, ManifestState::Failed);
    EXPECT_NE(m.failure.find("outside"), std::string::npos) << m.failure;

    ::unlink((mRoot + "/src/outside").c_str());
    ASSERT_TRUE(mStore.create("u", "", items, false, true, roots(), &id, &error)) << error;
    m = built(id);
    ASSERT_EQ(m.state, ManifestState::Ready) << m.failure;
    // The loop link is still there and links are followed, so these totals also show that src was
    // not counted a second time through it.
    EXPECT_EQ(m.totalFiles, 3u);
    EXPECT_EQ(m.totalSize, 15u);
    EXPECT_EQ(m.items.front().target, "/dst/src");
    EXPECT_EQ(m.items.front().type, ItemType::Folder);

    // Links left out: the loop link disappears, the counts stay.
    ASSERT_TRUE(mStore.create("u", "", items, false, false, roots(), &id, &error)) << error;
    m = built(id);
    EXPECT_EQ(m.totalFiles, 3u);
    for (const auto& item : m.items)
        EXPECT_EQ(item.target.find("loop"), std::string::npos);
}

// Subfolders are walked side by side; the manifest still lists every folder
// before what it holds, in name order, files and subfolders alike.
TEST_F(ManifestStoreTest, FolderWalkListsInNameOrder)
{
    const std::string tree = mRoot + "/tree";
    // The empty name makes the tree folder itself. Parents come before children because mkdir
    // creates one level at a time.
    for (const char* folder : {"", "/d1", "/d2", "/d2/d3", "/d4"}) {
        ASSERT_EQ(0, ::mkdir((tree + folder).c_str(), 0755));
    }
    for (const char* file : {"/a.txt", "/c.txt", "/d1/x", "/d1/y", "/d2/z", "/d2/d3/w", "/e.txt"}) {
        std::ofstream(tree + file) << file;
    }
    std::string id, error;
    ASSERT_TRUE(mStore.create("u", "", {{"/dst/", tree + "/", false, 0, 0, 0}}, false, true, roots(), &id, &error))
        << error;
    const Manifest m = built(id);
    ASSERT_EQ(m.state, ManifestState::Ready) << m.failure;
    std::vector<std::string> targets;
    for (const ManifestItem& item : m.items) {
        // The added slash marks folders, so the comparison checks each item's type along with its
        // place.
        targets.push_back(item.target + (item.type == ItemType::Folder ? "/" : ""));
    }
    // Five folders and seven files. The order holds at each level: d3 and its file w come before
    // z, and the empty d4 is listed too.
    const std::vector<std::string> expected {"/dst/",        "/dst/a.txt", "/dst/c.txt", "/dst/d1/",
                                             "/dst/d1/x",    "/dst/d1/y",  "/dst/d2/",   "/dst/d2/d3/",
                                             "/dst/d2/d3/w", "/dst/d2/z",  "/dst/d4/",   "/dst/e.txt"};
    EXPECT_EQ(targets, expected);
    EXPECT_EQ(m.totalFiles, 7u);
}

TEST_F(ManifestStoreTest, TargetAndSourceRefusals)
{
    struct Case
    {
        std::vector<ManifestRequestItem> items;
        bool relative;
        std::string error;
    };
    const std::string a = mRoot + "/src/a.txt";
    // With relative off a target must start with a slash, with it on it must not. The duplicate
    // pair differs only by a trailing slash, and the second item is the one refused. The last case
    // is a described item: its source is not looked up, yet ".." in it is still refused.
    const Case cases[] = {
        {{{"/x/../y", a, false, 0, 0, 0}}, false, "Invalid target path: /x/../y"},
        {{{"rel", a, false, 0, 0, 0}}, false, "Invalid target path: rel"},
        {{{"/abs", a, false, 0, 0, 0}}, true, "Invalid target path: /abs"},
        {{{"/t/a", a, false, 0, 0, 0}, {"/t/a/", a, false, 0, 0, 0}}, false, "Invalid target path: /t/a/"},
        {{{"/t", "/etc/passwd", false, 0, 0, 0}}, false, "Path outside the served roots: /etc/passwd"},
        {{{"/t", "/x/../etc", true, 4, 1, 0}}, false, "Invalid path: /x/../etc"},
    };
    for (const auto& k : cases) {
        std::string id, error;
        // These refusals come from create itself, so there is no build to wait for.
        EXPECT_FALSE(mStore.create("u", "", k.items, k.relative, true, roots(), &id, &error));
        EXPECT_EQ(error, k.error);
    }
}

TEST_F(ManifestStoreTest, DescribedItemsNeedNoFileSystem)
{
    // The connection test maps a made-up source outside every root.
    std::string id, error;
    // The true marks the item as described. With false, this source would be refused as outside
    // the served roots, like /etc/passwd in the test above.
    std::vector<ManifestRequestItem> items {
        {"/abcdefghijklmnopqrstuvwxyzabcdef", "/zyxwvutsrqponmlkjihgfedcbazyxwvu", true, 4, 262144, 0}};
    ASSERT_TRUE(mStore.create("u", "", items, false, true, roots(), &id, &error)) << error;
    const Manifest m = built(id);
    ASSERT_EQ(m.state, ManifestState::Ready);
    // The totals come from the request alone: one item with the stated size of 262144.
    EXPECT_EQ(m.totalFiles, 1u);
    EXPECT_EQ(m.totalSize, 262144u);
    EXPECT_TRUE(m.items.at(0).described);
}

// A manifest counts against its owner's caps from its request on, not only
// once its build has ended: requests that follow each other faster than the
// builds end are held to the same caps as slow ones.
TEST(ManifestCapsTest, ManifestsStillBuildingCountAgainstTheCaps)
{
    // Long names make the paths dominate the size: 20 items with two paths of about 204 characters
    // come to some 8,200 bytes of the 11,000 per manifest.
    const std::string name(200, 'n');
    std::vector<ManifestRequestItem> items;
    for (int i = 0; i < 20; ++i) {
        // Described items need no files on disk, which is why create can be given nullptr for the
        // roots below.
        items.push_back({"/t/" + name + std::to_string(i), "/s/" + name + std::to_string(i), true, 4, 1, 0});
    }
    struct Case
    {
        ManifestCaps caps;
        std::string refusal;
    };
    // Each case sets one cap and leaves the others at their defaults, so the refusal shows which
    // cap was hit.
    ManifestCaps bytes;
    bytes.stateBytes = 120000; // ten of about 11,000 bytes
    ManifestCaps itemCount;
    itemCount.items = 200; // ten of 20 items
    for (const Case& k : {Case {bytes, "Too many manifests: at most 120000 bytes"},
                          Case {itemCount, "Too many manifest items: at most 200"}}) {
        // A new store for each case, so that manifests of the first do not count in the second.
        ManifestStore store(k.caps);
        std::vector<std::string> made;
        std::string id, error;
        // Nothing waits for a build here, so earlier manifests may still be building when the next
        // is asked for. The bound of 100 ends the loop if no cap refuses.
        while (made.size() < 100 && store.create("u", "", items, false, true, nullptr, &id, &error)) {
            made.push_back(id);
        }
        // Reaching the item cap exactly is allowed: ten manifests make 200 items, and the eleventh
        // would make 220.
        EXPECT_EQ(made.size(), 10u) << k.refusal;
        // rfind with position 0 tests for a prefix, so the message may go on after the number.
        EXPECT_EQ(error.rfind(k.refusal, 0), 0u) << error;
        for (const std::string& built : made) {
            ASSERT_TRUE(store.waitBuilt(built, std::chrono::seconds(60)));
            EXPECT_EQ(store.get(built)->state, ManifestState::Ready) << "every one let in fits";
        }
    }
}

namespace {

// Lets each transfer whose turn it is send one block; returns blocks per id.
std::map<std::string, int> runRounds(SendScheduler& s, const std::vector<std::tuple<std::string, double, int>>& who,
                                     int rounds)
{
    std::map<std::string, int> sent;
    for (int r = 0; r < rounds; ++r) {
        for (const auto& [id, lane, priority] : who) {
            // Asking and sending are separate steps: each granted turn must be reported with sent,
            // or the scheduler would not know that a block went out. Within a round, transfers ask
            // in the order of the list.
            if (s.mayGo(id, lane, priority)) {
                s.sent(id);
                ++sent[id];
            }
        }
    }
    return sent;
}

} // namespace

TEST(SendSchedulerTest, LowerLanesGoFirstUntilTheyFallIdle)
{
    // The clock stands still during the rounds, so no transfer falls idle unless the test moves
    // it.
    SendScheduler::Clock::time_point now {};
    SendScheduler s([&] { return now; });
    auto sent = runRounds(s, {{"urgent", 1, 100}, {"bulk", 10, 100}}, 50);
    EXPECT_EQ(sent["urgent"], 50);
    // A transfer that never got a turn is missing from the map, and the lookup then yields 0.
    EXPECT_EQ(sent["bulk"], 0);
    // The urgent transfer stops asking (suspended, or held by its cap).
    now += SendScheduler::kIdleAfter + std::chrono::milliseconds(1);
    // Time is now 1 ms past kIdleAfter since urgent last asked, so its lower lane no longer holds
    // bulk back.
    sent = runRounds(s, {{"bulk", 10, 100}}, 10);
    EXPECT_EQ(sent["bulk"], 10);
}

TEST(SendSchedulerTest, OneLaneSharesByPriorityAndNewcomersDoNotJumpTheQueue)
{
    SendScheduler::Clock::time_point now {};
    SendScheduler s([&] { return now; });
    // Priorities of 300 and 100 should share the lane 3 to 1; the limits of 2.5 and 3.5 leave room
    // for rounding at the start and end.
    auto sent = runRounds(s, {{"a", 5, 300}, {"b", 5, 100}}, 400);
    const double ratio = static_cast<double>(sent["a"]) / sent["b"];
    EXPECT_GT(ratio, 2.5);
    EXPECT_LT(ratio, 3.5);

    // "c" arrives late with the same priority as "b": from then on they alternate.
    sent = runRounds(s, {{"b", 5, 100}, {"c", 5, 100}}, 40);
    EXPECT_NEAR(sent["b"], sent["c"], 2);
}

// What a manifest is charged is never less than its owner's state file holds:
// the longest numbers, and names that the writer escapes (a control character
// in six bytes, a quote or backslash in two) or leaves as they are.
TEST(ManifestStateBytesTest, TheChargeCoversWhatTheStateFileHolds)
{
    // Fifty control characters at the end make escaping weigh heavily: 50 bytes in memory become
    // 300 in the file. The two bytes before them form one UTF-8 letter.
    const std::string awkward = std::string("\x01\x1f\"\\/\t") + "\xc3\xa9" + std::string(50, '\x02');
    zv::JsonNode items = json::array();
    // A plain file, a folder and a described item, so that both values of each flag are written.
    for (const auto& [folder, described] : {std::pair {false, false}, {true, false}, {false, true}}) {
        zv::JsonNode item = json::object();
        json::set(item, "target", "/t/" + awkward);
        json::set(item, "source", "/s/" + awkward);
        json::set(item, "folder", folder);
        // The widest values in text: 20 digits here, 10 for the mode, and a minus sign with 19
        // digits for mtime, as long as INT64_MIN itself.
        json::set(item, "size", UINT64_MAX);
        json::set(item, "mode", static_cast<uint64_t>(UINT32_MAX));
        json::set(item, "mtime", INT64_MIN + 1);
        json::set(item, "described", described);
        json::append(items, std::move(item));
    }
    zv::JsonNode manifest = json::object();
    json::set(manifest, "manifestId", std::to_string(UINT64_MAX));
    json::set(manifest, "owner", awkward);
    json::set(manifest, "tokenSession", awkward);
    json::set(manifest, "failure", "");
    json::set(manifest, "items", std::move(items));
    zv::JsonNode manifests = json::array();
    json::append(manifests, std::move(manifest));
    zv::JsonNode state = json::object();
    json::set(state, "manifests", std::move(manifests));
    ManifestStore store;
    // Loading a state brings in these names and numbers directly, with no request or build
    // involved.
    store.loadState(state);
    const std::optional<Manifest> loaded = store.get(std::to_string(UINT64_MAX));
    ASSERT_TRUE(loaded.has_value());
    zv::JsonWriter writer(zv::JsonWriter::Layout::Compact);
    // The state is saved per owner, so the awkward name has to survive loading unchanged to find
    // the manifest again.
    writer << store.saveState(awkward);
    const std::string written = writer.text();
    // Shows that the writer really did escape; otherwise the size comparison would not cover the
    // growth from one byte to six.
    EXPECT_NE(written.find("\\u0001"), std::string::npos) << written;
    EXPECT_LE(written.size(), ManifestStore::stateBytesOf(*loaded));
    // Together with the line above, this holds the charge between the written size and 200 bytes
    // more: for 3,000 bytes written, from 3,000 to 3,200.
    EXPECT_GE(written.size() + 200, ManifestStore::stateBytesOf(*loaded)) << "and not far above it";
}
