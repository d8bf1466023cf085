#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "jsonnode.h"
#include "jsonreader.h"
#include "logcapture.h"

using zv::JsonNode;
using zv::JsonReader;

namespace {

TEST(JsonReader, TypesScalarsByTheirJsonForm)
{
    const struct {
        const char* text;
        int tag;
    } cases[] = {
        {"1", JsonNode::UnsignedInteger},
        {"0", JsonNode::UnsignedInteger},
        {"4294967296", JsonNode::UnsignedInteger},
        {"18446744073709551615", JsonNode::UnsignedInteger},
        {"-1", JsonNode::Integer},
        {"-0", JsonNode::Integer},
        {"-9223372036854775808", JsonNode::Integer},
        {"18446744073709551616", JsonNode::Double},
        {"1.5", JsonNode::Double},
        {"1e3", JsonNode::Double},
        {"5.0", JsonNode::Double},
        {"\"x\"", JsonNode::String},
        {"true", JsonNode::Bool},
        {"null", JsonNode::Null},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        JsonReader reader;
        ASSERT_TRUE(reader.parse(c.text));
        ASSERT_NE(reader.root(), nullptr);
        EXPECT_EQ(reader.root()->mKind, JsonNode::Scalar);
        EXPECT_EQ(reader.root()->mScalarTag, c.tag);
        EXPECT_EQ(reader.root()->mOwnsChildren, 0);
    }

    JsonReader reader;
    ASSERT_TRUE(reader.parse(R"([1, -1, 1.5, "x", {"k": [true]}])"));
    const JsonNode& seq = *reader.root();
    ASSERT_EQ(seq.mKind, JsonNode::Sequence);
    ASSERT_EQ(seq.size(), 5u);
    EXPECT_EQ(seq.at(0).mValue.u, 1u);
    EXPECT_EQ(seq.at(1).mValue.i, -1);
    EXPECT_EQ(seq.at(2).asDouble(), 1.5);
    EXPECT_EQ(seq.at(3).asString(), "x");
    EXPECT_TRUE(seq.at(4).findPath("k")->at(0).mValue.b);
}

TEST(JsonReader, EmbeddedNulsKeepTheirFullLength)
{
    JsonReader reader;
    ASSERT_TRUE(reader.parse(R"({"path": "C:/a\u0000b.txt", "k\u0000ey": 1})"));
    const JsonNode& root = *reader.root();
    EXPECT_EQ(root.find("path")->asString(), std::string("C:/a\0b.txt", 10));
    EXPECT_NE(root.find(std::string("k\0ey", 4)), nullptr);
    EXPECT_EQ(root.find("k"), nullptr);
}

TEST(JsonReader, DuplicateKeysKeepTheLaterValue)
{
    LogCapture log;
    JsonReader reader;
    ASSERT_TRUE(reader.parse(R"({"a": 1, "a": {"x": 2}, "b": 3})"));
    EXPECT_EQ(log.text(), "Mapping already contains key \"a\".\n");
    EXPECT_EQ(reader.root()->findPath("a/x")->asUInt64(), 2u);
    EXPECT_EQ(reader.root()->size(), 2u);

    JsonReader throwing(true);
    EXPECT_THROW(throwing.parse(R"({"a": 1, "a": 2})"), hx::JsonRuntimeError);
}

TEST(JsonReader, RejectsWhatIsNotOneStandardDocument)
{
    const struct {
        const char* name;
        std::string text;
        const char* message;
        const char* root;  // toString of the root kept despite the error, or null
    } cases[] = {
        {"empty", "", "rapidjson: The document is empty.\n", nullptr},
        {"blank", "  \n", "rapidjson: The document is empty.\n", nullptr},
        {"trailing value", "5 6", "rapidjson: The document root must not be followed by other values.\n", "5"},
        {"trailing garbage", "{\"a\":1}x", "rapidjson: The document root must not be followed by other values.\n", "object"},
        {"trailing comma", "[1,]", "rapidjson: Invalid value.\n", nullptr},
        {"comment", "/* c */ 1", "rapidjson: Invalid value.\n", nullptr},
        {"NaN", "NaN", "rapidjson: Invalid value.\n", nullptr},
        {"single quotes", "{'a': 1}", "rapidjson: Missing a name for object member.\n", nullptr},
        {"unterminated", "{\"a\": [1, 2", "rapidjson: Missing a comma or ']' after an array element.\n", nullptr},
        {"bad escape", "\"\\x\"", "rapidjson: Invalid escape character in string.\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        JsonReader reader;
        EXPECT_FALSE(reader.parse(c.text));
        EXPECT_EQ(log.text(), c.message);
        EXPECT_EQ(log.levels(), std::vector<int>{zv::Error});
        if (c.root) {
            ASSERT_NE(reader.root(), nullptr);
            EXPECT_EQ(reader.root()->toString(), c.root);
        } else {
            EXPECT_EQ(reader.root(), nullptr);
        }
    }
}

TEST(JsonReader, ThrowsOnlyWhenAskedTo)
{
    LogCapture log;
    JsonReader throwing(true);
    try {
        throwing.parse("");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "rapidjson: The document is empty.");
    }
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(JsonReader, NodesCarryTheReadersThrowFlag)
{
    JsonReader reader(true);
    ASSERT_TRUE(reader.parse(R"({"v": "s"})"));
    int out = 0;
    LogCapture log;
    EXPECT_THROW(reader.root()->get("v", out), hx::JsonRuntimeError);
}

TEST(JsonReader, DeepNestingParsesWithoutRecursion)
{
    const int depth = 200000;
    const std::string text = std::string(depth, '[') + std::string(depth, ']');
    JsonReader reader;
    EXPECT_TRUE(reader.parse(text));
    ASSERT_NE(reader.root(), nullptr);
    EXPECT_EQ(reader.root()->size(), 1u);
}

}  // namespace
