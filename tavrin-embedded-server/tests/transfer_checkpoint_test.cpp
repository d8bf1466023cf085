// The transfer record in the forms that outlive one run of the code: the
// checkpoints of the state folder (tests/data/transfers-checkpoint.json was
// written by a standalone server before the record's fields were listed in one
// table) and the JSON records clients read (tests/data/transfer-records.json).
#include "jsonnode.h"
#include "jsonreader.h"
#include "jsonwriter.h"
#include "state/destinationstore.h"
#include "state/eventlog.h"
#include "state/manifeststore.h"
#include "transfer/transferengine.h"
#include "transfer/transferjson.h"
#include "util/jsonbuild.h"
#include "util/ratelimiter.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace zv::tavrin::server;
using servertest::readFile;

namespace {

// Paths start at TAVRIN_SOURCE_DIR, or at the working directory when that is unset, so a run
// without the variable has to start from the top of the source tree.
std::string dataFile(const char* name)
{
    const char* source = std::getenv("TAVRIN_SOURCE_DIR");
    return readFile(std::string(source != nullptr ? source : ".") + "/tavrin-embedded-server/tests/data/" + name);
}

// The state text as the transfer service writes transfers.json.
std::string stateText(const zv::JsonNode& state)
{
    zv::JsonWriter writer;
    writer << state;
    return writer.text();
}

// Text goes into the engine through load and comes back out through records or saveState. Each
// test gets a fixture of its own, so its engine starts with no transfers.
class TransferCheckpointTest : public ::testing::Test
{
protected:
    // loadState reports a damaged state by throwing. Text that parse reports as bad is instead
    // recorded as a failure here and returns without a throw, so the damage tests need input that
    // is still valid JSON.
    void load(const std::string& text)
    {
        zv::JsonReader reader(true);
        ASSERT_TRUE(reader.parse(text) && reader.root() != nullptr);
        mEngine.loadState(*reader.root());
    }

    std::vector<TransferRecord> records()
    {
        uint64_t snapshot = 0;
        return mEngine.list({}, &snapshot);
    }

    EventLog mLog;
    DestinationStore mDestinations;
    ManifestStore mManifests;
    RateLimiter mOutgoing;
    // Built from the four members above it. Members are initialized in the order of their
    // declaration, so the engine has to stay after them.
    TransferEngine mEngine {mLog, mDestinations, mManifests, mOutgoing, "sender-1"};
};

TEST_F(TransferCheckpointTest, EarlierCheckpointLoadsWithEveryFieldAndSavesBackByteForByte)
{
    const std::string earlier = dataFile("transfers-checkpoint.json");
    ASSERT_FALSE(earlier.empty());
    load(earlier);

    const std::vector<TransferRecord> loaded = records();
    // Fatal on a mismatch, because the loop below indexes the four-entry table with positions of
    // the loaded list.
    ASSERT_EQ(loaded.size(), 4u);
    struct Expected
    {
        const char* id;
        TransferStatus status;
        uint64_t blocksAcked, blocksSent, bytesSent, totalBlocks;
        int priority;
        const char* lane;
        double sendRateMax;
        bool ended;
        const char* errorMessage;
        // Only whether the record carries a session is compared, not its value.
        bool tokenSession;
    };
    // The counts hang together: 786432 bytes over 3 blocks and 524288 over 2 both come to 262144 a
    // block, while 13 bytes still take one whole block. The third error message has quotes and a
    // two-byte UTF-8 character, so escaping is exercised in both directions.
    const Expected expected[] = {
        {"1", TransferStatus::Complete, 1, 1, 13, 1, 100, "normal", -1, true, "", false},
        {"2", TransferStatus::Suspended, 3, 3, 786432, 24, 250, "high", 8000, false, "", false},
        {"3", TransferStatus::Error, 1, 2, 524288, 24, 100, "normal", 4000, true,
         "Stopped by \"the operator\" \xC3\xA9", false},
        {"4", TransferStatus::Complete, 1, 1, 13, 1, 100, "normal", -1, true, "", true},
    };
    for (size_t i = 0; i < loaded.size(); ++i) {
        const TransferRecord& r = loaded[i];
        const Expected& e = expected[i];
        SCOPED_TRACE(r.transferId);
        EXPECT_EQ(r.transferId, e.id);
        EXPECT_EQ(r.status, e.status);
        EXPECT_EQ(r.owner, "alice");
        EXPECT_EQ(r.blockSize, TransferEngine::kBlockSize);
        EXPECT_EQ(r.blocksAcked, e.blocksAcked);
        EXPECT_EQ(r.blocksSent, e.blocksSent);
        EXPECT_EQ(r.bytesSent, e.bytesSent);
        EXPECT_EQ(r.totalBlocks, e.totalBlocks);
        EXPECT_EQ(r.priority, e.priority);
        EXPECT_EQ(r.priorityLane, e.lane);
        EXPECT_EQ(r.sendRateMax, e.sendRateMax);
        EXPECT_EQ(r.flags, 3);
        EXPECT_NE(r.requestTime, 0u);
        EXPECT_NE(r.startTime, 0u);
        // Zero stands for a time not yet known. The suspended transfer has no end time, while the
        // failed one does.
        EXPECT_EQ(r.endTime != 0, e.ended);
        EXPECT_EQ(r.errorMessage, e.errorMessage);
        EXPECT_EQ(!r.tokenSession.empty(), e.tokenSession);
        EXPECT_FALSE(r.destinationPath.empty());
        EXPECT_EQ(r.manifestId, e.id);
    }

    // Nothing of the stored form changed: the next save writes the same bytes,
    // checkpoint intervals included, so the server does not even rewrite the file.
    EXPECT_EQ(stateText(mEngine.saveState(true)), earlier);
}

TEST_F(TransferCheckpointTest, DamagedCheckpointsAddNothing)
{
    const std::string earlier = dataFile("transfers-checkpoint.json");
    struct Case
    {
        const char* name;
        std::string from;
        std::string to;
    };
    // Each edit hits transfer 2, the one with lane "high" and 3 acknowledged blocks; 25 is one
    // more than its 24 blocks. The other three records stay sound, and still none of them may be
    // loaded.
    const Case cases[] = {
        {"a field missing", "\"priorityLane\": \"high\",", ""},
        {"a field of the wrong type", "\"blocksAcked\": 3,", "\"blocksAcked\": \"3\","},
        {"more blocks acknowledged than the transfer has", "\"blocksAcked\": 3,", "\"blocksAcked\": 25,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string damaged = earlier;
        const size_t at = damaged.find(c.from);
        // Shows that the checkpoint still contains the text to damage; without a match the case
        // would have nothing to test.
        ASSERT_NE(at, std::string::npos);
        damaged.replace(at, c.from.size(), c.to);
        EXPECT_ANY_THROW(load(damaged));
        EXPECT_TRUE(records().empty());
    }
}

TEST_F(TransferCheckpointTest, JsonRecordsKeepTheirMembersAndUnits)
{
    load(dataFile("transfers-checkpoint.json"));
    std::vector<TransferRecord> all = records();
    // A running transfer has rates (bytes/s here, kbit/s in the record); the file
    // read rate is shown only when the transfer reads its sources, and times
    // only once known.
    TransferRecord running;
    running.transferId = "9";
    running.owner = "carol";
    running.tokenSession = "t0k";
    running.status = TransferStatus::Stalled;
    running.blockSize = 262144;
    running.blocksAcked = 5;
    running.blocksSent = 7;
    running.blocksRetransmitted = 1;
    running.bytesSent = 1835008;
    running.bytesRecv = 512;
    running.totalBytes = 10000000;
    // 10000000 bytes in blocks of 262144 make 38 full blocks and a partial one, hence 39. Likewise
    // the 7 blocks sent above are 1835008 bytes.
    running.totalBlocks = 39;
    running.destinationPath = "/srv/in";
    running.requestTime = 1000;
    running.startTime = 2000;
    running.endTime = 3000; // not finished: left out
    running.sendRateMax = 1234.5;
    running.priority = 7;
    running.priorityLane = "low";
    running.flags = 1;
    // At 1000 bits to the kbit, 125000 bytes/s reads as 1000 in the record, and the three rates
    // after it as 2000, 500 and 2400.
    running.throughputRate = 125000;
    running.sendRate = 250000;
    running.fileReadRate = 62500;
    running.netSendRate = 300000;
    running.destinationId = "5";
    running.manifestId = "6";
    all.push_back(running);
    // The list already holds a copy of the first form, so these changes shape only the second one,
    // which has other flags and no start time.
    running.transferId = "10";
    running.flags = 2;
    running.startTime = 0;
    all.push_back(running);

    zv::JsonNode list = json::array();
    for (const TransferRecord& r : all) {
        // The second argument is a constant, so that the text is the same on each run and can be
        // compared with a stored file.
        json::append(list, transferjson::transfer(r, 424242));
    }
    EXPECT_EQ(stateText(list), dataFile("transfer-records.json"));
}

} // namespace
