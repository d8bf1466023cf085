/*
 * Feeds JSON texts to JsonReader and checks four results of a parse: the return value, the
 * JsonNode tree under root(), the lines the logger receives, and the exception when the reader was
 * constructed with true. Tests about messages install a LogCapture before parsing, so that the log
 * compares as exact text. Tests that walk a tree assert the parse first, because root() can be
 * null after an error. Later tests aim at behaviour that depends on size: deep nesting, the value
 * limit, objects with many keys, and trees that live on while other readers come and go.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "jsonnode.h"
#include "jsonreader.h"
#include "logcapture.h"

using zv::JsonNode;
using zv::JsonReader;

namespace {

TEST(JsonReader, TypesScalarsByTheirJsonForm)
{
    // The tag follows the spelling, not the numeric value: a minus sign gives Integer even for -0,
    // and a fraction or exponent gives Double even for 5.0. 18446744073709551615 is the largest
    // unsigned 64-bit value, so adding one to it moves the number to Double.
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
        EXPECT_EQ(reader.root()->kind(), JsonNode::Scalar);
        EXPECT_EQ(reader.root()->scalarTag(), c.tag);
        EXPECT_FALSE(reader.root()->ownsChildren());
    }

    JsonReader reader;
    ASSERT_TRUE(reader.parse(R"([1, -1, 1.5, "x", {"k": [true]}])"));
    const JsonNode& seq = *reader.root();
    ASSERT_EQ(seq.kind(), JsonNode::Sequence);
    ASSERT_EQ(seq.size(), 5u);
    // value() gives raw access, so the member read has to match the tag: u for the unsigned 1, i
    // for the signed -1, b for the bool further down.
    EXPECT_EQ(seq.at(0).value().u, 1u);
    EXPECT_EQ(seq.at(1).value().i, -1);
    EXPECT_EQ(seq.at(2).asDouble(), 1.5);
    EXPECT_EQ(seq.at(3).asString(), "x");
    EXPECT_TRUE(seq.at(4).findPath("k")->at(0).value().b);
}

TEST(JsonReader, EmbeddedNulsKeepTheirFullLength)
{
    JsonReader reader;
    ASSERT_TRUE(reader.parse(R"({"path": "C:/a\u0000b.txt", "k\u0000ey": 1})"));
    const JsonNode& root = *reader.root();
    // The explicit length matters, since a plain literal would end at the NUL: 4 characters of
    // "C:/a", the NUL and 5 of "b.txt" make 10.
    EXPECT_EQ(root.find("path")->asString(), std::string("C:/a\0b.txt", 10));
    EXPECT_NE(root.find(std::string("k\0ey", 4)), nullptr);
    // A comparison that stopped at the NUL would take the stored key for "k" and find it.
    EXPECT_EQ(root.find("k"), nullptr);
}

TEST(JsonReader, DuplicateKeysKeepTheLaterValue)
{
    LogCapture log;
    JsonReader reader;
    ASSERT_TRUE(reader.parse(R"({"a": 1, "a": {"x": 2}, "b": 3})"));
    // A repeated key is reported but does not fail the parse, which has already returned true
    // here.
    EXPECT_EQ(log.text(), "Mapping already contains key \"a\".\n");
    // The path leads into the second value, {"x": 2}; the first value of "a" was the scalar 1 and
    // has no members.
    EXPECT_EQ(reader.root()->findPath("a/x")->asUInt64(), 2u);
    // The later value replaces the earlier one instead of being added beside it, so three written
    // members leave two.
    EXPECT_EQ(reader.root()->size(), 2u);

    JsonReader throwing(true);
    EXPECT_THROW(throwing.parse(R"({"a": 1, "a": 2})"), hx::JsonRuntimeError);
}

TEST(JsonReader, RejectsWhatIsNotOneStandardDocument)
{
    // Where a complete value comes before the error, as the 5 in "5 6", the reader keeps it as its
    // root although parse returns false. Errors inside the first value leave no root.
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
        // The vector comparison also proves that one line was logged per failure, and that its
        // level was Error.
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
        // Reached only if parse returned normally, which would be wrong for a reader constructed
        // with true.
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // The exception text is the logged message without its closing newline.
        EXPECT_STREQ(e.what(), "rapidjson: The document is empty.");
    }
    // Throwing does not replace logging: the same failure still leaves one line in the log.
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(JsonReader, NodesCarryTheReadersThrowFlag)
{
    JsonReader reader(true);
    ASSERT_TRUE(reader.parse(R"({"v": "s"})"));
    int out = 0;
    // Installed after the parse, so that anything get() logs is collected here rather than sent to
    // the normal output.
    LogCapture log;
    // Asking for an int where the document holds the string "s" must throw from the node itself,
    // long after parse has returned, so the flag has to reach the nodes.
    EXPECT_THROW(reader.root()->get("v", out), hx::JsonRuntimeError);
}

TEST(JsonReader, DeepNestingParsesWithoutRecursion)
{
    // One stack frame per level would be likely to exhaust the thread's stack at this depth. The
    // text is 200000 opening brackets followed by as many closing ones, so the root holds one
    // child.
    const int depth = 200000;
    const std::string text = std::string(depth, '[') + std::string(depth, ']');
    JsonReader reader;
    EXPECT_TRUE(reader.parse(text));
    ASSERT_NE(reader.root(), nullptr);
    EXPECT_EQ(reader.root()->size(), 1u);
}

// Every scalar, array and object counts one value; a document past the limit is
// refused in either parser (deep documents go through the iterative one) and the
// same reader takes a document within the limit afterwards.
TEST(JsonReader, RefusesDocumentsWithMoreValuesThanTheLimit)
{
    // Counts as 133 values: 130 nested arrays and the 3 numbers in the innermost. The last two
    // cases put the limit exactly there and one below.
    const std::string deepFive = std::string(130, '[') + "1,2,3" + std::string(130, ']');
    const struct {
        const char* name;
        std::string text;
        // Zero switches the limit off; any other number is the highest count still accepted.
        size_t limit;
        bool accepted;
    } cases[] = {
        {"no limit", "[1, 2, 3, 4]", 0, true},
        {"array and elements exactly at the limit", "[1, 2, 3, 4]", 5, true},
        {"one element past the limit", "[1, 2, 3, 4]", 4, false},
        {"objects count, keys do not", R"({"a": {"b": null}, "c": "x"})", 4, true},
        {"an object past the limit", R"({"a": {"b": null}, "c": "x"})", 3, false},
        {"a lone scalar", "7", 1, true},
        {"unclosed arrays count as they open", std::string(100000, '['), 10, false},
        {"deep document within the limit", deepFive, 133, true},
        {"deep document past the limit", deepFive, 132, false},
    };
    JsonReader reused;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        JsonReader reader;
        reader.setMaxValues(c.limit);
        EXPECT_EQ(reader.parse(c.text), c.accepted);
        // tooManyValues() has to tell this refusal apart from other failures, so it must stay
        // false for accepted documents.
        EXPECT_EQ(reader.tooManyValues(), !c.accepted);
        if (!c.accepted) {
            // The exact match also shows that counting stops the parse early: the 100000 unclosed
            // arrays yield this message and no complaint about the missing brackets.
            EXPECT_EQ(log.text(), "Too many JSON values (more than " + std::to_string(c.limit) + ")\n");
            EXPECT_EQ(log.levels(), std::vector<int>{zv::Error});
        }
    }
    // With a limit of 3, "[1, 2, 3]" has 4 values and is refused, while "[1, 2]" has 3 and fits.
    // The second parse must start counting from zero and clear the flag, or it would fail too.
    reused.setMaxValues(3);
    LogCapture log;
    EXPECT_FALSE(reused.parse("[1, 2, 3]"));
    EXPECT_TRUE(reused.tooManyValues());
    EXPECT_TRUE(reused.parse("[1, 2]"));
    EXPECT_FALSE(reused.tooManyValues());
    ASSERT_NE(reused.root(), nullptr);
    EXPECT_EQ(reused.root()->size(), 2u);

    JsonReader throwing(true);
    throwing.setMaxValues(1);
    EXPECT_THROW(throwing.parse("[1]"), std::runtime_error);
}

// A JSON string literal for `key`, escaping what JSON requires.
std::string quoted(const std::string& key)
{
    std::string out = "\"";
    for (const char c : key) {
        // NUL is the one byte among the test keys that needs an escape, so a new key with a quote,
        // a backslash or another control character needs a case here as well. Bytes above 0x7f go
        // through unchanged as UTF-8.
        if (c == '\0')
            out += "\\u0000";
        else
            out += c;
    }
    return out + "\"";
}

TEST(JsonReader, MembersIterateInKeyByteOrderAndAreFoundByKey)
{
    // Keys that share their first eight bytes, differ only after a NUL, hold bytes
    // above 0x7f (which sort after ASCII), and the empty key.
    const std::vector<std::string> keys = {
        "sendRateMax", "sendRate",     "sendRat",  std::string("a\0b", 3), "a",
        std::string("a\0", 2),          "\xc3\xa9t\xc3\xa9", "",   "zz",     "Z",
        "transferIdentifier", "transferId", "transferIdent", "~"};
    // std::string compares its characters as unsigned bytes with a shorter prefix first, so this
    // map supplies the order to expect: "" then "Z", "a", "a\0", "a\0b", and the key starting with
    // 0xc3 after "~".
    std::map<std::string, int> expected;
    std::string text = "{";
    for (size_t i = 0; i < keys.size(); ++i) {
        // The value of a member is the index of its key, which lets the checks below tell which
        // key a node belongs to.
        text += (i ? ", " : "") + quoted(keys[i]) + ": " + std::to_string(i);
        expected[keys[i]] = static_cast<int>(i);
    }
    text += "}";

    JsonReader reader;
    ASSERT_TRUE(reader.parse(text));
    // The same members are inserted by hand, because a tree built through insert() must keep the
    // same order and lookups as a parsed one.
    JsonNode built(JsonNode::Mapping, 1, false);
    for (size_t i = 0; i < keys.size(); ++i) {
        auto* value = new JsonNode(JsonNode::Scalar, 1, false);
        value->setUInt64(i);
        built.insert(keys[i], value);
    }
    for (const JsonNode* node : {static_cast<const JsonNode*>(reader.root()),
                                 static_cast<const JsonNode*>(&built)}) {
        // Equal sizes are asserted first, since the loop below advances the map iterator once per
        // member and must not run past its end.
        ASSERT_EQ(node->size(), expected.size());
        auto want = expected.begin();
        for (const auto& member : node->mMapping) {
            EXPECT_EQ(member.first, want->first);
            EXPECT_EQ(member.second->asUInt64(), static_cast<uint64_t>(want->second));
            ++want;
        }
        for (const auto& [key, value] : expected) {
            const JsonNode* found = node->find(key);
            ASSERT_NE(found, nullptr) << key;
            EXPECT_EQ(found->asUInt64(), static_cast<uint64_t>(value));
        }
        // Lies between the stored "sendRate" and "sendRateMax", so a lookup that settled for a
        // shared prefix would wrongly succeed. The next check does the same with a difference
        // after a NUL.
        EXPECT_EQ(node->find("sendRateM"), nullptr);
        EXPECT_EQ(node->find(std::string("a\0c", 3)), nullptr);
    }
}

TEST(JsonReader, DuplicateKeysInObjectsOfAnySize)
{
    // Small objects are checked by a scan, large ones through an index built once the
    // object has grown: repeats before and after that point must both be caught.
    const struct {
        const char* name;
        int members;
        std::vector<int> repeated;  // indexes whose key comes again at the end
    } cases[] = {
        {"small", 5, {0, 4}},
        {"large, early keys", 100, {0, 3}},
        {"large, late keys", 100, {60, 99}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "{";
        for (int i = 0; i < c.members; ++i)
            text += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": " + std::to_string(i);
        std::string expectedLog;
        for (const int i : c.repeated) {
            // Repeats carry a string while the originals carry numbers, so the type alone shows
            // which value survived.
            text += ", \"k" + std::to_string(i) + "\": \"again\"";
            expectedLog += "Mapping already contains key \"k" + std::to_string(i) + "\".\n";
        }
        text += "}";

        LogCapture log;
        JsonReader reader;
        ASSERT_TRUE(reader.parse(text));
        EXPECT_EQ(log.text(), expectedLog);
        ASSERT_EQ(reader.root()->size(), static_cast<size_t>(c.members));
        for (const int i : c.repeated)
            EXPECT_EQ(reader.root()->find("k" + std::to_string(i))->asString(), "again");
        // No case repeats k1, so it must still have its first value after the others were
        // replaced.
        EXPECT_EQ(reader.root()->find("k1")->asUInt64(), 1u);
    }
}

TEST(JsonReader, TreesStayIntactWhileOtherReadersComeAndGo)
{
    // Values too large for one block of a reader's memory, and enough readers in turn
    // that later ones reuse the memory of earlier ones.
    const std::string bigString(300000, 'x');
    std::string text = "{\"big\": \"" + bigString + "\", \"list\": [";
    for (int i = 0; i < 50000; ++i)
        text += (i ? ",{\"n\":" : "{\"n\":") + std::to_string(i) + ",\"s\":\"value-" +
                std::to_string(i) + "-with-a-longer-text\"}";
    text += "]}";

    // A failed ASSERT_EQ leaves only this lambda, not the test that called it; it is there to keep
    // at(i) within the list.
    auto check = [&bigString](const JsonReader& reader) {
        const JsonNode& root = *reader.root();
        EXPECT_EQ(root.find("big")->asString(), bigString);
        const JsonNode& list = *root.find("list");
        ASSERT_EQ(list.size(), 50000u);
        for (const size_t i : {size_t(0), size_t(12345), size_t(49999)}) {
            EXPECT_EQ(list.at(i).find("n")->asUInt64(), i);
            EXPECT_EQ(list.at(i).find("s")->asString(),
                      "value-" + std::to_string(i) + "-with-a-longer-text");
        }
    };

    // Held by pointer so that the tree can be destroyed at a chosen moment and on a chosen thread.
    auto kept = std::make_unique<JsonReader>();
    ASSERT_TRUE(kept->parse(text));
    for (int round = 0; round < 3; ++round) {
        JsonReader other;
        ASSERT_TRUE(other.parse(text));
        check(other);
        // Checked again while another reader of the same size is alive; the next round does so
        // after that reader is gone. Memory shared by mistake would show up as changed strings.
        check(*kept);
    }
    // A reader may end on another thread than the one that filled it.
    std::thread([&kept] { kept.reset(); }).join();
    // Created after the first tree was released on the other thread, so that memory handed back
    // there may be used again here.
    JsonReader last;
    ASSERT_TRUE(last.parse(text));
    check(last);
}

TEST(JsonReader, RepeatedKeysAreReportedOnceInDeepOrMalformedDocuments)
{
    // Documents nested deeper than a fast pass may go, and malformed ones, are read
    // twice; what the first pass reported must not be logged again.
    const std::string deep = std::string(300, '[') + "1" + std::string(300, ']');
    const std::string once = "Mapping already contains key \"a\".\n";
    // The cases move the repeated key before, behind and into the 300 nested arrays, because where
    // it stands decides which pass meets it first. In the malformed case its message must also
    // come before the syntax error.
    const struct {
        const char* name;
        std::string text;
        std::string log;
        bool valid;
    } cases[] = {
        {"before deep nesting", R"({"a": 1, "a": 2, "d": )" + deep + "}", once, true},
        {"after deep nesting", R"({"d": )" + deep + R"(, "a": 1, "a": 2})", once, true},
        {"inside deep nesting", std::string(300, '[') + R"({"a": 1, "a": 2})" +
                                    std::string(300, ']'), once, true},
        {"before a syntax error", R"({"a": 1, "a": 2, )",
         once + "rapidjson: Missing a name for object member.\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        JsonReader reader;
        EXPECT_EQ(reader.parse(c.text), c.valid);
        EXPECT_EQ(log.text(), c.log);
        if (c.valid) {
            EXPECT_NE(reader.root(), nullptr);
        }
    }

    JsonReader throwing(true);
    // Here the repeat comes after the deep part, and it must still end in an exception.
    EXPECT_THROW(throwing.parse(R"({"d": )" + deep + R"(, "a": 1, "a": 2})"), hx::JsonRuntimeError);
}

}  // namespace
