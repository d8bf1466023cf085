// Random response payloads into the JSON reader and the response parser, as a hostile
// or broken server could send them: nothing may crash or leak.

#include "api.h"
#include "debug.h"
#include "fuzzinput.h"
#include "jsonreader.h"

#include <gtest/gtest.h>

using zv::tavrin::API;

namespace {

void parse(const std::string& payload, ApiResponse& response)
{
    zv::JsonReader reader;
    reader.parse(payload);
    API::parseResponse(reader.root() ? *reader.root() : zv::JsonNode::undefinedNode, response);
}

class ResponseFuzz : public ::testing::Test {
protected:
    // Every rejected input is logged; millions of lines help nobody here.
    void SetUp() override
    {
        mSaved = zv::debugConfig().levelMask;
        zv::debugConfig().levelMask = 0;
    }
    void TearDown() override { zv::debugConfig().levelMask = mSaved; }

private:
    std::uint32_t mSaved = 0;
};

} // namespace

TEST_F(ResponseFuzz, RandomResponsesAreHandledSafely)
{
    fuzzinput::Mutator mutator(
        {"{\"success\": true, \"message\": \"\", \"return\": {\"requestId\": 7}}",
         "{\"success\": false, \"message\": \"No such path\", \"errorType\": \"NotFound\"}",
         "{\"success\": true, \"message\": \"\", \"return\": [{\"transferId\": \"t1\", \"totalBytes\": 1e300, "
         "\"status\": \"sending\", \"x\": [null, -1, 18446744073709551615, 1.5, \"\\u00e9\\ud83d\\ude00\"]}]}",
         "{\"_heartbeat\": true}", "[]", "\"text\"", "{\"a\": {\"a\": {\"a\": {}}}, \"a\": 2}"},
        {"{", "}", "[", "]", ",", ":", "\"", "\\u0000", "\\ud800", "null", "true", "-0", "1e999", "99999999999999999999",
         "\"success\"", "\"return\"", "\"message\"", "\x80", "\xff"});
    const std::uint64_t tried = fuzzinput::run(mutator, [](const std::string& input) {
        ApiResponse response;
        parse(input, response);
        if (response.success) {
            // A response counts as a success only when it said so.
            ASSERT_NE(std::string::npos, input.find("\"success\""));
        }
    });
    EXPECT_GT(tried, 0u);
}

TEST_F(ResponseFuzz, DeeplyNestedResultNeitherOverflowsTheStackNorLeaks)
{
    const std::size_t depth = 1000000;
    const std::string payload = "{\"success\": true, \"message\": \"\", \"return\": " + std::string(depth, '[')
                                + std::string(depth, ']') + "}";
    ApiResponse response;
    parse(payload, response);
    EXPECT_TRUE(response.success);
    EXPECT_TRUE(response.result.isSequence());
}
