// ReceiveCredentials and ReceiveScope on their own: binding to the first
// transfer and to no other credential's, ending (with its transfer, revoked,
// unused, idle) as "gone" rather than "wrong", the caps per user, what a
// scope opens, and the state folder's record.

#include "jsonreader.h"
#include "jsonwriter.h"
#include "state/receivecredentials.h"
#include "state/receivescope.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

using zv::tavrin::server::ReceiveCredentials;
using zv::tavrin::server::ReceiveScope;
using Verdict = ReceiveCredentials::Admission::Verdict;

namespace {

// Wraps authenticate() for checks that need only the verdict; tests that look at the account or
// scope call authenticate() themselves. An empty password stands for the issued one, so this
// helper cannot try an empty secret.
Verdict logIn(ReceiveCredentials& credentials, const ReceiveCredentials::Issued& issued, const std::string& transferId,
              const std::string& password = {}, const std::string& sender = "sender-1")
{
    const std::string secret = password.empty() ? issued.password : password;
    return credentials.authenticate({issued.userName, secret, sender, transferId}).verdict;
}

// The scope lists a single file, so opening anything else beneath /home/bob would need another
// rule, such as a folder that leads to the file.
ReceiveScope oneFile()
{
    return ReceiveScope::exact("/home/bob", {"/home/bob/report.pdf"});
}

} // namespace

// The steps share one store and build on each other: the first admission binds the credential to
// sender-1 and transfer 1, and the refusals after it depend on that binding.
TEST(ReceiveCredentials, OpenOnlyTheirFirstTransferUntilItEnds)
{
    ReceiveCredentials credentials;
    const ReceiveCredentials::Issued issued = credentials.issue("bob", oneFile());
    // A wrong secret comes first, so the admission that follows also shows that a failed attempt
    // does not use up the credential.
    EXPECT_EQ(logIn(credentials, issued, "1", issued.password + "x"), Verdict::Refused);
    const auto admission = credentials.authenticate({issued.userName, issued.password, "sender-1", "1"});
    ASSERT_EQ(admission.verdict, Verdict::Admitted);
    EXPECT_EQ(admission.account.userName, "bob");
    EXPECT_FALSE(admission.account.readOnly);
    // ASSERT rather than EXPECT, because the next check dereferences the scope and must not run on
    // null.
    ASSERT_NE(admission.scope, nullptr);
    EXPECT_TRUE(admission.scope->opens("/home/bob/report.pdf", false));
    EXPECT_EQ(logIn(credentials, issued, "1"), Verdict::Admitted) << "a reconnect of the same transfer";
    EXPECT_EQ(logIn(credentials, issued, "2"), Verdict::Refused) << "another transfer";
    EXPECT_EQ(logIn(credentials, issued, "1", {}, "sender-2"), Verdict::Refused) << "another sender";

    // Another credential of the same user cannot take over the transfer.
    const ReceiveCredentials::Issued other = credentials.issue("bob", oneFile());
    // This credential is still unbound, so the refusal comes from transfer 1 being held by another
    // one. Its admission to transfer 3 right after shows that the refusal neither bound nor spent
    // it.
    EXPECT_EQ(logIn(credentials, other, "1"), Verdict::Refused);
    EXPECT_EQ(logIn(credentials, other, "3"), Verdict::Admitted);

    // finished() takes the credential's own user name, not bob's, so only this one ends and the
    // other stays live.
    credentials.finished(issued.userName);
    EXPECT_EQ(logIn(credentials, issued, "1"), Verdict::Gone) << "its sender learns that it ended";
    EXPECT_EQ(logIn(credentials, issued, "1", "guess"), Verdict::Refused) << "a guesser learns nothing";
    // The list names only the credential that ended; the live one bound to transfer 3 must not
    // appear in it.
    const std::vector<std::string> ended = credentials.takeEnded();
    EXPECT_EQ(ended, std::vector<std::string> {issued.userName});
    EXPECT_EQ(logIn(credentials, other, "1"), Verdict::Refused) << "an ended credential still holds its transfer";

    // Bound to no folder: read-only, for transfers that write nothing.
    const ReceiveCredentials::Issued test = credentials.issue("bob", ReceiveScope());
    const auto tester = credentials.authenticate({test.userName, test.password, "sender-1", "4"});
    ASSERT_EQ(tester.verdict, Verdict::Admitted);
    EXPECT_TRUE(tester.account.readOnly);
    EXPECT_EQ(tester.account.confinement, nullptr);
}

TEST(ReceiveCredentials, OnlyTheirOwnerRevokesThem)
{
    ReceiveCredentials credentials;
    const ReceiveCredentials::Issued issued = credentials.issue("bob", oneFile());
    // A wrong owner and an unknown name both give false. The login after them shows that neither
    // attempt ended the credential.
    EXPECT_FALSE(credentials.revoke("carol", issued.userName));
    EXPECT_FALSE(credentials.revoke("bob", "rc-unknown"));
    EXPECT_EQ(logIn(credentials, issued, "1"), Verdict::Admitted);
    EXPECT_TRUE(credentials.revoke("bob", issued.userName));
    EXPECT_EQ(logIn(credentials, issued, "1"), Verdict::Gone);
    EXPECT_FALSE(credentials.revoke("bob", issued.userName)) << "ended already";
}

TEST(ReceiveCredentials, UnusedAndIdleOnesEndAndEachUserKeepsAtMostTheCap)
{
    ReceiveCredentials::Limits unused;
    // With a limit of zero the credential has run out by its first login, so the test needs no
    // sleep.
    unused.firstUse = std::chrono::seconds(0);
    ReceiveCredentials neverUsed(unused);
    const ReceiveCredentials::Issued late = neverUsed.issue("bob", ReceiveScope());
    EXPECT_EQ(logIn(neverUsed, late, "1"), Verdict::Gone);

    ReceiveCredentials::Limits idle;
    idle.idle = std::chrono::seconds(0);
    ReceiveCredentials idleOnes(idle);
    const ReceiveCredentials::Issued gone = idleOnes.issue("bob", ReceiveScope());
    // Only admission is ruled out here: either of the other verdicts passes.
    EXPECT_NE(logIn(idleOnes, gone, "1"), Verdict::Admitted);

    ReceiveCredentials::Limits local;
    local.unknownIsGone = true;
    // This store has issued nothing, so both names below are unknown to it. With unknownIsGone
    // set, the rc- name is answered with Gone, while a plain user name is still Refused.
    ReceiveCredentials restarted(local);
    EXPECT_EQ(restarted.authenticate({"rc-0123456789abcdef", "secret", "s", "1"}).verdict, Verdict::Gone);
    EXPECT_EQ(restarted.authenticate({"bob", "secret", "s", "1"}).verdict, Verdict::Refused);

    ReceiveCredentials credentials;
    const ReceiveCredentials::Issued first = credentials.issue("bob", ReceiveScope());
    const ReceiveCredentials::Issued others = credentials.issue("carol", ReceiveScope());
    // Starts at 1 because the first credential already counts towards bob's cap. Bob then holds
    // kMaxPerUser and carol one, which gives the total of kMaxPerUser + 1.
    for (std::size_t i = 1; i < ReceiveCredentials::kMaxPerUser; ++i)
        credentials.issue("bob", ReceiveScope());
    EXPECT_EQ(credentials.count(), ReceiveCredentials::kMaxPerUser + 1);
    EXPECT_EQ(logIn(credentials, first, "1"), Verdict::Admitted) << "used last: the others are older";
    // One more than bob's cap: an older one of his has to make room, so the total stays the same.
    credentials.issue("bob", ReceiveScope());
    EXPECT_EQ(credentials.count(), ReceiveCredentials::kMaxPerUser + 1);
    EXPECT_EQ(logIn(credentials, first, "1"), Verdict::Admitted);
    // Uses transfer 2 because transfer 1 is already held by bob's first credential.
    EXPECT_EQ(logIn(credentials, others, "2"), Verdict::Admitted) << "one user's credentials never push out another's";
}

// Covers three states in one record: bound to a transfer, issued but never used, and ended.
TEST(ReceiveCredentials, LiveAndEndedOnesSurviveTheStateFolder)
{
    ReceiveCredentials before;
    const ReceiveCredentials::Issued bound = before.issue("bob", oneFile());
    const ReceiveCredentials::Issued fresh = before.issue("bob", ReceiveScope::beneath("/home/bob/dl", 42));
    const ReceiveCredentials::Issued ended = before.issue("bob", oneFile());
    ASSERT_EQ(logIn(before, bound, "1"), Verdict::Admitted);
    // Ended without ever having logged in, so its record has no transfer to go with it.
    before.finished(ended.userName);
    ASSERT_EQ(before.versions().count("bob"), 1u);

    // The state goes through real JSON text and back, so the test covers what would be written as
    // well as the object tree.
    zv::JsonWriter writer(zv::JsonWriter::Layout::Compact);
    writer << before.saveState("bob");
    const std::string text = writer.text();
    for (const std::string* secret : {&bound.password, &fresh.password, &ended.password})
        EXPECT_EQ(text.find(*secret), std::string::npos) << "only hashes are kept";
    // A user with no credentials still gets the "credentials" member, as an empty list.
    EXPECT_EQ(before.saveState("carol").find("credentials")->size(), 0u);

    zv::JsonReader reader;
    ASSERT_TRUE(reader.parse(text));
    ReceiveCredentials after;
    after.loadState(*reader.root());
    // Tried before transfer 1 on purpose: had the binding been lost, this login would be admitted
    // and would bind the credential to transfer 2.
    EXPECT_EQ(logIn(after, bound, "2"), Verdict::Refused) << "still bound to its transfer";
    const auto resumed = after.authenticate({bound.userName, bound.password, "sender-1", "1"});
    ASSERT_EQ(resumed.verdict, Verdict::Admitted);
    EXPECT_TRUE(resumed.scope->opens("/home/bob/report.pdf", false));
    EXPECT_FALSE(resumed.scope->opens("/home/bob/.bashrc", false));
    const auto download = after.authenticate({fresh.userName, fresh.password, "sender-1", "5"});
    ASSERT_EQ(download.verdict, Verdict::Admitted);
    EXPECT_EQ(download.scope->kind(), ReceiveScope::Kind::Beneath);
    // 42 is the second argument given to beneath() before saving, so the scope's issue time has to
    // survive the round trip.
    EXPECT_EQ(download.scope->issuedAt(), 42);
    // Transfer 1 belongs to the bound credential, yet the answer is Gone and not Refused: with the
    // right secret, having ended counts before another's hold on the transfer.
    EXPECT_EQ(logIn(after, ended, "1"), Verdict::Gone);

    zv::JsonReader damaged;
    // The text must parse, so that the exception below can only come from loadState() judging the
    // scope.
    ASSERT_TRUE(damaged.parse(R"({"credentials":[{"name":"rc-x","secretHash":"00","owner":"bob","issuedAt":1,)"
                              R"("lastUse":1,"scope":{"kind":"exact","folder":"/home/bob","targets":["/etc/x"]}}]})"));
    EXPECT_ANY_THROW(after.loadState(*damaged.root())) << "a target outside its folder";
}

TEST(ReceiveScope, OpensExactlyWhatWasDropped)
{
    const ReceiveScope exact =
        ReceiveScope::exact("/home/bob", {"/home/bob/photos/2024/a.jpg", "/home/bob/photos/b.jpg", "/home/bob/notes"});
    const ReceiveScope beneath = ReceiveScope::beneath("/home/bob/dl", 0);
    struct Case
    {
        // A reference, so the scopes must outlive the table. The last row's temporary does,
        // because brace initialisation of an aggregate extends its life to that of the array; a
        // constructor taking the reference would not.
        const ReceiveScope& scope;
        const char* target;
        // Whether the target is asked for as a folder; the same path can open as a folder and be
        // refused as a file.
        bool folder;
        bool opens;
    };
    // Matching goes by whole path components: /home/bob/dlx shares its first characters with
    // /home/bob/dl but is not beneath it. In an exact scope, /home/bob/photos opens as a folder
    // because photos/b.jpg needs it, which does not open its other contents.
    const Case cases[] = {
        {exact, "/home/bob/photos/2024/a.jpg", false, true},
        {exact, "/home/bob/photos/b.jpg", false, true},
        {exact, "/home/bob/notes", true, true}, // listed: either kind
        {exact, "/home/bob/photos", true, true}, // needed by a target
        {exact, "/home/bob/photos/2024", true, true},
        {exact, "/home/bob", true, true},
        {exact, "/home/bob/photos", false, false}, // needed as a folder only
        {exact, "/home/bob/photos/c.jpg", false, false},
        {exact, "/home/bob/.bashrc", false, false},
        {exact, "/home/bob/.ssh", true, false},
        {exact, "/home/bob/.ssh/authorized_keys", false, false},
        {exact, "/home/bob/photos/2024/a.jpg/x", false, false},
        {exact, "/home/bob/notes/empty/deeper", true, true}, // an empty folder beneath a dropped one
        {exact, "/home/bob/notes/new.txt", false, false}, // but no file the list does not name
        {exact, "/home/bob/photos/2023", true, false}, // beneath a folder only needed, not dropped
        {exact, "/home/other/photos/b.jpg", false, false},
        {beneath, "/home/bob/dl/a/b.txt", false, true},
        {beneath, "/home/bob/dl/.hidden", false, true},
        {beneath, "/home/bob/dl", true, true},
        {beneath, "/home/bob/dl", false, false},
        {beneath, "/home/bob/dlx", false, false},
        {beneath, "/home/bob/.bashrc", false, false},
        {ReceiveScope(), "/home/bob/x", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.scope.opens(c.target, c.folder), c.opens) << c.target << (c.folder ? " (folder)" : "");
}

TEST(ReceiveScope, TakesTheTargetsOfARequestBeneathItsFolderOnly)
{
    struct Case
    {
        const char* list;
        const char* refusal; // "" when taken
    };
    // Relative targets are joined to /home/bob and tidied, so ./d//e becomes /home/bob/d/e. An
    // absolute path is taken if it lies beneath the folder; the folder itself is not, nor is
    // /home/bobby/x, which merely begins with the same letters.
    const Case cases[] = {
        {R"(["a.txt", "sub/b.txt", "/home/bob/c.txt", "./d//e"])", ""},
        {R"([])", "Invalid parameter: targets"},
        {R"(["a", 3])", "Invalid parameter: targets"},
        {R"(["../x"])", "Invalid target path: ../x"},
        {R"(["/etc/passwd"])", "Target outside the destination folder: /etc/passwd"},
        {R"(["/home/bob"])", "Target outside the destination folder: /home/bob"},
        {R"(["/home/bobby/x"])", "Target outside the destination folder: /home/bobby/x"},
    };
    for (const Case& c : cases) {
        zv::JsonReader reader;
        ASSERT_TRUE(reader.parse(c.list));
        // Fresh for each case, so targets collected from one list cannot show up in the next.
        std::set<std::string> targets;
        EXPECT_EQ(ReceiveScope::targetsOf(*reader.root(), "/home/bob", &targets), c.refusal) << c.list;
        // The expected set belongs to the single list that is taken; a second accepted row would
        // need its own expected set. After a refusal the contents of targets are not checked.
        if (*c.refusal == '\0') {
            const std::set<std::string> expected {"/home/bob/a.txt", "/home/bob/sub/b.txt", "/home/bob/c.txt",
                                                  "/home/bob/d/e"};
            EXPECT_EQ(targets, expected);
        }
    }
}
