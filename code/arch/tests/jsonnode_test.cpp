/*
 * Tests JsonNode trees: how values convert to C++ types, how keys and paths are looked up, what is
 * logged or thrown, and who owns the memory when trees are copied, moved or changed. The nodes of
 * a JsonReader live in the reader's memory, so parsed() hands out a deep copy that outlives it;
 * lifetime tests use the reader directly and let it end before they check. The throw flag given to
 * the reader stays with the tree: without it a failed conversion is logged and the call goes on,
 * with it the call throws. LogCapture shows which messages came, or that none did.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jsonnode.h"
#include "jsonreader.h"
#include "logcapture.h"

using zv::JsonNode;

namespace {

// Parses `text` into an owning tree with the given throw flag.
JsonNode parsed(const std::string& text, bool throwOnError = false)
{
    zv::JsonReader reader(throwOnError);
    // EXPECT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(reader.parse(text)) << text;
    JsonNode copy;
    // The reader dies when this function returns, so its root may not be handed out itself.
    reader.root()->copyTo(copy);
    return copy;
}

// The numbers sit at the edges of the types: 3000000000 is above the largest int, 2147483647, but
// fits an unsigned int, "huge" is the largest uint64_t and "min64" the smallest int64_t.
const char* const kValues = R"({"bool": true, "neg": -5, "pos": 7, "big": 3000000000,
    "huge": 18446744073709551615, "min64": -9223372036854775808, "dbl": 1.5,
    "str": "txt", "empty": "", "null": null, "arr": [1], "obj": {"k": 1}})";

struct StoreCase {
    const char* key;
    const char* expectedLog;  // "" when the conversion is silent
};

template <typename T>
void expectStores(const JsonNode& root, const char* key, T expected, const char* expectedLog)
{
    SCOPED_TRACE(key);
    LogCapture log;
    T out = T();
    // get returns true whenever the key exists, even if the conversion fails; the failure shows
    // only in the log.
    EXPECT_TRUE(root.get(key, out));
    EXPECT_EQ(out, expected);
    EXPECT_EQ(log.text(), expectedLog);
}

TEST(JsonNodeStore, IntegersByTagAndRange)
{
    const JsonNode root = parsed(kValues);
    const char* wrongDouble = "Failed to store value: unexpected Double type.\n";
    const char* wrongString = "Failed to store value: unexpected String type.\n";
    const char* wrongBool = "Failed to store value: unexpected Bool type.\n";
    const char* range = "Failed to store value: value out of range.\n";

    // int: out of range leaves the output as it was (0 here), a wrong type zeroes it.
    expectStores<int>(root, "neg", -5, "");
    // A number without a minus sign is tagged UnsignedInteger and one with it Integer, so "pos"
    // and "neg" take different paths into the same type.
    expectStores<int>(root, "pos", 7, "");
    expectStores<int>(root, "big", 0, range);
    expectStores<int>(root, "dbl", 0, wrongDouble);
    expectStores<int>(root, "bool", 0, wrongBool);
    expectStores<unsigned int>(root, "big", 3000000000u, "");
    expectStores<unsigned int>(root, "neg", 0u, range);
    expectStores<uint16_t>(root, "pos", 7, "");
    expectStores<uint16_t>(root, "big", 0, range);
    expectStores<int64_t>(root, "min64", std::numeric_limits<int64_t>::min(), "");
    expectStores<int64_t>(root, "huge", 0, range);
    expectStores<uint64_t>(root, "huge", std::numeric_limits<uint64_t>::max(), "");
    expectStores<uint64_t>(root, "neg", 0, range);
    expectStores<uint64_t>(root, "str", 0, wrongString);
    expectStores<double>(root, "neg", -5.0, "");
    // A double cannot hold 2^64 - 1 exactly. The stored value and the literal both round to 2^64,
    // which is why they compare equal.
    expectStores<double>(root, "huge", 18446744073709551615.0, "");
    expectStores<double>(root, "str", 0.0, wrongString);
    // Whole numbers convert to bool, 7 to true, but a Double does not.
    expectStores<bool>(root, "pos", true, "");
    expectStores<bool>(root, "dbl", false, wrongDouble);
    expectStores<std::string>(root, "str", "txt", "");
    expectStores<std::string>(root, "pos", "",
                              "Failed to store value: unexpected UnsignedInteger type.\n");
    expectStores<std::string>(root, "neg", "", "Failed to store value: unexpected Integer type.\n");
}

TEST(JsonNodeStore, OutOfRangeAndNonScalarsLeaveTheOutputUnchanged)
{
    const JsonNode root = parsed(kValues);
    struct Case {
        const char* key;
        const char* log;
    } cases[] = {
        {"big", "Failed to store value: value out of range.\n"},
        {"null", "Cannot store NULL type.\n"},
        {"arr", "Cannot store a sequence into a scalar type.\n"},
        {"obj", "Cannot store a mapping into a scalar type.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        LogCapture log;
        // Starting at 42 tells an untouched output from a zeroed one, which a start at 0 could
        // not.
        int out = 42;
        EXPECT_TRUE(root.get(c.key, out));
        EXPECT_EQ(out, 42);
        EXPECT_EQ(log.text(), c.log);
        EXPECT_EQ(log.levels(), std::vector<int>{zv::Error});
    }
    LogCapture log;
    int out = 42;
    // Called on the node itself, because no key can lead to an undefined value.
    JsonNode::undefinedNode.store(out);
    EXPECT_EQ(out, 42);
    EXPECT_EQ(log.text(), "Cannot store a value with an unrecognized type.\n");
}

TEST(JsonNodeStore, Maps)
{
    const JsonNode root = parsed(R"({"lanes": {"b": 2, "a": 0.5}, "names": {"x": "y"}, "n": 1})");
    LogCapture log;
    // The entry "old" must be gone afterwards: the map is replaced, not merged. The whole number 2
    // becomes 2.0.
    JsonNode::NumberMap lanes{{"old", 9}};
    EXPECT_TRUE(root.get("lanes", lanes));
    EXPECT_EQ(lanes, (JsonNode::NumberMap{{"a", 0.5}, {"b", 2.0}}));
    JsonNode::StringMap names;
    EXPECT_TRUE(root.get("names", names));
    EXPECT_EQ(names, (JsonNode::StringMap{{"x", "y"}}));
    EXPECT_TRUE(log.lines().empty());

    // A value that is not a mapping leaves the map as it was, while get still reports that the key
    // exists.
    JsonNode::StringMap kept{{"k", "v"}};
    EXPECT_TRUE(root.get("n", kept));
    EXPECT_EQ(kept, (JsonNode::StringMap{{"k", "v"}}));
    EXPECT_EQ(log.text(), "Cannot store non-mapping value into a mapping type.\n");
}

TEST(JsonNodeGet, AbsentKeysAndDefaults)
{
    const JsonNode root = parsed(kValues);
    LogCapture log;
    int out = 3;
    EXPECT_FALSE(root.get("missing", out));
    EXPECT_EQ(out, 3);

    uint64_t value = 1;
    const uint64_t unset = std::numeric_limits<uint64_t>::max();
    // The third argument is stored when the key is absent, the fourth when its value is null. The
    // return value tells the two apart, since a null key counts as present.
    EXPECT_TRUE(root.getOrDefault("null", value, 0, unset));
    EXPECT_EQ(value, unset);
    EXPECT_FALSE(root.getOrDefault("missing", value, 7, unset));
    EXPECT_EQ(value, 7u);
    EXPECT_TRUE(root.getOrDefault("pos", value, 0, 0));
    EXPECT_EQ(value, 7u);

    std::string text = "x";
    EXPECT_FALSE(root.getOrDefault("missing", text, "", ""));
    EXPECT_EQ(text, "");
    double rate = 0;
    EXPECT_FALSE(root.getOrDefault("missing", rate, -1.0, -1.0));
    EXPECT_EQ(rate, -1.0);
    EXPECT_TRUE(log.lines().empty());

    // A node that is not a mapping has no keys, and says nothing about it.
    EXPECT_FALSE(root.find("arr")->get("0", out));
    EXPECT_TRUE(log.lines().empty());
}

TEST(JsonNodeGet, RangeChecksOnlyWhenThrowing)
{
    // The same out-of-range value and empty text in both trees, so that the throw flag alone makes
    // the difference.
    const JsonNode quiet = parsed(R"({"v": 11, "s": ""})");
    const JsonNode loud = parsed(R"({"v": 11, "s": "", "d": 1.5, "big": 3000000000})", true);
    LogCapture log;

    int out = 0;
    EXPECT_TRUE(quiet.get("v", out, {0, 10, false}));
    EXPECT_EQ(out, 11);
    std::string s = "x";
    // For a text the third argument demands that it is not empty; the quiet tree lets the empty
    // text through all the same.
    EXPECT_TRUE(quiet.get("s", s, true));
    EXPECT_TRUE(log.lines().empty());

    try {
        // get passes the out-of-bounds error on as it is, without the key in its text. Other
        // conversion errors are wrapped into a runtime error that names the key, as for "d" below.
        loud.get("v", out, {0, 10, false});
        FAIL() << "no exception";
    } catch (const hx::JsonOutOfBoundsError& e) {
        EXPECT_STREQ(e.what(), "Value out of range.");
    }
    // The upper bound belongs to the range, so 11 passes with a limit of 11.
    EXPECT_NO_THROW(loud.get("v", out, {0, 11, false}));
    EXPECT_NO_THROW(loud.get("v", out));
    EXPECT_THROW(loud.get("s", s, true), hx::JsonOutOfBoundsError);
    // Out of the target type's own range passes unchanged too.
    EXPECT_THROW(loud.get("big", out), hx::JsonOutOfBoundsError);
    try {
        loud.get("d", out);
        FAIL() << "no exception";
    } catch (const hx::JsonRuntimeError& e) {
        EXPECT_STREQ(e.what(),
                     "Failed to parse key: \"d\": Failed to store value: unexpected Double type.");
    }
    // getOrDefault turns every problem into the runtime error.
    try {
        loud.getOrDefault("v", out, 0, 0, {0, 10, false});
        FAIL() << "no exception";
    } catch (const hx::JsonRuntimeError& e) {
        EXPECT_STREQ(e.what(), "Failed to parse key: \"v\": Value out of range.");
    }
    EXPECT_THROW(loud.getOrDefault("s", s, "", "", true), hx::JsonRuntimeError);
    EXPECT_THROW(loud.requiredKeyNotFound("k", false), hx::JsonRuntimeError);
    // Without the throw flag the missing key is logged and the call returns false.
    EXPECT_FALSE(quiet.requiredKeyNotFound("k", false));
    EXPECT_EQ(log.lines().back(), "Required key not found: k\n");
}

TEST(JsonNodeNavigation, FindPathAndAt)
{
    const JsonNode root = parsed(R"({"a": {"b": 1, "": {"c": 2}}, "x": 1, "seq": [10, 20]})");
    LogCapture log;
    ASSERT_NE(root.findPath("a/b"), nullptr);
    EXPECT_EQ(root.findPath("a/b")->asUInt64(), 1u);
    // The path is split at each slash, and an empty part is a key like any other: "a//c" goes
    // through "a", "" and "c".
    ASSERT_NE(root.findPath("a//c"), nullptr);
    EXPECT_EQ(root.findPath("a//c")->asUInt64(), 2u);
    EXPECT_EQ(root.findPath("a/zz"), nullptr);
    EXPECT_TRUE(log.lines().empty());

    // A missing key gives a silent null, but a step into something that is not a mapping is logged
    // as well.
    EXPECT_EQ(root.findPath("x/b"), nullptr);
    EXPECT_EQ(log.text(), "Trying to search in a node that's not a mapping.\n");

    log.clear();
    const JsonNode& seq = *root.find("seq");
    EXPECT_EQ(seq.at(1).asUInt64(), 20u);
    // A failed at() returns a reference to the one shared undefined node, never a null, so the
    // address can be compared and calls can be chained.
    EXPECT_EQ(&seq.at(2), &JsonNode::undefinedNode);
    EXPECT_EQ(&root.at(0), &JsonNode::undefinedNode);
    EXPECT_EQ(log.text(),
              "Index into sequence out of range.\nTrying to index into non-sequence node.\n");
    EXPECT_EQ(seq.size(), 2u);
    EXPECT_EQ(root.size(), 3u);
    // The first element is the number 10, and a scalar has size 0.
    EXPECT_EQ(seq.at(0).size(), 0u);
}

TEST(JsonNodeAccessors, MismatchLogsAnAssertionAndReturnsTheBytes)
{
    const JsonNode root = parsed(R"({"d": 2.0, "s": "t", "u": 4})");
    LogCapture log;
    EXPECT_EQ(root.find("d")->asDouble(), 2.0);
    EXPECT_EQ(root.find("u")->asUInt64(), 4u);
    EXPECT_TRUE(log.lines().empty());

    // The assertion is logged and the call then returns all the same, here with 0. Callers have to
    // check the type first if they need to tell that from a real 0.
    EXPECT_EQ(root.find("s")->asUInt64(), 0u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("): Integer == scalarTag() || UnsignedInteger == scalarTag(). "
                                  "Json::asUInt64(): Value type mismatch.\n"),
              std::string::npos);
    EXPECT_EQ(log.levels()[0], zv::Assertion);
    EXPECT_EQ(root.find("u")->asString(), "");
    EXPECT_NE(log.lines()[1].find("String == scalarTag(). Json::asString(): Value type mismatch."),
              std::string::npos);
    EXPECT_EQ(JsonNode::undefinedNode.asUInt64(), 0u);
}

TEST(JsonNodeDisplay, ToString)
{
    // toString is for display and not for writing JSON: the quote inside a text is not escaped,
    // and containers give only the name of their kind. Doubles print with 17 significant digits,
    // so 0.1 becomes 0.10000000000000001.
    const JsonNode root = parsed(
        R"({"s": "a\"b", "d": 0.1, "n": null, "t": true, "i": -3, "u": 18446744073709551615,
            "o": {}, "a": []})");
    const struct {
        const char* key;
        const char* text;
    } cases[] = {{"s", "\"a\"b\""}, {"d", "0.10000000000000001"}, {"n", "null"}, {"t", "true"},
                 {"i", "-3"},       {"u", "18446744073709551615"}, {"o", "object"}, {"a", "array"}};
    for (const auto& c : cases)
        EXPECT_EQ(root.find(c.key)->toString(), c.text) << c.key;
    EXPECT_EQ(JsonNode().toString(), "");
}

TEST(JsonNodeLifetime, DeepCopySurvivesTheReaderAndOwnsItsChildren)
{
    JsonNode copy;
    {
        zv::JsonReader reader;
        ASSERT_TRUE(reader.parse(R"({"list": [{"id": "a"}, {"id": "b"}], "n": 2})"));
        // The copy is made while the reader still lives; the checks follow after its end, when a
        // pointer left into its memory would dangle.
        reader.root()->copyTo(copy);
    }
    EXPECT_TRUE(copy.ownsChildren());
    const JsonNode* list = copy.find("list");
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->ownsChildren());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(list->at(1).find("id")->asString(), "b");

    // Moving hands the whole tree over and leaves an empty Undefined node behind.
    JsonNode moved;
    moved = std::move(copy);
    // The node is read after the move on purpose, since its state then is part of what JsonNode
    // promises.
    EXPECT_EQ(copy.kind(), JsonNode::Undefined);
    EXPECT_EQ(copy.size(), 0u);
    EXPECT_EQ(moved.findPath("list")->at(0).find("id")->asString(), "a");

    // Copying into a node that already holds a tree replaces it without leaking.
    JsonNode target;
    moved.copyTo(target);
    // The first copy filled target with the whole mapping; this one must release that and leave
    // just the list of two.
    moved.find("list")->copyTo(target);
    EXPECT_EQ(target.kind(), JsonNode::Sequence);
    EXPECT_EQ(target.size(), 2u);
}

TEST(JsonNodeLifetime, DeeplyNestedTreesCopyAndDieWithoutRecursion)
{
    // Deep enough to exhaust the stack if each level took a call: at 100 bytes a frame this would
    // need 20 MB, while 8 MB is a common limit. Parsing, copying and destroying all have to work
    // in a loop.
    const int depth = 200000;
    std::string text(depth, '[');
    text += "1";
    text += std::string(depth, ']');
    zv::JsonReader reader;
    ASSERT_TRUE(reader.parse(text));
    // Held by a pointer so that the destruction, the last thing tested, happens at the reset
    // below.
    auto copy = std::make_unique<JsonNode>();
    reader.root()->copyTo(*copy);
    const JsonNode* node = copy.get();
    // Each step goes one array deeper, so after depth steps the node is the number in the middle.
    for (int i = 0; i < depth; ++i)
        node = &node->at(0);
    EXPECT_EQ(node->asUInt64(), 1u);
    copy.reset();
}

TEST(JsonNodeBuild, OwningInsertReplacesAndAppends)
{
    JsonNode map(JsonNode::Mapping, 1, false);
    // The map takes over the nodes it is given, so they are not deleted here. The result is true
    // for a new key and false when an existing value was replaced.
    EXPECT_TRUE(map.insert("k", new JsonNode("one", 1, false)));
    EXPECT_FALSE(map.insert("k", new JsonNode("two", 1, false)));
    EXPECT_EQ(map.find("k")->asString(), "two");
    auto* seq = new JsonNode(JsonNode::Sequence, 1, false);
    // The array is filled before it is handed over, after which it belongs to the map.
    seq->append(new JsonNode("x", 1, false));
    map.insert("s", seq);
    EXPECT_EQ(map.findPath("s")->at(0).asString(), "x");
}

TEST(JsonNodeBuild, ANodeSetToAnotherKindHoldsOnlyItsNewValue)
{
    // A scalar's value shares its bytes with a text's or an array's pointer: what the
    // node held before must be given back (an owning node's children with it), never
    // read as the new value or left to leak.
    const std::string longText = "a text too long to be held in the node itself";
    JsonNode node(longText.c_str(), 1, false);
    // The text is too long for the node itself, so it has to be released before the number takes
    // its place.
    node.setUInt64(7);
    EXPECT_EQ(node.scalarTag(), JsonNode::UnsignedInteger);
    EXPECT_EQ(node.value().u, 7u);
    EXPECT_TRUE(node.mText.empty());
    node.setString(longText);
    EXPECT_EQ(node.asString(), longText);
    node.setDouble(-2.5);
    EXPECT_EQ(node.asDouble(), -2.5);

    JsonNode map(JsonNode::Mapping, 1, false);
    map.insert("k", new JsonNode(longText.c_str(), 1, false));
    // The mapping owns a child with a long text, and both must go when the node becomes a text.
    map.setString("short");
    EXPECT_TRUE(map.mMapping.empty());
    EXPECT_EQ(map.asString(), "short");
    auto* list = new JsonNode(JsonNode::Sequence, 1, false);
    list->append(new JsonNode(longText.c_str(), 1, false));
    // Two changes in a row, from text to null to bool, each of which has to clear what the one
    // before left.
    map.setNull();
    map.setBool(true);
    EXPECT_TRUE(map.value().b);
    list->setInt64(-1);
    EXPECT_TRUE(list->mSequence.empty());
    EXPECT_EQ(list->value().i, -1);
    // This node was never given to a parent, so the test has to delete it.
    delete list;
}

TEST(JsonNodeLifetime, ScalarsMovedOutOfAReaderKeepTheirTagAndValue)
{
    std::vector<std::pair<std::string, JsonNode>> moved;
    {
        zv::JsonReader reader;
        ASSERT_TRUE(reader.parse(kValues));
        // Each value is moved out while its key is copied to a std::string, because the key may
        // lie in the reader's memory.
        for (auto& member : reader.root()->mMapping)
            moved.emplace_back(std::string(member.first), std::move(*member.second));
    }
    const JsonNode expected = parsed(kValues);
    ASSERT_EQ(moved.size(), expected.size());
    for (const auto& [key, node] : moved) {
        SCOPED_TRACE(key);
        const JsonNode& original = *expected.find(key);
        EXPECT_EQ(node.kind(), original.kind());
        EXPECT_EQ(node.scalarTag(), original.scalarTag());
        EXPECT_EQ(node.size(), original.size());
        // Containers are compared by kind and size only. Their children belonged to the reader,
        // which is gone, so they must not be followed.
        if (node.isScalar()) {
            EXPECT_EQ(node.toString(), original.toString());
        }
    }
}

TEST(JsonNodeLifetime, MovingOutOfAReaderKeepsTheContainersAfterTheReaderIsGone)
{
    // The moved node's own arrays must not stay in the reader's memory; its children
    // are the reader's and are not touched.
    JsonNode members;
    JsonNode elements;
    {
        zv::JsonReader reader;
        ASSERT_TRUE(reader.parse(R"({"m": {"a long key beyond any short string": 1, "b": 2},
                                     "s": [1, 2, 3]})"));
        // Moving from a node empties it but leaves it in its parent, which is why "m" can still be
        // found below with size 0.
        members = std::move(*reader.root()->find("m"));
        elements = std::move(*reader.root()->find("s"));
        EXPECT_EQ(reader.root()->find("m")->size(), 0u);
    }
    ASSERT_EQ(members.size(), 2u);
    // Only the keys may be read here; the values these entries point to died with the reader.
    EXPECT_EQ(members.mMapping.begin()->first, "a long key beyond any short string");
    EXPECT_NE(members.mMapping.find("b"), members.mMapping.end());
    // A node that claimed its children would delete memory that belonged to the reader.
    EXPECT_FALSE(members.ownsChildren());
    EXPECT_EQ(elements.size(), 3u);
}

}  // namespace

namespace {

TEST(JsonNodeLifetime, TextsOfEveryLengthSurviveCopiesAndMovesOutOfTheReader)
{
    // Up to 13 bytes a text lives in the node itself, longer ones in the reader's pool:
    // both must come out whole, NULs included, after the reader is gone.
    const std::string lengths[] = {"", std::string("a\0b", 3), std::string(13, 'k'),
                                   std::string(14, 'l'), std::string("x\0", 2) + std::string(98, 'y')};
    std::string text = "{";
    // Builds one object in which each text is both key and value, with NUL bytes written as JSON
    // escapes.
    for (size_t i = 0; i < std::size(lengths); ++i) {
        std::string escaped;
        for (const char c : lengths[i])
            escaped += c ? std::string(1, c) : std::string("\\u0000");
        text += (i ? ", \"" : "\"") + escaped + "\": \"" + escaped + "\"";
    }
    text += "}";
    // The copy owns its values; the moved node owns its keys (its values stay the
    // reader's).
    JsonNode copy;
    JsonNode moved;
    {
        zv::JsonReader reader;
        ASSERT_TRUE(reader.parse(text));
        reader.root()->copyTo(copy);
        moved = std::move(*reader.root());
    }
    std::vector<std::string> sorted(std::begin(lengths), std::end(lengths));
    // A mapping keeps its members in key order, so the expected keys have to be sorted too.
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> movedKeys;
    for (const auto& member : moved.mMapping)
        movedKeys.emplace_back(member.first);
    EXPECT_EQ(movedKeys, sorted);
    ASSERT_EQ(copy.size(), std::size(lengths));
    for (const std::string& expected : lengths) {
        // The length names the case, as the texts themselves can hold NUL bytes.
        SCOPED_TRACE(expected.size());
        const JsonNode* value = copy.find(expected);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->asString(), expected);
        ASSERT_EQ(value->asString().size(), expected.size());
        // The text must also end in a NUL behind its last byte, so that it can be used as a C
        // string.
        EXPECT_EQ(value->asString().c_str()[expected.size()], '\0');
    }
}

TEST(JsonNodeLifetime, AParsedTreeChangedAndMovedOutKeepsItsKeysAfterTheReaderIsGone)
{
    // Inserting into a parsed mapping and appending to a parsed array move their
    // arrays out of the reader's pool; the keys that were in the pool go with them.
    // The reader runs on a thread of its own, whose end frees the pool's memory
    // rather than keeping it for the next reader.
    JsonNode members;
    JsonNode elements;
    // Both nodes are captured by reference and filled by the thread; the join makes sure it has
    // finished before they are read.
    std::thread([&members, &elements] {
        zv::JsonReader reader;
        ASSERT_TRUE(reader.parse(R"({"m": {"a long key beyond any short string": 1, "b": 2},
                                     "s": [1, 2]})"));
        JsonNode* m = reader.root()->find("m");
        // The new entries hold null pointers, as the test looks at keys and positions and never
        // follows a value.
        EXPECT_TRUE(m->insert("another key longer than thirteen bytes", nullptr));
        // "0" sorts before the other keys, so it goes in at the front and the existing entries
        // have to shift.
        EXPECT_TRUE(m->insert("0", nullptr));
        JsonNode* s = reader.root()->find("s");
        s->append(nullptr);
        members = std::move(*m);
        elements = std::move(*s);
    }).join();
    std::vector<std::string> keys;
    for (const auto& member : members.mMapping)
        keys.emplace_back(member.first);
    // In key order "0" comes before the letters, and "a long" before "another" because a space
    // sorts before n.
    EXPECT_EQ(keys, (std::vector<std::string>{"0", "a long key beyond any short string",
                                              "another key longer than thirteen bytes", "b"}));
    EXPECT_EQ(elements.size(), 3u);
    EXPECT_EQ(elements.mSequence[2], nullptr);
}

}  // namespace
